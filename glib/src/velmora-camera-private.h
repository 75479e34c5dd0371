/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-camera-private.h: what the files of VelmoraCamera share: the instance, its
 * properties, and the arguments and helpers of its operations. */
#ifndef VELMORA_GLIB_CAMERA_PRIVATE_H
#define VELMORA_GLIB_CAMERA_PRIVATE_H

#include "velmora-private.h"

G_BEGIN_DECLS

struct _VelmoraCamera {
  GObject parent_instance;
  VelmoraClient *client;
  gint channel;
  /* Client thread only: */
  gdouble pan, tilt, zoom;
  gboolean moving;
  gboolean have_limits;
  gdouble limits[6]; /* pan min/max, tilt min/max, zoom min/max */
  gint current_preset;
  gchar *current_preset_name;
  gint pending_preset; /* a goto to it was accepted; current once the head stops */
  gchar *pending_preset_name;
  gboolean pending_set;
  guint subscription;
  guint event_key;
  /* Motion events are received in the library's thread and numbered there (atomic);
   * applied_seq (client thread) is the number received before the newest status read that
   * set the properties: an event with a number at most that is older than what they show. */
  gint received_seq;
  gint applied_seq;
  GSource *motion_poll;
  /* Atomic: written in the lane, read anywhere. */
  gint caps_known;
  gint move_caps;
  gint extra_caps;
  gint socket_ready;      /* atomic: a socket command went through, the channel is connected */
  gint continuous_active; /* atomic: a continuous motion of this client may run */
  gint limits_read;       /* client thread: the limits were read once */
  /* The order of this camera's calls (velmora-lane.c). */
  VelmoraLane lane;
  /* Guards waiters (ops of wait_stopped, from any thread's context), preset_numbers
   * (name -> number learned from this client's calls, written in the lane) and
   * timed_continuous (the continuous move whose duration runs, a reference). */
  GMutex lock;
  GPtrArray *waiters;
  GHashTable *preset_numbers;
  VelmoraOp *timed_continuous;
};

enum {
  PROP_0,
  PROP_CHANNEL,
  PROP_PAN,
  PROP_TILT,
  PROP_ZOOM,
  PROP_MOVING,
  PROP_PAN_MIN,
  PROP_PAN_MAX,
  PROP_TILT_MIN,
  PROP_TILT_MAX,
  PROP_ZOOM_MIN,
  PROP_ZOOM_MAX,
  PROP_MOVE_CAPABILITIES,
  PROP_EXTRA_CAPABILITIES,
  PROP_CURRENT_PRESET,
  PROP_CURRENT_PRESET_NAME,
  N_PROPS
};
extern GParamSpec *velmora_camera_props[N_PROPS];

enum { SIGNAL_MOTION_STARTED, SIGNAL_MOTION_STOPPED, N_SIGNALS };
extern guint velmora_camera_signals[N_SIGNALS];

/* ---- State and motion events (velmora-camera-events.c), client thread ---- */

/* Sets the preset the head stands at (0, NULL: none), notifying what changed. */
void velmora_camera_set_current_preset(VelmoraCamera *self, gint number, const gchar *name);
/* Subscribes the camera to its channel's motion events; FALSE with *error when refused. */
gboolean velmora_camera_subscribe_events(VelmoraCamera *self, GError **error);
/* In the client's thread: subscribes when an earlier attempt failed (no bus then). */
void velmora_camera_ensure_subscribed(VelmoraCamera *self);
/* Reads the limits again (refresh_capabilities), client thread. */
void velmora_camera_reread_limits(VelmoraCamera *self);
/* Drops the subscription and the motion poll. */
void velmora_camera_unsubscribe_events(VelmoraCamera *self);

/* ---- Waiting (velmora-camera-wait.c) ---- */

/* Completes every wait_stopped of the camera: the head has stopped (error NULL), or with
 * error (taken). */
void velmora_camera_complete_waiters(VelmoraCamera *self, GError *error);

/* ---- Operations (velmora-camera-op.c) ---- */

typedef enum {
  KIND_MOVE_TO,
  KIND_MOVE_BY,
  KIND_CONTINUOUS,
  KIND_STOP,
  KIND_HOME,
  KIND_GOTO_PRESET,
  KIND_WAIT,
  KIND_LIST_PRESETS,
  KIND_CREATE_PRESET,
  KIND_SET_PRESET,
  KIND_REMOVE_PRESET,
  KIND_CAPABILITIES,
  KIND_MOVE_EXT,
  KIND_AUXILIARY,
  KIND_OSD_MENU,
  KIND_IMAGE,
  KIND_QUEUE,
} OpKind;

