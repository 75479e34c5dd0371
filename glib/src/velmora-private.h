/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-private.h: what the objects of the typed library share. */
#ifndef VELMORA_GLIB_PRIVATE_H
#define VELMORA_GLIB_PRIVATE_H

#include <velmora.h>

#include "velmora-glib/velmora-glib.h"

G_BEGIN_DECLS

/* ---- Handing data between threads ----
 * GLib's GMutex and main-context queues wait on futexes that ThreadSanitizer cannot see, so
 * under TSan each hand-over announces its order as well (release where data leaves a thread,
 * acquire where it arrives); in other builds these are nothing. */
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VELMORA_HANDOVER_RELEASE(address) __tsan_release((void *)(address))
#define VELMORA_HANDOVER_ACQUIRE(address) __tsan_acquire((void *)(address))
#else
#define VELMORA_HANDOVER_RELEASE(address) ((void)(address))
#define VELMORA_HANDOVER_ACQUIRE(address) ((void)(address))
#endif

/* g_mutex_lock and g_mutex_unlock, with their order announced to ThreadSanitizer. */
static inline void velmora_mutex_lock(GMutex *mutex) {
  g_mutex_lock(mutex);
  VELMORA_HANDOVER_ACQUIRE(mutex);
}
static inline void velmora_mutex_unlock(GMutex *mutex) {
  VELMORA_HANDOVER_RELEASE(mutex);
  g_mutex_unlock(mutex);
}

/* ---- Errors (velmora-error.c) ---- */

/* Sets *error from a failure of the C library: a D-Bus error becomes NOT_RUNNING,
 * TIMED_OUT, CONNECTION_LOST or REFUSED (with its remote name); a failure without a reason
 * becomes NOT_RUNNING or CONNECTION_LOST by whether the Coordinator is on the bus. Takes
 * abi_error (may be NULL). what names the operation for the message. */
void velmora_error_from_abi(GError **error, GError *abi_error, const gchar *what);
/* A refusal with the Coordinator's D-Bus error name. */
void velmora_error_set_refused(GError **error, const gchar *remote_name, const gchar *message);
/* G_IO_ERROR_CANCELLED becomes VELMORA_CLIENT_ERROR_CANCELLED; other errors pass. */
void velmora_error_normalise(GError **error);

/* ---- Operations (velmora-op.c) ----
 * One outstanding call: a GTask completed exactly once, by whichever comes first of the
 * result, the cancellable or the timeout. Reference-counted, since the C library's threads
 * may still hold it after the task completed. */

typedef struct _VelmoraOp VelmoraOp;
typedef void (*VelmoraOpFunc)(VelmoraOp *op);

struct _VelmoraOp {
  gint ref_count;
  gint done; /* atomic: 1 once the task has its result */
  /* The client's thread and context: the op is released there, so that the task's last
   * reference to a camera or client never drops in a worker or reader thread. */
  GThread *home_thread;
  GMainContext *home;
  GTask *task;
  GMainContext *context; /* the task's context */
  /* Atomic pointers: set in one thread, destroyed by whichever thread completes the task. */
  GSource *cancel_source;
  GSource *timeout_source;
  GSource *extra_source; /* the operation's own timer (wait poll, continuous duration) */
  /* Runs in the C library's worker thread (see velmora_op_run_in_worker). */
  VelmoraOpFunc work;
  /* Runs in the task's context when the cancellable fires; NULL: complete with CANCELLED. */
  VelmoraOpFunc on_cancel;
  gpointer data; /* the task's data */
};

VelmoraOp *velmora_op_new(gpointer source_object, GCancellable *cancellable,
                          GAsyncReadyCallback callback, gpointer user_data, gpointer source_tag,
                          gpointer data, GDestroyNotify data_free);
VelmoraOp *velmora_op_ref(VelmoraOp *op);
/* Releases the ops waiting for this thread (see velmora-op.c); every op made calls it. */
void velmora_op_release_pending(void);
void velmora_op_unref(VelmoraOp *op);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(VelmoraOp, velmora_op_unref)
/* Completes the task unless it is complete; returns FALSE when it was. error is taken. */
gboolean velmora_op_return_error(VelmoraOp *op, GError *error);
gboolean velmora_op_return_boolean(VelmoraOp *op, gboolean value);
gboolean velmora_op_return_int(VelmoraOp *op, gssize value);
gboolean velmora_op_return_pointer(VelmoraOp *op, gpointer result, GDestroyNotify result_free);
gboolean velmora_op_is_done(VelmoraOp *op);
/* Fails the task with TIMED_OUT after timeout_ms. */
void velmora_op_set_timeout(VelmoraOp *op, guint timeout_ms);
/* Attaches the op's own timer (op->extra_source): func(op) every interval_ms until it
 * returns G_SOURCE_REMOVE or the task completes. */
