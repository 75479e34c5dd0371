/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's motion: absolute, relative and continuous moves, stop, home, and the
 * re-read of the driver capabilities that decide which of them the head takes. */
#include <math.h>

#include "velmora-camera-private.h"

static gboolean send_move(CamArgs *a, const VelmoraMoveValues *v, GError **error) {
  GError *abi_error = NULL;
  if (velmora_move_ptz_orvex(TRUE, a->camera->channel, a->tag, a->caller_number, v->pan,
                             v->pan_mode, v->tilt, v->tilt_mode, v->zoom, v->zoom_mode, v->speed,
                             NULL, NULL, &abi_error)) {
    g_atomic_int_set(&a->sent, 1);
    return TRUE;
  }
  velmora_error_from_abi(error, abi_error, "The move");
  return FALSE;
}

gboolean velmora_camera_send_stop(CamArgs *a, GError **error) {
  VelmoraMoveValues v;
  velmora_motion_stop(&v);
  GError *abi_error = NULL;
  if (velmora_move_ptz_orvex(TRUE, a->camera->channel, a->tag, a->caller_number, v.pan, v.pan_mode,
                             v.tilt, v.tilt_mode, v.zoom, v.zoom_mode, v.speed, NULL, NULL,
                             &abi_error))
    return TRUE;
  velmora_error_from_abi(error, abi_error, "The stop");
  return FALSE;
}

static GError *cancelled_error(const gchar *message) {
  return g_error_new_literal(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED, message);
}

gboolean velmora_camera_follow_up(VelmoraOp *op) {
  /* A stop sent while this command was on its way may have reached the Coordinator first;
   * stopping again leaves the head still, as the stop's caller was told. */
  if (!velmora_lane_stopped_since(op)) return FALSE;
  GError *error = NULL;
  if (!velmora_camera_send_stop(op->data, &error)) {
    velmora_op_return_error(op, error);
    return TRUE;
  }
  velmora_op_return_error(
      op, cancelled_error("A stop came while this move was on its way; the head was stopped"));
  return TRUE;
}

void velmora_camera_end_timed_continuous(VelmoraCamera *camera) {
  velmora_mutex_lock(&camera->lock);
  g_autoptr(VelmoraOp) op = g_steal_pointer(&camera->timed_continuous);
  velmora_mutex_unlock(&camera->lock);
  if (op != NULL) velmora_op_return_boolean(op, TRUE);
}

/* Takes op out of timed_continuous when it is there. */
static void forget_timed_continuous(VelmoraCamera *camera, VelmoraOp *op) {
  velmora_mutex_lock(&camera->lock);
  VelmoraOp *held =
      camera->timed_continuous == op ? g_steal_pointer(&camera->timed_continuous) : NULL;
  velmora_mutex_unlock(&camera->lock);
  if (held != NULL) velmora_op_unref(held);
}

/* Stop path: raises the lane's stop generation (a motion on its way is then followed by a
 * stop) and stops the head. */
static gboolean stop_now(CamArgs *a, GError **error) {
  VelmoraOp *current = velmora_lane_interrupt(&a->camera->lane);
  if (current != NULL) velmora_op_unref(current);
  g_atomic_int_set(&a->camera->continuous_active, 0);
  return velmora_camera_send_stop(a, error);
}

/* Stop path: the duration of a continuous move ran out. */
static void duration_stop_work(VelmoraOp *op) {
  CamArgs *a = op->data;
  forget_timed_continuous(a->camera, op);
  /* Ended another way (a newer command, a stop, a cancel): that one saw to the head. */
  if (velmora_op_is_done(op)) return;
  GError *error = NULL;
  if (!stop_now(a, &error))
    velmora_op_return_error(op, error);
  else
    velmora_op_return_boolean(op, TRUE);
}

static gboolean on_continuous_elapsed(gpointer data) {
  velmora_op_run_now(data, duration_stop_work);
  return G_SOURCE_REMOVE;
}

/* Stop path: a motion call cancelled (or timed out) after it left its lane. */
static void cancel_stop_work(VelmoraOp *op) {
  CamArgs *a = op->data;
  forget_timed_continuous(a->camera, op);
  /* Its result came first: the caller has it, and the head does what it was told. */
  if (velmora_op_is_done(op)) return;
  GError *error = NULL;
  if (!stop_now(a, &error))
    velmora_op_return_error(op, error);
  else
    velmora_op_return_error(op, cancelled_error("Cancelled; the head was stopped"));
}

void velmora_camera_motion_on_cancel(VelmoraOp *op) {
  CamArgs *a = op->data;
  if (velmora_lane_withdraw(&a->camera->lane, op)) {
    velmora_op_return_error(op, cancelled_error("Cancelled before it was sent; nothing moved"));
    return;
  }
  /* On its way, or accepted: stop the head, and report once the stop was answered. */
  velmora_op_run_now(op, cancel_stop_work);
}

/* Stop path (or the caller's thread): the stop, sent whether or not its caller still waits
 * for the answer. */
static void stop_work(VelmoraOp *op) {
  GError *error = NULL;
  if (!velmora_camera_send_stop(op->data, &error))
    velmora_op_return_error(op, error);
  else
    velmora_op_return_boolean(op, TRUE);
}

