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
  gdouble pan_min, pan_max, tilt_min, tilt_max, zoom_min, zoom_max;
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
  /* Guards waiters (ops of wait_stopped and of moves that wait for their arrival, from any
   * thread's context), arrivals (the moves among them, which a stop fails), preset_numbers
   * (name -> number learned from this client's calls, written in the lane) and
   * timed_continuous (the continuous move whose duration runs, a reference). */
  GMutex lock;
  GPtrArray *waiters;
  GPtrArray *arrivals;
  GHashTable *preset_numbers;
  VelmoraOp *timed_continuous;
};

/* The camera's properties and signals; velmora-camera.c keeps their specs. */
typedef enum {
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
  PROP_CAPABILITIES_KNOWN,
  PROP_CURRENT_PRESET,
  PROP_CURRENT_PRESET_NAME,
  N_PROPS
} CameraProp;

typedef enum {
  SIGNAL_MOTION_STARTED,
  SIGNAL_MOTION_STOPPED,
  SIGNAL_PRESETS_CHANGED,
  N_SIGNALS
} CameraSignal;

/* Client thread: notifies a property of the camera. */
void velmora_camera_notify(VelmoraCamera *self, CameraProp prop);
/* Client thread: emits a motion signal with the position it carries. */
void velmora_camera_emit_motion(VelmoraCamera *self, CameraSignal signal, gdouble pan, gdouble tilt,
                                gdouble zoom);
/* Client thread: emits presets-changed. */
void velmora_camera_emit_presets_changed(VelmoraCamera *self);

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
/* Drops the waiters and arrivals that completed another way. */
void velmora_camera_prune_waiters(VelmoraCamera *camera);
/* Takes a move that waits for its arrival out of the waiters, and stops its poll. */
void velmora_camera_forget_waiter(VelmoraCamera *camera, VelmoraOp *op);

/* ---- Operations (velmora-camera-op.c) ----
 * Each kind of operation has a context struct of its own, which begins with a CamOp, and one
 * row in the table of kinds (velmora_camera_op_kind(), a switch without a default, so that a
 * kind without a row does not compile): the capabilities it needs, the work it does in the
 * lane, and what it changes in the camera once the Coordinator accepted it. */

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

typedef struct _CamOp CamOp;

typedef struct {
  const gchar *name; /* for messages */
  gsize size;        /* of the kind's context struct */
  /* Checked in the lane before anything is sent: the driver must have these move and extra
   * capability bits, and the move bits of the axes that moved_axes names (NULL: none).
   * refusal ends "The camera's driver cannot ..."; NULL: the kind needs nothing. */
  gint move_caps;
  gint extra_caps;
  VelmoraAxes (*moved_axes)(const CamOp *op);
  const gchar *refusal;
  /* Reads the capabilities again even when they are known. */
  gboolean reread_caps;
  /* Client thread, once the Coordinator accepted the command: what it changes in the
   * camera, given the preset the command concerned (0, NULL: none). NULL: nothing. */
  void (*apply)(VelmoraCamera *camera, gint number, const gchar *name);
  /* Frees what the context holds beyond its CamOp; NULL: nothing. */
  void (*clear)(CamOp *op);
} CamOpKind;

/* The row of a kind. */
const CamOpKind *velmora_camera_op_kind(OpKind kind);

/* What every kind's context begins with. */
struct _CamOp {
  OpKind kind;
  VelmoraCamera *camera; /* a reference */
  gchar *tag;            /* the client's caller tag and number when the call was made */
  gint caller_number;
  gboolean sync_here; /* a sync call with nothing to end it early: it may block here */
  gint sent;          /* atomic: the command reached the Coordinator and was accepted */
  /* Atomic: set in the lane, taken by _finish (velmora_camera_finish_apply, maybe in another
   * thread and, after a timeout, earlier): what the accepted command changes. */
  gint caps_changed;
  gint has_update;
  gint update_number;
  gchar *update_name;
};

/* move_to, move_by */
typedef struct {
  CamOp base;
  VelmoraAxes axes;
  gdouble target[3]; /* pan, tilt, zoom */
  VelmoraSpeeds speeds;
  VelmoraMoveFlags flags;
} PositionOp;

typedef struct {
  CamOp base;
  gdouble velocity[3];
  guint duration_ms;
} ContinuousOp;

typedef struct {
  CamOp base;
  VelmoraAxes axes;
} StopOp;

typedef struct {
  CamOp base;
  gint speed;
  VelmoraMoveFlags flags;
} HomeOp;

typedef struct {
  CamOp base;
  gint number; /* used when name is NULL */
  gchar *name;
  gint speed;
  VelmoraMoveFlags flags;
} GotoPresetOp;

/* create_preset, set_preset, remove_preset */
typedef struct {
  CamOp base;
  gint number; /* used when name is NULL */
  gchar *name;
  gboolean store;
} PresetOp;