void velmora_op_add_timer(VelmoraOp *op, guint interval_ms, GSourceFunc func);
/* Called first by every callback that receives op from another thread, and by _finish. */
void velmora_op_arrived(VelmoraOp *op);
/* In _finish: makes what the completing thread wrote visible to the caller. */
void velmora_op_result_arrived(GAsyncResult *result);
/* Runs work in the one worker thread that makes every call into the C library's bus
 * functions, one at a time and in the order submitted, holding velmora_abi_lock. */
void velmora_op_run_in_worker(VelmoraOp *op, VelmoraOpFunc work);
/* Finishing helpers for _finish functions. */
gboolean velmora_op_finish_boolean(gpointer source_object, GAsyncResult *result,
                                   gpointer source_tag, GError **error);
gssize velmora_op_finish_int(gpointer source_object, GAsyncResult *result, gpointer source_tag,
                             GError **error);
gpointer velmora_op_finish_pointer(gpointer source_object, GAsyncResult *result,
                                   gpointer source_tag, GError **error);

/* Serialises every call into the C library's frame, bus and event functions, which are not
 * to run concurrently with each other: the worker holds it around each job, the client
 * thread around init, cleanup and event (un)subscription. */
void velmora_abi_lock(void);
void velmora_abi_unlock(void);

/* ---- Sync variants (velmora-sync.c; the variants in velmora-sync-*.c) ----
 * Runs start (which starts an _async call with the given cancellable, callback and data) on
 * a private main context until it completes; when timeout_ms (0: the default) passes
 * first, the call is cancelled and *timed_out set. Returns the result for the matching
 * _finish (transfer full). */
typedef void (*VelmoraStartFunc)(gpointer data, GCancellable *cancellable,
                                 GAsyncReadyCallback callback, gpointer user_data);
GAsyncResult *velmora_sync_run(VelmoraStartFunc start, gpointer data, guint timeout_ms,
                               GCancellable *cancellable, gboolean *timed_out);
/* A CANCELLED error of a call whose timeout passed becomes TIMED_OUT. */
void velmora_sync_fix_error(GError **error, gboolean timed_out);
/* Opens a _sync variant: runs start(args) with the variant's timeout_ms and cancellable,
 * leaving result and timed_out for its _finish and velmora_sync_fix_error. */
#define SYNC_RUN(start, args)      \
  gboolean timed_out = FALSE;      \
  g_autoptr(GAsyncResult) result = \
      velmora_sync_run(start, args, timeout_ms, cancellable, &timed_out)

/* ---- Client (velmora-client.c) ---- */

/* The client's thread and context (borrowed), where properties change, signals are emitted
 * and objects are released. */
void velmora_client_home(VelmoraClient *client, GThread **thread, GMainContext **context);
/* The client's thread and context, where properties change and signals are emitted. */
gboolean velmora_client_in_owner_thread(VelmoraClient *client);
/* Calls func(data) in the client's thread: now when already there, else from an idle
 * source on the client context. destroy releases data afterwards. */
void velmora_client_dispatch(VelmoraClient *client, GSourceFunc func, gpointer data,
                             GDestroyNotify destroy);
gint velmora_client_caller_number(VelmoraClient *client);
/* A copy of the caller tag (it may change between calls). */
gchar *velmora_client_dup_caller_tag(VelmoraClient *client);
guint velmora_client_default_timeout(VelmoraClient *client);
/* Whether the Coordinator owns its name now (asks the bus); any thread. */
gboolean velmora_client_coordinator_running_now(VelmoraClient *client);
void velmora_client_forget_camera(VelmoraClient *client, gint channel);

/* ---- Camera (velmora-camera.c; its own files share velmora-camera-private.h) ---- */

VelmoraCamera *velmora_camera_new(VelmoraClient *client, gint channel, GError **error);

/* ---- Preset (velmora-preset.c) ---- */

VelmoraPreset *velmora_preset_new(gint number, const gchar *name, gboolean is_set);

/* ---- Motion convention (velmora-motion-convention.c) ----
 * The seven move values of velmora_move_ptz_orvex for each kind of move. */

typedef struct {
  gdouble pan;
  gint pan_mode;
  gdouble tilt;
  gint tilt_mode;
  gint zoom;
  gint zoom_mode;
  gint speed;
} VelmoraMoveValues;

/* Absolute (relative FALSE) or relative move of the axes in axes; zoom as a ratio. */
void velmora_motion_position(VelmoraMoveValues *values, VelmoraAxes axes, gboolean relative,
                             gdouble pan, gdouble tilt, gdouble zoom, gint speed);
/* Continuous move, velocities -1..1; an axis at 0 stops. */
void velmora_motion_continuous(VelmoraMoveValues *values, gdouble pan_velocity,
                               gdouble tilt_velocity, gdouble zoom_velocity);
/* Stops every axis. */
void velmora_motion_stop(VelmoraMoveValues *values);

G_END_DECLS

#endif
