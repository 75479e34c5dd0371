/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's operations: their arguments, the checks made before anything is sent,
 * and the camera's changes once the Coordinator accepted a command. */
#include <math.h>
#include <string.h>

#include "velmora-camera-private.h"

static void cam_args_free(gpointer data) {
  CamArgs *args = data;
  g_object_unref(args->camera);
  g_free(args->tag);
  g_free(args->name);
  g_free(args->update_name);
  g_free(args);
}

static CamArgs *cam_args_new(VelmoraCamera *camera, OpKind kind) {
  CamArgs *args = g_new0(CamArgs, 1);
  args->camera = g_object_ref(camera);
  args->kind = kind;
  if (camera->client != NULL) {
    args->tag = velmora_client_dup_caller_tag(camera->client);
    args->caller_number = velmora_client_caller_number(camera->client);
  }
  return args;
}

gboolean velmora_camera_check_usable(VelmoraOp *op) {
  CamArgs *a = op->data;
  VelmoraCamera *camera = a->camera;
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
  CamArgs *a = op->data;
  velmora_lane_submit(&a->camera->lane, op, work, velmora_sync_may_run_here());
}

gboolean velmora_camera_check_text(VelmoraOp *op, const gchar *text, const gchar *what) {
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
  return velmora_op_new(camera, cancellable, callback, user_data, tag, cam_args_new(camera, kind),
                        cam_args_free);
}

/* Completes op with an argument error; nothing is sent. */
gboolean velmora_camera_fail_early(VelmoraOp *op, VelmoraClientError code, const gchar *format,
                                   ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  velmora_op_return_error(op, g_error_new_literal(VELMORA_CLIENT_ERROR, code, message));
  return FALSE;
}

gboolean velmora_camera_check_speed(VelmoraOp *op, gint speed) {
  if (speed >= 0 && speed <= 100) return TRUE;
  return velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                                   "The speed %d is outside 1..100 percent (0: full speed)", speed);
}

gboolean velmora_camera_check_finite(VelmoraOp *op, const gdouble *v) {
  if (isfinite(v[0]) && isfinite(v[1]) && isfinite(v[2])) return TRUE;
  return velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                                   "Pan, tilt and zoom must be finite numbers");
}

gboolean velmora_camera_check_preset(VelmoraOp *op, VelmoraCamera *camera, gint number,
                                     const gchar *name) {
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
  VelmoraCamera *camera;
  OpKind kind;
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
    g_object_notify_by_pspec(G_OBJECT(self), velmora_camera_props[PROP_MOVE_CAPABILITIES]);
    g_object_notify_by_pspec(G_OBJECT(self), velmora_camera_props[PROP_EXTRA_CAPABILITIES]);
  }
  if (!u->has_update) return G_SOURCE_REMOVE;
  switch (u->kind) {
    case KIND_GOTO_PRESET:
      /* Current once the head stops there; the stop may have come already. */
      velmora_camera_refresh(self, NULL);
      if (!self->moving) {
        velmora_camera_set_current_preset(self, u->number, u->name);
      } else {
        g_free(self->pending_preset_name);
        self->pending_preset = u->number;
        self->pending_preset_name = g_strdup(u->name);
        self->pending_set = TRUE;
      }
      break;
    case KIND_CREATE_PRESET:
    case KIND_SET_PRESET:
      velmora_camera_refresh(self, NULL);
      if (!self->moving) velmora_camera_set_current_preset(self, u->number, u->name);
      break;
    case KIND_REMOVE_PRESET:
      if ((u->name != NULL && g_strcmp0(u->name, self->current_preset_name) == 0) ||
          (u->name == NULL && u->number == self->current_preset))
        velmora_camera_set_current_preset(self, 0, NULL);
      break;
    default:
      /* Any other motion: the head leaves its preset. */
      self->pending_set = FALSE;
      velmora_camera_set_current_preset(self, 0, NULL);
      break;
  }
  return G_SOURCE_REMOVE;
}

void velmora_camera_post_update(CamArgs *a, gint number, const gchar *name) {
  g_atomic_int_set(&a->update_number, number);
  g_free(g_atomic_pointer_exchange(&a->update_name, g_strdup(name)));
  g_atomic_int_set(&a->has_update, 1);
}