/* wait_stopped, list_presets, refresh_capabilities: nothing beyond the CamOp */
typedef struct {
  CamOp base;
} PlainOp;

typedef struct {
  CamOp base;
  gint values[28];
} MoveExtOp;

typedef struct {
  CamOp base;
  gchar *text;
} AuxiliaryOp;

/* osd_menu (values[0]), image (values[0..3]), queue (values[0]) */
typedef struct {
  CamOp base;
  gint values[4];
} SocketValuesOp;

/* The rows of the kinds, each beside its work (velmora-camera-motion.c, -presets.c,
 * -socket.c, -wait.c). */
extern const CamOpKind velmora_kind_move_to, velmora_kind_move_by, velmora_kind_continuous,
    velmora_kind_stop, velmora_kind_home, velmora_kind_goto_preset, velmora_kind_wait,
    velmora_kind_list_presets, velmora_kind_create_preset, velmora_kind_set_preset,
    velmora_kind_remove_preset, velmora_kind_capabilities, velmora_kind_move_ext,
    velmora_kind_auxiliary, velmora_kind_osd_menu, velmora_kind_image, velmora_kind_queue;

/* A new op of the camera, its data a zeroed context of kind with the client's caller tag
 * and number. */
VelmoraOp *velmora_camera_op_new(VelmoraCamera *camera, OpKind kind, GCancellable *cancellable,
                                 GAsyncReadyCallback callback, gpointer user_data, gpointer tag);

/* Opens an _async entry point: checks the arguments every entry point takes, makes op and
 * its context a (of type Type), and returns early (op completed with the error) when the
 * camera cannot be used or the caller tag is not valid UTF-8. */
#define CAMERA_OP(kind, Type, tag)                                                          \
  g_return_if_fail(VELMORA_IS_CAMERA(camera));                                              \
  g_return_if_fail(cancellable == NULL || G_IS_CANCELLABLE(cancellable));                   \
  g_autoptr(VelmoraOp) op =                                                                 \
      velmora_camera_op_new(camera, kind, cancellable, callback, user_data, (gpointer)tag); \
  Type *a = op->data;                                                                       \
  if (!velmora_camera_check_usable(op)) return;                                             \
  velmora_camera_ensure_subscribed(camera);                                                 \
  (void)a

/* Opens a _finish: the usual preconditions, then the accepted command's changes. */
#define CAMERA_FINISH(fail_value)                                    \
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), fail_value);       \
  g_return_val_if_fail(G_IS_ASYNC_RESULT(result), fail_value);       \
  g_return_val_if_fail(error == NULL || *error == NULL, fail_value); \
  velmora_camera_finish_apply(camera, result)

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
gboolean velmora_camera_check_speeds(VelmoraOp *op, const VelmoraSpeeds *speeds);
gboolean velmora_camera_check_finite(VelmoraOp *op, const gdouble *v);
gboolean velmora_camera_check_preset(VelmoraOp *op, VelmoraCamera *camera, gint number,
                                     const gchar *name);
/* The one speed of a goto (home, preset): NULL speeds is full speed; speeds that differ per
 * axis cannot be carried by the Coordinator's goto (NOT_SUPPORTED, nothing sent). */
gboolean velmora_camera_goto_speed(VelmoraOp *op, const VelmoraSpeeds *speeds, gint *speed);

/* Lane: the command that goes to the head now ends the timed continuous move (which
 * completes with TRUE: its motion is over). */
void velmora_camera_end_timed_continuous(VelmoraCamera *camera);
/* Lane, after a motion command was accepted: when a stop came while it was on its way,
 * stops the head again and completes op with CANCELLED; TRUE when it did. */
gboolean velmora_camera_follow_up(VelmoraOp *op);
/* The on_cancel of motion ops: withdrawn from the lane when it still waits (nothing was
 * sent), else the head is stopped before op completes with CANCELLED. */
void velmora_camera_motion_on_cancel(VelmoraOp *op);
/* Sends a stop of axes in the calling thread (a's tag and number). */
gboolean velmora_camera_send_stop(const CamOp *a, VelmoraAxes axes, GError **error);
/* Lane, a motion accepted: completes op with TRUE, or, with VELMORA_MOVE_FLAGS_WAIT, once
 * the head has stopped after it (velmora-camera-wait.c). */
void velmora_camera_motion_accepted(VelmoraOp *op, VelmoraMoveFlags flags);

/* Lane: checks what the driver can do before a's command is sent. */
gboolean velmora_camera_check_caps(CamOp *a, GError **error);
/* Lane: records what finish_apply will change in the camera. */
void velmora_camera_post_update(CamOp *a, gint number, const gchar *name);
/* Called first by every _finish: applies the accepted command's changes in the client's
 * thread. */
void velmora_camera_finish_apply(VelmoraCamera *camera, GAsyncResult *result);
/* The apply of a motion: the head leaves its preset. */
void velmora_camera_apply_left_preset(VelmoraCamera *camera, gint number, const gchar *name);

G_END_DECLS

#endif
