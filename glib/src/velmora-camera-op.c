/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's operations: their arguments, the checks made before anything is sent,
 * and the camera's changes once the Coordinator accepted a command. */
#include <math.h>
#include <string.h>

#include "velmora-camera-private.h"

/* Each operation kind has one constant row that gives its size, the capabilities it needs and what
   to do once it was accepted, and the rest of the code works from that row. An op copies the
   caller's identity when it is created, is checked before it is queued, and is checked against the
   driver's capabilities in the lane. Results travel back through atomic fields of the CamOp: the
   work posts an update, _finish takes it exactly once, and the client's dispatch applies it to the
   camera. A failed check completes the op itself, so callers only have to return. */
const CamOpKind *velmora_camera_op_kind(OpKind kind) {
  /* No default: a kind without its row is a compile error (-Wswitch). */
  switch (kind) {
    case KIND_MOVE_TO:
      return &velmora_kind_move_to;
    case KIND_MOVE_BY:
      return &velmora_kind_move_by;
    case KIND_CONTINUOUS:
      return &velmora_kind_continuous;
    case KIND_STOP:
      return &velmora_kind_stop;
    case KIND_HOME:
      return &velmora_kind_home;
    case KIND_GOTO_PRESET:
      return &velmora_kind_goto_preset;
    case KIND_WAIT:
      return &velmora_kind_wait;
    case KIND_LIST_PRESETS:
      return &velmora_kind_list_presets;
    case KIND_CREATE_PRESET:
      return &velmora_kind_create_preset;
    case KIND_SET_PRESET:
      return &velmora_kind_set_preset;
    case KIND_REMOVE_PRESET:
      return &velmora_kind_remove_preset;
    case KIND_CAPABILITIES:
      return &velmora_kind_capabilities;
    case KIND_MOVE_EXT:
      return &velmora_kind_move_ext;
    case KIND_AUXILIARY:
      return &velmora_kind_auxiliary;
    case KIND_OSD_MENU:
      return &velmora_kind_osd_menu;
    case KIND_IMAGE:
      return &velmora_kind_image;
    case KIND_QUEUE:
      return &velmora_kind_queue;
  }
  g_return_val_if_reached(&velmora_kind_wait);
}

static void cam_op_free(gpointer data) {
  CamOp *op = data;
  /* The task may end in another thread than the one that ran _finish (see finish_apply). */
  VELMORA_HANDOVER_ACQUIRE(op);
  const CamOpKind *kind = velmora_camera_op_kind(op->kind);
  /* The kind's own members go first, while the camera and the common fields still exist.
     update_name is still set here if an update was posted and never collected. */
  if (kind->clear != NULL) kind->clear(op);
  g_object_unref(op->camera);
  g_free(op->tag);
  g_free(op->update_name);
  g_free(op);
}

static CamOp *cam_op_new(VelmoraCamera *camera, OpKind kind) {
  /* Zeroed memory of the kind's full size, so fields that an entry point does not set start as 0
     or NULL. */
  CamOp *op = g_malloc0(velmora_camera_op_kind(kind)->size);
  op->camera = g_object_ref(camera);
  op->kind = kind;
  op->sync_here = velmora_sync_may_run_here();
  if (camera->client != NULL) {
    /* Tag and number are copied now, so a command that waits in the lane keeps the identity it was
       asked with, even if the client's changes meanwhile. */
    op->tag = velmora_client_dup_caller_tag(camera->client);
    op->caller_number = velmora_client_caller_number(camera->client);
  }
  return op;
}

gboolean velmora_camera_check_usable(VelmoraOp *op) {
  CamOp *a = op->data;
  VelmoraCamera *camera = a->camera;
  /* Tested first because without a client cam_op_new() left tag NULL, and there would be nothing
     to validate below. */
  if (camera->client == NULL || !velmora_client_is_initialized(camera->client))
    return velmora_camera_fail_early(
        op, VELMORA_CLIENT_ERROR_NOT_INITIALIZED,
        "This camera was made without its client; get it from velmora_client_get_camera()");
  if (!g_utf8_validate(a->tag, -1, NULL))
    return velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                                     "The caller tag is not valid UTF-8; nothing was sent");
  return TRUE;
}