void velmora_camera_finish_apply(VelmoraCamera *camera, GAsyncResult *result) {
  if (!G_IS_TASK(result) || !g_task_is_valid(result, camera)) return;
  velmora_op_result_arrived(result);
  CamArgs *a = g_task_get_task_data(G_TASK(result));
  if (a == NULL) return;
  gboolean caps_changed = g_atomic_int_exchange(&a->caps_changed, 0);
  gboolean has_update = g_atomic_int_exchange(&a->has_update, 0);
  /* Whichever thread releases the op last (maybe not this one) frees a after these writes. */
  VELMORA_HANDOVER_RELEASE(a);
  if (!caps_changed && !has_update) return;
  Update *u = g_new0(Update, 1);
  u->camera = g_object_ref(camera);
  u->kind = a->kind;
  u->caps_changed = caps_changed;
  u->has_update = has_update;
  u->number = g_atomic_int_get(&a->update_number);
  u->name = g_atomic_pointer_exchange(&a->update_name, NULL);
  velmora_client_dispatch(camera->client, apply_update, u, update_free);
}

/* Lane: reads the driver capabilities once per camera (refresh_capabilities re-reads). */
static gboolean ensure_caps(CamArgs *a, gboolean force, GError **error) {
  VelmoraCamera *camera = a->camera;
  if (!force && g_atomic_int_get(&camera->caps_known)) return TRUE;
  g_autofree PTZDriverCapabilities *caps = NULL;
  GError *abi_error = NULL;
  if (!velmora_get_ptz_driver_capabilities(camera->channel, &caps, &abi_error)) {
    velmora_error_from_abi(error, abi_error, "Reading the driver capabilities");
    return FALSE;
  }
  g_clear_error(&abi_error);
  gboolean changed = g_atomic_int_get(&camera->move_caps) != caps->move_capabilities ||
                     g_atomic_int_get(&camera->extra_caps) != caps->extra_capabilities;
  g_atomic_int_set(&camera->move_caps, caps->move_capabilities);
  g_atomic_int_set(&camera->extra_caps, caps->extra_capabilities);
  g_atomic_int_set(&camera->caps_known, 1);
  if (changed) g_atomic_int_set(&a->caps_changed, 1);
  return TRUE;
}

static gboolean require(GError **error, gint have, gint need, const gchar *what) {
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

gboolean velmora_camera_check_caps(CamArgs *a, GError **error) {
  VelmoraCamera *camera = a->camera;
  if (!ensure_caps(a, a->kind == KIND_CAPABILITIES, error)) return FALSE;
  gint move = g_atomic_int_get(&camera->move_caps);
  gint extra = g_atomic_int_get(&camera->extra_caps);
  switch (a->kind) {
    case KIND_MOVE_TO:
      return require(error, move, VELMORA_MOVE_CAPABILITIES_ABSOLUTE | axis_caps(a->axes),
                     "move these axes to absolute positions");
    case KIND_MOVE_BY:
      return require(error, move, VELMORA_MOVE_CAPABILITIES_RELATIVE | axis_caps(a->axes),
                     "move these axes by relative amounts");
    case KIND_CONTINUOUS: {
      VelmoraAxes axes = (a->v[0] != 0 ? VELMORA_AXES_PAN : 0) |
                         (a->v[1] != 0 ? VELMORA_AXES_TILT : 0) |
                         (a->v[2] != 0 ? VELMORA_AXES_ZOOM : 0);
      return require(error, move, axis_caps(axes), "move these axes");
    }
    case KIND_GOTO_PRESET:
    case KIND_LIST_PRESETS:
    case KIND_CREATE_PRESET:
    case KIND_SET_PRESET:
    case KIND_REMOVE_PRESET:
      return require(error, move, VELMORA_MOVE_CAPABILITIES_PRESETS, "keep presets");
    case KIND_MOVE_EXT:
      return require(error, extra, VELMORA_EXTRA_CAPABILITIES_EXTENDED_MOVE, "take extended moves");
    case KIND_AUXILIARY:
      return require(error, extra, VELMORA_EXTRA_CAPABILITIES_AUXILIARY, "take auxiliary commands");
    case KIND_OSD_MENU:
      return require(error, extra, VELMORA_EXTRA_CAPABILITIES_OSD_MENU, "show the on-screen menu");
    case KIND_IMAGE:
      return require(error, extra, VELMORA_EXTRA_CAPABILITIES_IMAGE, "take image commands");
    case KIND_QUEUE:
      return require(error, extra, VELMORA_EXTRA_CAPABILITIES_QUEUE, "keep a queue");
    default:
      return TRUE;
  }
}
