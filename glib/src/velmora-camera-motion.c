/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's motion: absolute, relative and continuous moves, stop, home, and the
 * re-read of the driver capabilities that decide which of them the head takes. */
#include <math.h>

#include "velmora-camera-private.h"

static gboolean send_move(CamArgs *a, const VelmoraMoveValues *v, GError **error) {
  GError *abi_error = NULL;
  if (velmora_move_ptz_orvex(TRUE, a->camera->channel, a->tag, a->caller_number, v->pan,
                             v->pan_mode, v->tilt, v->tilt_mode, v->zoom, v->zoom_mode, v->speed,
                             NULL, NULL, &abi_error))
    return TRUE;
  velmora_error_from_abi(error, abi_error, "The move");
  return FALSE;
}

static gboolean send_stop(CamArgs *a, GError **error) {
  VelmoraMoveValues v;
  velmora_motion_stop(&v);
  return send_move(a, &v, error);
}

static void stop_then_finish_work(VelmoraOp *op);

static gboolean on_continuous_elapsed(gpointer data) {
  velmora_op_run_in_worker(data, stop_then_finish_work);
  return G_SOURCE_REMOVE;
}

/* Worker: the stop that ends a continuous move, then the result. */
static void stop_then_finish_work(VelmoraOp *op) {
  CamArgs *a = op->data;
  if (!g_atomic_int_compare_and_exchange(&a->stop_sent, 0, 1)) return;
  GError *error = NULL;
  gboolean cancelled = g_cancellable_is_cancelled(g_task_get_cancellable(op->task));
  if (!send_stop(a, &error)) {
    velmora_op_return_error(op, error);
  } else if (cancelled) {
    velmora_op_return_error(
        op, g_error_new_literal(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED,
                                "Cancelled; the head was stopped"));
  } else {
    velmora_op_return_boolean(op, TRUE);
  }
}

static void continuous_on_cancel(VelmoraOp *op) {
  GSource *timer = g_atomic_pointer_get(&op->extra_source);
  if (timer != NULL) g_source_destroy(timer);
  velmora_op_run_in_worker(op, stop_then_finish_work);
}

/* Worker: the C library's blocking call of each motion command. */
static void motion_work(VelmoraOp *op) {
  CamArgs *a = op->data;
  VelmoraCamera *camera = a->camera;
  gint ch = camera->channel;
  GError *error = NULL;
  GError *abi_error = NULL;
  if (!velmora_camera_check_caps(a, &error)) {
    velmora_op_return_error(op, error);
    return;
  }
  VelmoraMoveValues v;
  switch (a->kind) {
    case KIND_MOVE_TO:
    case KIND_MOVE_BY:
      velmora_motion_position(&v, a->axes, a->kind == KIND_MOVE_BY, a->v[0], a->v[1], a->v[2],
                              a->speed);
      if (!send_move(a, &v, &error)) break;
      velmora_camera_post_update(a, 0, NULL);
      velmora_op_return_boolean(op, TRUE);
      return;
    case KIND_CONTINUOUS:
      velmora_motion_continuous(&v, a->v[0], a->v[1], a->v[2]);
      if (!send_move(a, &v, &error)) break;
      velmora_camera_post_update(a, 0, NULL);
      if (a->duration_ms == 0) {
        velmora_op_return_boolean(op, TRUE);
      } else if (!g_cancellable_is_cancelled(g_task_get_cancellable(op->task))) {
        /* The Coordinator enforces no duration: the stop is ours to send. */
        velmora_op_add_timer(op, a->duration_ms, on_continuous_elapsed);
      }
      return;
    case KIND_STOP:
      if (!send_stop(a, &error)) break;
      velmora_op_return_boolean(op, TRUE);
      return;
    case KIND_HOME:
      if (!velmora_goto_home(TRUE, ch, a->tag, a->caller_number, a->speed, NULL, NULL,
                             &abi_error)) {
        velmora_error_from_abi(&error, abi_error, "Going home");
        break;
      }
      velmora_camera_post_update(a, 0, NULL);
      velmora_op_return_boolean(op, TRUE);
      return;
    case KIND_CAPABILITIES:
      velmora_op_return_boolean(op, TRUE);
      return;
    default:
      g_assert_not_reached();
  }
  velmora_op_return_error(op, error);
}

