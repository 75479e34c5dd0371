/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-private.h: what the objects of the typed library share. */
#ifndef VELMORA_GLIB_PRIVATE_H
#define VELMORA_GLIB_PRIVATE_H

#include <velmora.h>

#include "velmora-glib/velmora-glib.h"

/* The Coordinator's names (VELMORA_COORDINATOR_BUS_NAME and the rest) come from the C
 * library's public header, which the bus contract's test checks against the interface
 * file. */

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
/* As velmora_error_from_abi, for the C library's synchronous socket path, which hands the
 * Coordinator's error payload over as a GError of the Coordinator's domain. */
void velmora_error_from_abi_socket(GError **error, GError *abi_error, const gchar *what);
/* The error of an error payload that an asynchronous socket command received. */
GError *velmora_error_from_socket_payload(guint32 domain, gint32 code, const gchar *text);
/* One of the C library's own failures, by its fixed message. */
typedef struct {
  const gchar *message;
  VelmoraClientError code;
  gboolean gone_means_not_running;
  const gchar *meaning;
} VelmoraAbiFailure;
/* The table of the C library's failures (for its test). */
const VelmoraAbiFailure *velmora_error_abi_failures(gsize *n);
/* A refusal with the Coordinator's D-Bus error name. */
void velmora_error_set_refused(GError **error, const gchar *remote_name, const gchar *message);
/* G_IO_ERROR_CANCELLED becomes VELMORA_CLIENT_ERROR_CANCELLED; other errors pass. */
void velmora_error_normalise(GError **error);

/* ---- Operations (velmora-op.c) ----
 * One outstanding call: a GTask completed exactly once, by whichever comes first of the
 * result, the cancellable or the timeout. Reference-counted, since the C library's threads
 * may still hold it after the task completed. */

typedef struct _VelmoraOp VelmoraOp;
typedef struct _VelmoraLane VelmoraLane;
typedef void (*VelmoraOpFunc)(VelmoraOp *op);