void velmora_camera_submit(VelmoraOp *op, VelmoraOpFunc work) {
  CamOp *a = op->data;
  velmora_lane_submit(&a->camera->lane, op, work, a->sync_here);
}

gboolean velmora_camera_check_text(VelmoraOp *op, const gchar *text, const gchar *what) {
  /* text must not be NULL. The limit counts bytes, not characters: 128 letters of two bytes each
     make 256 and pass, while 129 make 258 and are refused. */
  gsize length = strlen(text);
  if (length < 1 || length > 256)
    return velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                                     "%s must be 1..256 bytes long; nothing was sent", what);
  if (!g_utf8_validate(text, (gssize)length, NULL))
    return velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                                     "%s is not valid UTF-8; nothing was sent", what);
  return TRUE;
}

VelmoraOp *velmora_camera_op_new(VelmoraCamera *camera, OpKind kind, GCancellable *cancellable,
                                 GAsyncReadyCallback callback, gpointer user_data, gpointer tag) {
  /* The op takes over the new CamOp and frees it with cam_op_free(), so callers must not free it. */
  return velmora_op_new(camera, cancellable, callback, user_data, tag, cam_op_new(camera, kind),
                        cam_op_free);
}

/* Completes op with an argument error; nothing is sent. */
gboolean velmora_camera_fail_early(VelmoraOp *op, VelmoraClientError code, const gchar *format,
                                   ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  /* The literal form is needed because the message is already formatted: a percent sign from a
     caller's text must not be read as a format again. */
  velmora_op_return_error(op, g_error_new_literal(VELMORA_CLIENT_ERROR, code, message));
  /* Always FALSE, so that a check can complete the op and report failure in one return statement. */
  return FALSE;
}

/* 0 is accepted next to 1..100 and stands for full speed; -1 and 101 are refused. */
gboolean velmora_camera_check_speed(VelmoraOp *op, gint speed) {
  if (speed >= 0 && speed <= 100) return TRUE;
  return velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                                   "The speed %d is outside 1..100 percent (0: full speed)", speed);
}

gboolean velmora_camera_check_speeds(VelmoraOp *op, const VelmoraSpeeds *speeds) {
  if (speeds == NULL) return TRUE;
  /* The && chain stops at the first bad speed, so op is completed with one error only. */
  return velmora_camera_check_speed(op, speeds->pan) &&
         velmora_camera_check_speed(op, speeds->tilt) &&
         velmora_camera_check_speed(op, speeds->zoom);
}

gboolean velmora_camera_goto_speed(VelmoraOp *op, const VelmoraSpeeds *speeds, gint *speed) {
  *speed = 0;
  /* No speeds means full speed, which the 0 stored above already says. */
  if (speeds == NULL) return TRUE;
  if (!velmora_camera_check_speeds(op, speeds)) return FALSE;
  /* Equal speeds collapse into one: 40, 40, 40 gives 40. With 40, 40, 50 the call is refused, as
     no single value would honour the request. */
  if (speeds->pan != speeds->tilt || speeds->pan != speeds->zoom)
    return velmora_camera_fail_early(
        op, VELMORA_CLIENT_ERROR_NOT_SUPPORTED,
        "The Coordinator's goto takes one speed for all axes, not %d, %d and %d; nothing was sent",
        speeds->pan, speeds->tilt, speeds->zoom);
  *speed = speeds->pan;
  return TRUE;
}

/* v must have three entries; continuous moves pass their velocities here too. */
gboolean velmora_camera_check_finite(VelmoraOp *op, const gdouble *v) {
  if (isfinite(v[0]) && isfinite(v[1]) && isfinite(v[2])) return TRUE;
  return velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                                   "Pan, tilt and zoom must be finite numbers");
}