void velmora_camera_move_to_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                  gdouble tilt, gdouble zoom, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_MOVE_TO, velmora_camera_move_to_async);
  a->axes = axes & VELMORA_AXES_ALL;
  a->v[0] = pan, a->v[1] = tilt, a->v[2] = zoom;
  a->speed = speed;
  if (!velmora_camera_check_finite(op, a->v) || !velmora_camera_check_speed(op, speed)) return;
  if (a->axes == VELMORA_AXES_NONE) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE, "No axis to move");
    return;
  }
  if ((a->axes & VELMORA_AXES_ZOOM) && (zoom <= 0 || zoom > 10000)) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                              "The zoom ratio %g is outside (0, 10000]", zoom);
    return;
  }
  velmora_op_run_in_worker(op, motion_work);
}

gboolean velmora_camera_move_to_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_to_async, error);
}

void velmora_camera_move_by_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                  gdouble tilt, gdouble zoom, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_MOVE_BY, velmora_camera_move_by_async);
  a->axes = axes & VELMORA_AXES_ALL;
  a->v[0] = pan, a->v[1] = tilt, a->v[2] = zoom;
  a->speed = speed;
  if (!velmora_camera_check_finite(op, a->v) || !velmora_camera_check_speed(op, speed)) return;
  if (a->axes == VELMORA_AXES_NONE) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE, "No axis to move");
    return;
  }
  if (fabs(zoom) > 10000) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                              "The zoom step %g is too large", zoom);
    return;
  }
  velmora_op_run_in_worker(op, motion_work);
}

gboolean velmora_camera_move_by_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_by_async, error);
}

void velmora_camera_move_continuous_async(VelmoraCamera *camera, gdouble pan_velocity,
                                          gdouble tilt_velocity, gdouble zoom_velocity,
                                          guint duration_ms, GCancellable *cancellable,
                                          GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_CONTINUOUS, velmora_camera_move_continuous_async);
  a->v[0] = pan_velocity, a->v[1] = tilt_velocity, a->v[2] = zoom_velocity;
  a->duration_ms = duration_ms;
  if (!velmora_camera_check_finite(op, a->v)) return;
  for (int i = 0; i < 3; i++) {
    if (a->v[i] < -1.0 || a->v[i] > 1.0) {
      velmora_camera_fail_early(
          op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
          "A velocity must be -1.0..1.0 (a fraction of the axis speed), not %g", a->v[i]);
      return;
    }
  }
  /* Cancelled at any point, the head is stopped before the call completes. */
  op->on_cancel = continuous_on_cancel;
  velmora_op_run_in_worker(op, motion_work);
}

gboolean velmora_camera_move_continuous_finish(VelmoraCamera *camera, GAsyncResult *result,
                                               GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_continuous_async, error);
}

void velmora_camera_stop_async(VelmoraCamera *camera, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_STOP, velmora_camera_stop_async);
  velmora_op_run_in_worker(op, motion_work);
}

gboolean velmora_camera_stop_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_stop_async, error);
}

void velmora_camera_go_home_async(VelmoraCamera *camera, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_HOME, velmora_camera_go_home_async);
  a->speed = speed;
  if (!velmora_camera_check_speed(op, speed)) return;
  velmora_op_run_in_worker(op, motion_work);
}

gboolean velmora_camera_go_home_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_go_home_async, error);
}

void velmora_camera_refresh_capabilities_async(VelmoraCamera *camera, GCancellable *cancellable,
                                               GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_CAPABILITIES, velmora_camera_refresh_capabilities_async);
  velmora_op_run_in_worker(op, motion_work);
}

gboolean velmora_camera_refresh_capabilities_finish(VelmoraCamera *camera, GAsyncResult *result,
                                                    GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_refresh_capabilities_async,
                                   error);
}