struct _VelmoraOp {
  gint ref_count;
  gint done; /* atomic: 1 once the task has its result */
  /* The client's thread and context: the op is released there, so that the task's last
   * reference to a camera or client never drops in a library or reader thread. */
  GThread *home_thread;
  GMainContext *home;
  GTask *task;
  GMainContext *context; /* the task's context */
  /* Atomic pointers: set in one thread, destroyed by whichever thread completes the task. */
  GSource *cancel_source;
  GSource *timeout_source;
  GSource *extra_source; /* the operation's own timer (wait poll, continuous duration) */
  /* Runs in the lane's thread (see velmora_lane_submit). */
  VelmoraOpFunc work;
  /* Runs in the task's context when the cancellable fires; NULL: complete with CANCELLED. */
  VelmoraOpFunc on_cancel;
  /* Set by velmora_lane_submit; start_gen is the lane's stop generation when work began
   * (under the lane's lock). */
  VelmoraLane *lane;
  guint start_gen;
  gboolean is_motion; /* a stop supersedes it while it waits in its lane */
  gpointer data;      /* the task's data */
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
/* From another thread (a socket reader): completes op with result (or error, both taken) in
 * its task's context, and drops the reference the caller gave up there. Completions for the
 * client context are batched: one idle source serves every reply that arrived before it
 * ran, so a burst of replies wakes the client's thread once. */
void velmora_op_deliver(VelmoraOp *op, gpointer result, GDestroyNotify result_free, GError *error);
/* Fails the task with TIMED_OUT after timeout_ms. */
void velmora_op_set_timeout(VelmoraOp *op, guint timeout_ms);
/* Attaches the op's own timer (op->extra_source) to context (NULL: the task's context):
 * func(op) every interval_ms until it returns G_SOURCE_REMOVE or the task completes. */
void velmora_op_add_timer(VelmoraOp *op, GMainContext *context, guint interval_ms,
                          GSourceFunc func);
/* Called first by every callback that receives op from another thread, and by _finish. */
void velmora_op_arrived(VelmoraOp *op);
/* In _finish: makes what the completing thread wrote visible to the caller. */
void velmora_op_result_arrived(GAsyncResult *result);
/* Finishing helpers for _finish functions. */
gboolean velmora_op_finish_boolean(gpointer source_object, GAsyncResult *result,
                                   gpointer source_tag, GError **error);
gssize velmora_op_finish_int(gpointer source_object, GAsyncResult *result, gpointer source_tag,
                             GError **error);
gpointer velmora_op_finish_pointer(gpointer source_object, GAsyncResult *result,
                                   gpointer source_tag, GError **error);

/* ---- Lanes (velmora-lane.c) ----
 * Each camera (and the client, for its user groups) keeps the order of its own calls in a
 * lane: a queue of ops run one at a time by a thread of a shared pool, so no camera waits
 * for another. The C library's bus layer takes concurrent calls; only its init and cleanup
 * are exclusive (velmora_abi_lock). Stops do not use lanes: velmora_op_run_now runs them at
 * once on a thread of their own. */

struct _VelmoraLane {
  GMutex lock;
  GQueue waiting;     /* ops (one reference each) in submission order */
  VelmoraOp *current; /* the op whose work runs, or NULL */
  gboolean busy;      /* a thread drains the lane */
  guint stop_gen;     /* raised by every stop of the lane's camera */
};

void velmora_lane_init(VelmoraLane *lane);
void velmora_lane_clear(VelmoraLane *lane);
/* Queues op's work behind the lane's earlier ops. When the lane is idle and may_run_here,
 * work runs in the calling thread before this returns (a sync call with the default timeout
 * and no cancellable, or work that does not block). */
void velmora_lane_submit(VelmoraLane *lane, VelmoraOp *op, VelmoraOpFunc work,
                         gboolean may_run_here);
/* Whether nothing waits or runs in the lane. */
gboolean velmora_lane_idle(VelmoraLane *lane);
/* Takes op out of the lane if it still waits (nothing was sent); TRUE when it did. */
gboolean velmora_lane_withdraw(VelmoraLane *lane, VelmoraOp *op);
/* Raises the stop generation and takes every waiting motion op out (transfer full). */
GPtrArray *velmora_lane_stop(VelmoraLane *lane);
/* Raises the stop generation; returns the op whose work runs (a new reference) or NULL. */
VelmoraOp *velmora_lane_interrupt(VelmoraLane *lane);
/* In op's work: whether a stop of the camera came after op's work began. */
gboolean velmora_lane_stopped_since(VelmoraOp *op);
/* Runs func(op) at once on a thread of its own, whatever op's state: the path of stops. */
void velmora_op_run_now(VelmoraOp *op, VelmoraOpFunc func);

/* Guards the C library's init and cleanup against every other call into it: calls hold it
 * shared (velmora_abi_call_begin/end), init and cleanup exclusively. */
void velmora_abi_lock(void);
void velmora_abi_unlock(void);
void velmora_abi_call_begin(void);
void velmora_abi_call_end(void);

/* The library's own thread and main context, which it always runs: continuous-move timers
 * and the Coordinator's name watch live there, so they work whether or not the
 * application iterates its contexts. */
GMainContext *velmora_library_context(void);

/* ---- Sync variants (velmora-sync.c; the variants in velmora-sync-*.c) ----
 * Runs start (which starts an _async call with the given cancellable, callback and data) on
 * a private main context until it completes; when timeout_ms (0: the default) passes
 * first, the call is cancelled and *timed_out set. Returns the result for the matching
 * _finish (transfer full). */
typedef void (*VelmoraStartFunc)(gpointer data, GCancellable *cancellable,
                                 GAsyncReadyCallback callback, gpointer user_data);
GAsyncResult *velmora_sync_run(VelmoraStartFunc start, gpointer data, guint timeout_ms,
                               GCancellable *cancellable, gboolean *timed_out);
/* Whether the calling thread runs a sync call that may do its work in this thread (the
 * default timeout and no cancellable: nothing could end it earlier). */
gboolean velmora_sync_may_run_here(void);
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
/* The lane of the client's own calls (user groups). */
VelmoraLane *velmora_client_lane(VelmoraClient *client);
/* A copy of the caller tag (it may change between calls). */
gchar *velmora_client_dup_caller_tag(VelmoraClient *client);
guint velmora_client_default_timeout(VelmoraClient *client);
/* Whether the Coordinator owns its name, as the library's own name watch last saw it; any
 * thread, never blocks. */
gboolean velmora_client_coordinator_running_now(VelmoraClient *client);
/* The system bus address that the library uses (for messages). */
const gchar *velmora_client_bus_address(void);
/* Whether client was made by velmora_client_new (a bare object is not). */
gboolean velmora_client_is_initialized(VelmoraClient *client);
void velmora_client_forget_camera(VelmoraClient *client, gint channel);

/* ---- Camera (velmora-camera.c; its own files share velmora-camera-private.h) ---- */

VelmoraCamera *velmora_camera_new(VelmoraClient *client, gint channel, GError **error);
/* The Coordinator left the bus (any thread): every live camera's waits and the call it has
 * in flight end with NOT_RUNNING, a motion accepted late is followed by a stop, and moving
 * is cleared on the client context. */
void velmora_camera_coordinator_gone_all(void);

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

/* Absolute (relative FALSE) or relative move of the axes in axes, zoom as a ratio, each axis
 * at its speed in speeds (NULL: full speed). One command carries one speed for all the axes
 * it positions, so axes at different speeds go in separate commands, the others kept:
 * fills values[0..n-1] and returns n (1..3). */
guint velmora_motion_position(VelmoraMoveValues values[3], VelmoraAxes axes, gboolean relative,
                              gdouble pan, gdouble tilt, gdouble zoom, const VelmoraSpeeds *speeds);
/* Continuous move, velocities -1..1; an axis at 0 stops. The Coordinator stops the motion
 * itself after duration_ms (0: no bound; at most VELMORA_MOTION_MAX_BOUND_MS). */
void velmora_motion_continuous(VelmoraMoveValues *values, gdouble pan_velocity,
                               gdouble tilt_velocity, gdouble zoom_velocity, guint duration_ms);
#define VELMORA_MOTION_MAX_BOUND_MS 8388607u
/* Stops the axes in axes where they are; the others are kept. */
void velmora_motion_stop_axes(VelmoraMoveValues *values, VelmoraAxes axes);

G_END_DECLS

#endif