gboolean velmora_camera_check_preset(VelmoraOp *op, VelmoraCamera *camera, gint number,
                                     const gchar *name) {
  /* A name takes precedence: when it is given, number is not looked at. */
  if (name != NULL) return velmora_camera_check_text(op, name, "A preset name");
  gint max = velmora_client_get_max_presets(camera->client);
  if (number >= 1 && number <= max) return TRUE;
  return velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                                   "The preset number %d is outside 1..%d", number, max);
}

/* Client-thread updates after an accepted command: applied by _finish when it runs in the
 * client's thread (the usual case, and every _sync call made there), else handed to the
 * client context. */
typedef struct {
  /* A reference of its own keeps the camera alive until the update has been applied, even if the
     caller drops it right after _finish. */
  VelmoraCamera *camera;
  /* Points to a constant row, so it stays valid after the op is freed. */
  const CamOpKind *kind;
  gboolean caps_changed;
  gboolean has_update;
  gint number;
  gchar *name;
} Update;

static void update_free(gpointer data) {
  Update *u = data;
  g_object_unref(u->camera);
  g_free(u->name);
  g_free(u);
}

static gboolean apply_update(gpointer data) {
  Update *u = data;
  VelmoraCamera *self = u->camera;
  if (u->caps_changed) {
    /* The freeze holds the three notifications back until the last one is queued, so a handler
       sees the capability properties change together. */
    g_object_freeze_notify(G_OBJECT(self));
    velmora_camera_notify(self, PROP_MOVE_CAPABILITIES);
    velmora_camera_notify(self, PROP_EXTRA_CAPABILITIES);
    velmora_camera_notify(self, PROP_CAPABILITIES_KNOWN);
    g_object_thaw_notify(G_OBJECT(self));
  }
  /* caps_changed can be set without has_update, for instance when the first read was followed by a
     refusal. The kind's hook must then not run, as no command was accepted. */
  if (u->has_update && u->kind->apply != NULL) u->kind->apply(self, u->number, u->name);
  return G_SOURCE_REMOVE;
}

/* Any accepted motion may take the head away from its preset, so the current preset becomes 0 with
   no name. */
void velmora_camera_apply_left_preset(VelmoraCamera *self, gint number, const gchar *name) {
  (void)number, (void)name;
  self->pending_set = FALSE;
  velmora_camera_set_current_preset(self, 0, NULL);
}

void velmora_camera_post_update(CamOp *a, gint number, const gchar *name) {
  g_atomic_int_set(&a->update_number, number);
  g_free(g_atomic_pointer_exchange(&a->update_name, g_strdup(name)));
  /* Set last: velmora_camera_finish_apply() looks at this flag first, so number and name must be
     complete by then. */
  g_atomic_int_set(&a->has_update, 1);
}

void velmora_camera_finish_apply(VelmoraCamera *camera, GAsyncResult *result) {
  /* A result that does not belong to this camera is ignored here, before its task data is read as
     a CamOp. */
  if (!G_IS_TASK(result) || !g_task_is_valid(result, camera)) return;
  velmora_op_result_arrived(result);
  velmora_camera_prune_waiters(camera);
  CamOp *a = g_task_get_task_data(G_TASK(result));
  if (a == NULL) return;
  /* Exchanging with 0 consumes the flags, so finishing the same result again applies nothing
     twice. */
  gboolean caps_changed = g_atomic_int_exchange(&a->caps_changed, 0);
  gboolean has_update = g_atomic_int_exchange(&a->has_update, 0);
  const CamOpKind *kind = velmora_camera_op_kind(a->kind);
  gint number = g_atomic_int_get(&a->update_number);
  /* Takes ownership of the name, which leaves NULL behind for cam_op_free(). The Update then frees
     it. */
  gchar *name = has_update ? g_atomic_pointer_exchange(&a->update_name, NULL) : NULL;
  /* Whichever thread releases the op last (maybe not this one) frees a after these writes:
   * nothing of a is touched below. */
  VELMORA_HANDOVER_RELEASE(a);
  if (!caps_changed && !has_update) return;
  Update *u = g_new0(Update, 1);
  u->camera = g_object_ref(camera);
  u->kind = kind;
  u->caps_changed = caps_changed;
  u->has_update = has_update;
  u->number = number;
  u->name = name;
  velmora_client_dispatch(camera->client, apply_update, u, update_free);
}