typedef struct {
  VelmoraCamera *camera;
  OpKind kind;
  gchar *tag;
  gint caller_number;
  VelmoraAxes axes;
  gdouble v[3];
  gint speed;
  guint duration_ms;
  gint number;
  gchar *name;
  gboolean flag;
  gint ints[28];
  gint stop_sent; /* atomic: continuous moves send their stop once */
  gint sent;      /* atomic: the command reached the Coordinator and was accepted */
  /* Atomic: set in the lane, taken by _finish (finish_apply, maybe in another thread
   * and, after a timeout, earlier): what the accepted command changes in the camera. */
  gint caps_changed;
  gint has_update;
  gint update_number;
  gchar *update_name;
} CamArgs;

/* A new op of the camera, its data a CamArgs of kind with the client's caller tag and
 * number. */
VelmoraOp *velmora_camera_op_new(VelmoraCamera *camera, OpKind kind, GCancellable *cancellable,
                                 GAsyncReadyCallback callback, gpointer user_data, gpointer tag);

/* Opens an _async entry point: checks camera, makes op and its arguments a, and returns
 * early (op completed with the error) when the camera cannot be used or the caller tag is
 * not valid UTF-8. */
#define CAMERA_OP(kind, tag)                                                                \
  g_return_if_fail(VELMORA_IS_CAMERA(camera));                                              \
  g_return_if_fail(cancellable == NULL || G_IS_CANCELLABLE(cancellable));                   \
  g_autoptr(VelmoraOp) op =                                                                 \
      velmora_camera_op_new(camera, kind, cancellable, callback, user_data, (gpointer)tag); \
  CamArgs *a = op->data;                                                                    \
  if (!velmora_camera_check_usable(op)) return;                                             \
  velmora_camera_ensure_subscribed(camera);                                                 \
  (void)a

/* Fails op with NOT_INITIALIZED for a camera made without its client, OUT_OF_RANGE for a
 * caller tag that is not UTF-8; TRUE when op may go on. */
gboolean velmora_camera_check_usable(VelmoraOp *op);
/* Queues op's work in the camera's lane (velmora_lane_submit). */
void velmora_camera_submit(VelmoraOp *op, VelmoraOpFunc work);
/* Checks a string argument: UTF-8, 1..256 bytes; what names it in the message. */
gboolean velmora_camera_check_text(VelmoraOp *op, const gchar *text, const gchar *what);

/* Argument checks in the caller's thread: each completes op with an OUT_OF_RANGE error
 * (nothing is sent) and returns FALSE, or returns TRUE. */
gboolean velmora_camera_fail_early(VelmoraOp *op, VelmoraClientError code, const gchar *format, ...)
    G_GNUC_PRINTF(3, 4);
gboolean velmora_camera_check_speed(VelmoraOp *op, gint speed);
gboolean velmora_camera_check_finite(VelmoraOp *op, const gdouble *v);
gboolean velmora_camera_check_preset(VelmoraOp *op, VelmoraCamera *camera, gint number,
                                     const gchar *name);

/* Lane: the command that goes to the head now ends the timed continuous move (which
 * completes with TRUE: its motion is over). */
void velmora_camera_end_timed_continuous(VelmoraCamera *camera);
/* Lane, after a motion command was accepted: when a stop came while it was on its way,
 * stops the head again and completes op with CANCELLED; TRUE when it did. */
gboolean velmora_camera_follow_up(VelmoraOp *op);
/* The on_cancel of motion ops: withdrawn from the lane when it still waits (nothing was
 * sent), else the head is stopped before op completes with CANCELLED. */
void velmora_camera_motion_on_cancel(VelmoraOp *op);
/* Sends the stop of the head in the calling thread (a's tag and number). */
gboolean velmora_camera_send_stop(CamArgs *a, GError **error);

/* Lane: checks what the driver can do before a's command is sent. */
gboolean velmora_camera_check_caps(CamArgs *a, GError **error);
/* Lane: records what finish_apply will change in the camera. */
void velmora_camera_post_update(CamArgs *a, gint number, const gchar *name);
/* Called first by every _finish: applies the accepted command's changes in the client's
 * thread. */
void velmora_camera_finish_apply(VelmoraCamera *camera, GAsyncResult *result);

G_END_DECLS

#endif
