/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's waiting: wait_stopped completes when the motion event says the head
 * stopped, or when a poll of the status cache finds it still. */
#include "velmora-camera-private.h"

#define WAIT_POLL_MS 50

void velmora_camera_complete_waiters(VelmoraCamera *self, GError *error) {
  g_autoptr(GError) owned = error;
  velmora_mutex_lock(&self->lock);
  g_autoptr(GPtrArray) waiters = g_steal_pointer(&self->waiters);
  self->waiters = g_ptr_array_new_with_free_func((GDestroyNotify)velmora_op_unref);
  velmora_mutex_unlock(&self->lock);
  for (guint i = 0; i < waiters->len; i++) {
    if (owned == NULL)
      velmora_op_return_boolean(waiters->pdata[i], TRUE);
    else
      velmora_op_return_error(waiters->pdata[i], g_error_copy(owned));
  }
}

/* Fails op with NOT_RUNNING when the Coordinator is not on the bus; TRUE when it is. */
static gboolean coordinator_there(VelmoraOp *op, VelmoraCamera *camera) {
  if (velmora_client_coordinator_running_now(camera->client)) return TRUE;
  velmora_op_return_error(
      op,
      g_error_new(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_RUNNING,
                  "The Coordinator is not running (no owner of " VELMORA_COORDINATOR_BUS_NAME " on "
                  "%s), so the head's motion cannot be followed",
                  velmora_client_bus_address()));
  return FALSE;
}

static gboolean still_by_cache(VelmoraCamera *camera) {
  gboolean moving = TRUE;
  if (!velmora_is_ptz_moving(camera->channel, &moving, NULL)) return FALSE;
  return !moving;
}

static gboolean on_wait_poll(gpointer data) {
  VelmoraOp *op = data;
  CamOp *a = op->data;
  if (!coordinator_there(op, a->camera)) return G_SOURCE_REMOVE;
  if (still_by_cache(a->camera)) velmora_op_return_boolean(op, TRUE);
  return G_SOURCE_CONTINUE;
}

/* Adds op to the camera's waiters (and, for a move, its arrivals) and polls the cache. */
static void add_waiter(VelmoraCamera *camera, VelmoraOp *op, gboolean arrival) {
  velmora_mutex_lock(&camera->lock);
  g_ptr_array_add(camera->waiters, velmora_op_ref(op));
  if (arrival) g_ptr_array_add(camera->arrivals, velmora_op_ref(op));
  velmora_mutex_unlock(&camera->lock);
  velmora_op_add_timer(op, NULL, WAIT_POLL_MS, on_wait_poll);
}

void velmora_camera_motion_accepted(VelmoraOp *op, VelmoraMoveFlags flags) {
  if (!(flags & VELMORA_MOVE_FLAGS_WAIT)) {
    velmora_op_return_boolean(op, TRUE);
    return;
  }
  /* The Coordinator publishes an accepted motion in the status cache before it answers, so
   * from here on a still cache means the head stopped after this move. The move's timeout
   * and cancellable go on bounding the wait; a cancel stops the head. */
  CamOp *a = op->data;
  if (still_by_cache(a->camera)) {
    velmora_op_return_boolean(op, TRUE);
    return;
  }
  add_waiter(a->camera, op, TRUE);
  /* A stop (or a cancel's stop) that came meanwhile is on its way already: the move will
   * not arrive, and the stillness it brings must not read as an arrival. */
  if (velmora_lane_stopped_since(op)) {
    velmora_camera_forget_waiter(a->camera, op);
    velmora_op_return_error(
        op, g_error_new_literal(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED,
                                "A stop ended this move before it arrived"));
  }
}

/* Drops the waiters and arrivals that completed another way. */
static void prune_waiters(VelmoraCamera *camera) {
  velmora_mutex_lock(&camera->lock);
  for (guint i = camera->waiters->len; i-- > 0;)
    if (velmora_op_is_done(camera->waiters->pdata[i]))
      g_ptr_array_remove_index_fast(camera->waiters, i);
  for (guint i = camera->arrivals->len; i-- > 0;)
    if (velmora_op_is_done(camera->arrivals->pdata[i]))
      g_ptr_array_remove_index_fast(camera->arrivals, i);
  velmora_mutex_unlock(&camera->lock);
}

void velmora_camera_prune_waiters(VelmoraCamera *camera) { prune_waiters(camera); }

void velmora_camera_forget_waiter(VelmoraCamera *camera, VelmoraOp *op) {
  /* The stop that a cancel sends makes the head still: that must not complete the move as
   * arrived, so neither an event nor the poll may complete it any more. */
  GSource *timer = g_atomic_pointer_exchange(&op->extra_source, NULL);
  if (timer != NULL) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  velmora_mutex_lock(&camera->lock);
  g_ptr_array_remove(camera->waiters, op);
  g_ptr_array_remove(camera->arrivals, op);
  velmora_mutex_unlock(&camera->lock);
}

const CamOpKind velmora_kind_wait = {
    .name = "wait_stopped",
    .size = sizeof(PlainOp),
};

void velmora_camera_wait_stopped_async(VelmoraCamera *camera, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_WAIT, PlainOp, velmora_camera_wait_stopped_async);
  if (!coordinator_there(op, camera)) return;
  if (still_by_cache(camera)) {
    velmora_op_return_boolean(op, TRUE);
    return;
  }
  add_waiter(camera, op, FALSE);
}

gboolean velmora_camera_wait_stopped_finish(VelmoraCamera *camera, GAsyncResult *result,
                                            GError **error) {
  CAMERA_FINISH(FALSE);
  prune_waiters(camera);
  gboolean ok = velmora_op_finish_boolean(camera, result, velmora_camera_wait_stopped_async, error);
  if (ok && velmora_client_in_owner_thread(camera->client)) velmora_camera_refresh(camera, NULL);
  return ok;
}