/* Lane: reads the driver capabilities once per camera (refresh_capabilities re-reads). */
static gboolean ensure_caps(CamOp *a, gboolean force, GError **error) {
  VelmoraCamera *camera = a->camera;
  /* Later commands use the stored bits without another call. A failed read leaves caps_known as it
     was, so the next command tries again. */
  if (!force && g_atomic_int_get(&camera->caps_known)) return TRUE;
  g_autofree PTZDriverCapabilities *caps = NULL;
  GError *abi_error = NULL;
  if (!velmora_get_ptz_driver_capabilities(camera->channel, &caps, &abi_error)) {
    velmora_error_from_abi(error, abi_error, "Reading the driver capabilities");
    return FALSE;
  }
  g_clear_error(&abi_error);
  /* Compared before the new bits are stored, otherwise no change could be seen. */
  gboolean changed = g_atomic_int_get(&camera->move_caps) != caps->move_capabilities ||
                     g_atomic_int_get(&camera->extra_caps) != caps->extra_capabilities;
  g_atomic_int_set(&camera->move_caps, caps->move_capabilities);
  g_atomic_int_set(&camera->extra_caps, caps->extra_capabilities);
  /* The first read changes what the properties say, if only that the bits are known. */
  if (!g_atomic_int_get(&camera->caps_known)) changed = TRUE;
  /* Set after both bit fields, so a thread that sees the capabilities as known also finds their
     values. */
  g_atomic_int_set(&camera->caps_known, 1);
  if (changed) g_atomic_int_set(&a->caps_changed, 1);
  return TRUE;
}

static gboolean require(GError **error, gint have, gint need, const gchar *what) {
  /* Every needed bit must be present, not just one of them. A need of 0 always passes, which is
     how kinds without extra_caps get through. */
  if ((have & need) == need) return TRUE;
  g_set_error(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_SUPPORTED,
              "The camera's driver cannot %s (its capabilities rule it out); nothing was sent",
              what);
  return FALSE;
}

static gint axis_caps(VelmoraAxes axes) {
  return ((axes & VELMORA_AXES_PAN) ? VELMORA_MOVE_CAPABILITIES_PAN : 0) |
         ((axes & VELMORA_AXES_TILT) ? VELMORA_MOVE_CAPABILITIES_TILT : 0) |
         ((axes & VELMORA_AXES_ZOOM) ? VELMORA_MOVE_CAPABILITIES_ZOOM : 0);
}

gboolean velmora_camera_check_caps(CamOp *a, GError **error) {
  const CamOpKind *kind = velmora_camera_op_kind(a->kind);
  /* The read comes before the refusal test, so even a kind that refuses nothing fails when the
     capabilities cannot be read. */
  if (!ensure_caps(a, kind->reread_caps, error)) return FALSE;
  if (kind->refusal == NULL) return TRUE;
  /* The kind's fixed bits and the bits of the axes it moves are needed together: move_to with pan
     and zoom needs ABSOLUTE, PAN and ZOOM, and a driver without tilt can still take it. */
  gint need_move =
      kind->move_caps | (kind->moved_axes != NULL ? axis_caps(kind->moved_axes(a)) : 0);
  return require(error, g_atomic_int_get(&a->camera->move_caps), need_move, kind->refusal) &&
         require(error, g_atomic_int_get(&a->camera->extra_caps), kind->extra_caps, kind->refusal);
}