static void stop_on_cancel(VelmoraOp *op) {
  velmora_op_return_error(op, cancelled_error("Cancelled; the stop is sent all the same"));
}

/* Lane: the C library's blocking call of each motion command. */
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
      velmora_camera_end_timed_continuous(camera);
      velmora_motion_position(&v, a->axes, a->kind == KIND_MOVE_BY, a->v[0], a->v[1], a->v[2],
                              a->speed);
      if (!send_move(a, &v, &error)) break;
      if (velmora_camera_follow_up(op)) return;
      if (a->axes == VELMORA_AXES_ALL) g_atomic_int_set(&camera->continuous_active, 0);
      velmora_camera_post_update(a, 0, NULL);
      velmora_op_return_boolean(op, TRUE);
      return;
    case KIND_CONTINUOUS:
      velmora_camera_end_timed_continuous(camera);
      velmora_motion_continuous(&v, a->v[0], a->v[1], a->v[2], a->duration_ms);
      if (!send_move(a, &v, &error)) break;
      if (velmora_camera_follow_up(op)) return;
      g_atomic_int_set(&camera->continuous_active, a->v[0] != 0 || a->v[1] != 0 || a->v[2] != 0);
      velmora_camera_post_update(a, 0, NULL);
      if (a->duration_ms == 0) {
        velmora_op_return_boolean(op, TRUE);
        return;
      }
      /* The Coordinator stops the head when the duration runs out; the library's own timer,
       * on a context it always runs, is the second line. */
      velmora_mutex_lock(&camera->lock);
      VelmoraOp *old = camera->timed_continuous;
      camera->timed_continuous = velmora_op_ref(op);
      velmora_mutex_unlock(&camera->lock);
      if (old != NULL) velmora_op_unref(old);
      velmora_op_add_timer(op, velmora_library_context(), a->duration_ms, on_continuous_elapsed);
      return;
    case KIND_HOME:
      velmora_camera_end_timed_continuous(camera);
      if (!velmora_goto_home(TRUE, ch, a->tag, a->caller_number, a->speed, NULL, NULL,
                             &abi_error)) {
        velmora_error_from_abi(&error, abi_error, "Going home");
        break;
      }
      g_atomic_int_set(&a->sent, 1);
      if (velmora_camera_follow_up(op)) return;
      g_atomic_int_set(&camera->continuous_active, 0);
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

/* Queues a motion command: a stop supersedes it while it waits, and a cancel after it left
 * the lane stops the head. */
static void submit_motion(VelmoraOp *op) {
  op->is_motion = TRUE;
  op->on_cancel = velmora_camera_motion_on_cancel;
  velmora_camera_submit(op, motion_work);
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
  submit_motion(op);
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
  submit_motion(op);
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
  if (duration_ms > VELMORA_MOTION_MAX_BOUND_MS) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                              "The duration %u ms is longer than %u ms", duration_ms,
                              VELMORA_MOTION_MAX_BOUND_MS);
    return;
  }
  /* Cancelled at any point after it was sent, the head is stopped before the call
   * completes. */
  submit_motion(op);
}

gboolean velmora_camera_move_continuous_finish(VelmoraCamera *camera, GAsyncResult *result,
                                               GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_continuous_async, error);
}

void velmora_camera_stop_async(VelmoraCamera *camera, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_STOP, velmora_camera_stop_async);
  VelmoraCamera *self = a->camera;
  op->on_cancel = stop_on_cancel;
  /* The stop supersedes the camera's motion that has not left its lane yet, and the timed
   * continuous move it ends. */
  g_autoptr(GPtrArray) superseded = velmora_lane_stop(&self->lane);
  for (guint i = 0; i < superseded->len; i++)
    velmora_op_return_error(superseded->pdata[i],
                            cancelled_error("A stop superseded this move; nothing was sent"));
  velmora_mutex_lock(&self->lock);
  g_autoptr(VelmoraOp) timed = g_steal_pointer(&self->timed_continuous);
  velmora_mutex_unlock(&self->lock);
  if (timed != NULL)
    velmora_op_return_error(
        timed, cancelled_error("A stop ended this continuous move; the head was stopped"));
  g_atomic_int_set(&self->continuous_active, 0);
  /* Its own path: it waits for no call in flight, of this camera or any other. */
  if (velmora_sync_may_run_here()) {
    velmora_abi_call_begin();
    stop_work(op);
    velmora_abi_call_end();
  } else {
    velmora_op_run_now(op, stop_work);
  }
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
  submit_motion(op);
}

gboolean velmora_camera_go_home_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_go_home_async, error);
}

void velmora_camera_refresh_capabilities_async(VelmoraCamera *camera, GCancellable *cancellable,
                                               GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_CAPABILITIES, velmora_camera_refresh_capabilities_async);
  velmora_camera_submit(op, motion_work);
}

gboolean velmora_camera_refresh_capabilities_finish(VelmoraCamera *camera, GAsyncResult *result,
                                                    GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_refresh_capabilities_async,
                                   error);
}
