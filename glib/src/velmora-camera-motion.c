/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's motion: absolute, relative and continuous moves, stops, home, and the
 * re-read of the driver capabilities that decide which of them the head takes. */
#include <math.h>

#include "velmora-camera-private.h"

/* Each public call becomes a VelmoraOp whose data starts with a CamOp. Its arguments are checked
   in the caller's thread, and then the op goes to the camera's lane, where a *_work function makes
   the blocking library call. Stops take a separate path, so they need not queue behind the motion
   they are meant to end. The two paths meet in camera state: timed_continuous and arrivals under
   camera->lock, and the atomic continuous_active flag. After a command is accepted, its work
   function looks for a stop that came meanwhile, and only then posts the camera update and reports
   success. */
static gboolean send_values(const CamOp *a, const VelmoraMoveValues *v, GError **error,
                            const gchar *what) {
  GError *abi_error = NULL;
  if (velmora_move_ptz_orvex(TRUE, a->camera->channel, a->tag, a->caller_number, v->pan,
                             v->pan_mode, v->tilt, v->tilt_mode, v->zoom, v->zoom_mode, v->speed,
                             NULL, NULL, &abi_error))
    return TRUE;
  velmora_error_from_abi(error, abi_error, what);
  return FALSE;
}

/* Marks the op as sent only after the library accepted the command, so a failed send leaves sent
   at 0. Stops go through send_values() directly and leave this mark alone. */
static gboolean send_move(CamOp *a, const VelmoraMoveValues *v, GError **error) {
  if (!send_values(a, v, error, "The move")) return FALSE;
  g_atomic_int_set(&a->sent, 1);
  return TRUE;
}

/* Takes a const CamOp because it changes nothing in the op: the caller's own tag and number go out
   with the stop, and completing the op is left to the caller. */
gboolean velmora_camera_send_stop(const CamOp *a, VelmoraAxes axes, GError **error) {
  VelmoraMoveValues v;
  velmora_motion_stop_axes(&v, axes);
  return send_values(a, &v, error, "The stop");
}

static GError *cancelled_error(const gchar *message) {
  return g_error_new_literal(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED, message);
}

/* TRUE means op has already been completed here, with the stop's error or as cancelled, and the
   work function must return at once. Carrying on would post an update and report success for a
   move that was just stopped. Call it after each accepted command, because a stop can arrive
   between two of them. */
gboolean velmora_camera_follow_up(VelmoraOp *op) {
  /* A stop sent while this command was on its way may have reached the Coordinator first;
   * stopping again leaves the head still, as the stop's caller was told. */
  if (!velmora_lane_stopped_since(op)) return FALSE;
  GError *error = NULL;
  /* All axes are stopped, whatever axes this op moved or the earlier stop named. */
  if (!velmora_camera_send_stop(op->data, VELMORA_AXES_ALL, &error)) {
    velmora_op_return_error(op, error);
    return TRUE;
  }
  velmora_op_return_error(
      op, cancelled_error("A stop came while this move was on its way; the head was stopped"));
  return TRUE;
}

/* A newer motion command replaces a timed continuous move, and the replaced call completes with
   TRUE, not with an error. Work functions call this after the capability check, so a refused
   command leaves the running move and its caller alone. */
void velmora_camera_end_timed_continuous(VelmoraCamera *camera) {
  velmora_mutex_lock(&camera->lock);
  /* Stealing under the lock gives the reference to exactly one thread, even if the timer, a cancel
     and a new command come together. The op is completed after unlocking, so completion never runs
     with camera->lock held. */
  g_autoptr(VelmoraOp) op = g_steal_pointer(&camera->timed_continuous);
  velmora_mutex_unlock(&camera->lock);
  if (op != NULL) velmora_op_return_boolean(op, TRUE);
}

/* Takes op out of timed_continuous when it is there. */
static void forget_timed_continuous(VelmoraCamera *camera, VelmoraOp *op) {
  velmora_mutex_lock(&camera->lock);
  /* The comparison matters: by the time a timer or a cancel gets here, a newer continuous move may
     sit in the field, and its reference must stay. */
  VelmoraOp *held =
      camera->timed_continuous == op ? g_steal_pointer(&camera->timed_continuous) : NULL;
  velmora_mutex_unlock(&camera->lock);
  /* Released outside the lock, since dropping the last reference runs the op's cleanup, which also
     releases its camera. */
  if (held != NULL) velmora_op_unref(held);
}

/* Stop path: raises the lane's stop generation (a motion on its way is then followed by a
 * stop) and stops the head. */
static gboolean stop_now(CamOp *a, GError **error) {
  /* The lane is interrupted before the stop goes out. In the other order, a motion accepted
     between the two steps would not know of the stop and would keep the head moving. */
  VelmoraOp *current = velmora_lane_interrupt(&a->camera->lane);
  if (current != NULL) velmora_op_unref(current);
  g_atomic_int_set(&a->camera->continuous_active, 0);
  return velmora_camera_send_stop(a, VELMORA_AXES_ALL, error);
}

/* Stop path: the duration of a continuous move ran out. */
static void duration_stop_work(VelmoraOp *op) {
  CamOp *a = op->data;
  /* Runs before the done check, so the camera's reference is dropped even when another path
     already completed the op. */
  forget_timed_continuous(a->camera, op);
  /* Ended another way (a newer command, a stop, a cancel): that one saw to the head. */
  if (velmora_op_is_done(op)) return;
  GError *error = NULL;
  /* Running for the full duration is the normal end of the move, so a stop that is accepted
     completes the call with TRUE. A stop that fails gives its error to the caller of the
     continuous move. */
  if (!stop_now(a, &error))
    velmora_op_return_error(op, error);
  else
    velmora_op_return_boolean(op, TRUE);
}

/* Fires once on the library context. The stop is a blocking call, so it is passed to
   velmora_op_run_now() instead of being made in this callback, and the source removes itself. */
static gboolean on_continuous_elapsed(gpointer data) {
  velmora_op_run_now(data, duration_stop_work);
  return G_SOURCE_REMOVE;
}

/* Stop path: a motion call cancelled (or timed out) after it left its lane. */
static void cancel_stop_work(VelmoraOp *op) {
  CamOp *a = op->data;
  /* As when the duration runs out, the camera's reference goes first, whether or not op is done.
     For an op that was not a timed move this does nothing. */
  forget_timed_continuous(a->camera, op);
  /* Its result came first: the caller has it, and the head does what it was told. */
  if (velmora_op_is_done(op)) return;
  GError *error = NULL;
  /* Even a successful stop ends the op with an error, because the move did not run as asked. If
     the stop fails, the caller gets that failure instead of a message saying that the head was
     stopped. */
  if (!stop_now(a, &error))
    velmora_op_return_error(op, error);
  else
    velmora_op_return_error(op, cancelled_error("Cancelled; the head was stopped"));
}

void velmora_camera_motion_on_cancel(VelmoraOp *op) {
  CamOp *a = op->data;
  /* A successful withdrawal proves that the work never started, so no stop is needed and the
     message can promise that nothing moved. Otherwise the command may already be with the
     Coordinator, and only a stop settles it. */
  if (velmora_lane_withdraw(&a->camera->lane, op)) {
    velmora_op_return_error(op, cancelled_error("Cancelled before it was sent; nothing moved"));
    return;
  }
  /* On its way, or accepted: stop the head, and report once the stop was answered; a move
   * that waits for its arrival is not completed by the stillness the stop brings. */
  velmora_camera_forget_waiter(a->camera, op);
  velmora_op_run_now(op, cancel_stop_work);
}

/* ---- The kinds' work, in the lane: the C library's blocking calls ---- */

static void position_work(VelmoraOp *op) {
  /* The cast works because base is the first member of PositionOp, so the same pointer serves as a
     CamOp. */
  PositionOp *a = op->data;
  VelmoraCamera *camera = a->base.camera;
  GError *error = NULL;
  if (!velmora_camera_check_caps(&a->base, &error)) {
    velmora_op_return_error(op, error);
    return;
  }
  /* Comes after the capability check and before the first send: from here on this move takes over
     the head, and the older timed move must not stop it when its duration ends. */
  velmora_camera_end_timed_continuous(camera);
  VelmoraMoveValues v[3];
  /* move_to and move_by share this function; only the kind tells the helper whether target holds
     positions or amounts. The array has room for three commands, enough for a separate speed on
     each axis. */
  guint n = velmora_motion_position(v, a->axes, a->base.kind == KIND_MOVE_BY, a->target[0],
                                    a->target[1], a->target[2], &a->speeds);
  /* One command per distinct speed; a stop between them is followed up at once. */
  for (guint i = 0; i < n; i++) {
    if (!send_move(&a->base, &v[i], &error)) {
      velmora_op_return_error(op, error);
      return;
    }
    if (velmora_camera_follow_up(op)) return;
  }
  /* Only a move of all three axes surely replaces a running continuous move. After a pan-only
     move, a continuous zoom may still be going, so the flag is left as it was. */
  if (a->axes == VELMORA_AXES_ALL) g_atomic_int_set(&camera->continuous_active, 0);
  /* Posted before op can complete, because velmora_camera_finish_apply() collects the update when
     the caller finishes the call. An update posted later could be missed, and the camera would go
     on showing the preset it has left. */
  velmora_camera_post_update(&a->base, 0, NULL);
  velmora_camera_motion_accepted(op, a->flags);
}

static void continuous_work(VelmoraOp *op) {
  ContinuousOp *a = op->data;
  VelmoraCamera *camera = a->base.camera;
  GError *error = NULL;
  /* The axes checked are those with a velocity other than 0, so a camera without zoom still
     accepts a continuous pan and tilt. */
  if (!velmora_camera_check_caps(&a->base, &error)) {
    velmora_op_return_error(op, error);
    return;
  }
  velmora_camera_end_timed_continuous(camera);
  VelmoraMoveValues v;
  velmora_motion_continuous(&v, a->velocity[0], a->velocity[1], a->velocity[2], a->duration_ms);
  if (!send_move(&a->base, &v, &error)) {
    velmora_op_return_error(op, error);
    return;
  }
  if (velmora_camera_follow_up(op)) return;
  /* A command with three zero velocities is accepted but leaves nothing running. For example, (0,
     0, 0.3) sets the flag to 1 and (0, 0, 0) sets it to 0. */
  g_atomic_int_set(&camera->continuous_active,
                   a->velocity[0] != 0 || a->velocity[1] != 0 || a->velocity[2] != 0);
  velmora_camera_post_update(&a->base, 0, NULL);
  /* A duration of 0 sets no end: the call completes as soon as the command is accepted, and the
     head goes on until a later command or stop. With any other duration, op stays open until the
     move ends. */
  if (a->duration_ms == 0) {
    velmora_op_return_boolean(op, TRUE);
    return;
  }
  /* The Coordinator stops the head when the duration runs out; the library's own timer, on
   * a context it always runs, is the second line. */
  velmora_mutex_lock(&camera->lock);
  VelmoraOp *old = camera->timed_continuous;
  /* The field holds its own reference, which is given up by whoever empties it: the timer, a
     cancel, a newer motion command or a stop of every axis. */
  camera->timed_continuous = velmora_op_ref(op);
  velmora_mutex_unlock(&camera->lock);
  if (old != NULL) velmora_op_unref(old);
  /* Started last, once op is in timed_continuous. If the timer could fire earlier,
     forget_timed_continuous() would find nothing, and the finished op would then be stored and
     kept. */
  velmora_op_add_timer(op, velmora_library_context(), a->duration_ms, on_continuous_elapsed);
}

static void home_work(VelmoraOp *op) {
  HomeOp *a = op->data;
  VelmoraCamera *camera = a->base.camera;
  GError *error = NULL;
  GError *abi_error = NULL;
  if (!velmora_camera_check_caps(&a->base, &error)) {
    velmora_op_return_error(op, error);
    return;
  }
  /* Same order as in the other motion work: a failed capability check leaves a timed move running,
     and a command about to be sent ends it. */
  velmora_camera_end_timed_continuous(camera);
  if (!velmora_goto_home(TRUE, camera->channel, a->base.tag, a->base.caller_number, a->speed, NULL,
                         NULL, &abi_error)) {
    velmora_error_from_abi(&error, abi_error, "Going home");
    velmora_op_return_error(op, error);
    return;
  }
  /* Going home uses its own library call and not send_move(), so it has to set the mark itself. */
  g_atomic_int_set(&a->base.sent, 1);
  if (velmora_camera_follow_up(op)) return;
  /* Unlike position_work(), this needs no test of the axes, since going home has no axis choice. */
  g_atomic_int_set(&camera->continuous_active, 0);
  velmora_camera_post_update(&a->base, 0, NULL);
  velmora_camera_motion_accepted(op, a->flags);
}

static void capabilities_work(VelmoraOp *op) {
  CamOp *a = op->data;
  GError *error = NULL;
  /* This call does the whole job: the kind's reread_caps forces a new read, and with no refusal
     text in its row nothing is ever refused. The only error here is a failed read. */
  if (!velmora_camera_check_caps(a, &error)) {
    velmora_op_return_error(op, error);
    return;
  }
  /* Makes _finish run apply_capabilities(), which reads the limits again. Changed capability bits
     travel separately, in caps_changed. */
  velmora_camera_post_update(a, 0, NULL);
  velmora_op_return_boolean(op, TRUE);
}

/* Stop path (or the caller's thread): the stop, sent whether or not its caller still waits
 * for the answer. */
static void stop_work(VelmoraOp *op) {
  StopOp *a = op->data;
  GError *error = NULL;
  /* There is no done check here, unlike in the other stop functions: a cancelled caller already
     has its answer, and the head must still be stopped. */
  if (!velmora_camera_send_stop(&a->base, a->axes, &error))
    velmora_op_return_error(op, error);
  else
    velmora_op_return_boolean(op, TRUE);
}

/* Only completes the op. It does not withdraw stop_work(), so cancelling a stop gives up the wait
   for the answer and not the stop itself. */
static void stop_on_cancel(VelmoraOp *op) {
  velmora_op_return_error(op, cancelled_error("Cancelled; the stop is sent all the same"));
}

/* ---- The kinds' rows ---- */

static VelmoraAxes position_axes(const CamOp *op) { return ((const PositionOp *)op)->axes; }

/* Names just the axes that really move, so that the driver needs no capability for the others. A
   velocity of (0.5, 0, 0) gives VELMORA_AXES_PAN, and (0, 0, 0) gives no axis, which any driver
   passes. */
static VelmoraAxes continuous_axes(const CamOp *op) {
  const ContinuousOp *a = (const ContinuousOp *)op;
  return (a->velocity[0] != 0 ? VELMORA_AXES_PAN : 0) |
         (a->velocity[1] != 0 ? VELMORA_AXES_TILT : 0) |
         (a->velocity[2] != 0 ? VELMORA_AXES_ZOOM : 0);
}

/* Called through the kind's row from apply_update(), so it runs where the client dispatches
   updates and not in the lane. The signature is shared with the preset kinds, hence the unused
   number and name. */
static void apply_capabilities(VelmoraCamera *camera, gint number, const gchar *name) {
  (void)number, (void)name;
  velmora_camera_reread_limits(camera);
}

/* cam_op_new() allocates size bytes, so size must name the same struct that the work function
   casts op->data to. A smaller one would let the entry point write past the allocation. The driver
   must have the absolute capability as well as one for each axis moved. */
const CamOpKind velmora_kind_move_to = {
    .name = "move_to",
    .size = sizeof(PositionOp),
    .move_caps = VELMORA_MOVE_CAPABILITIES_ABSOLUTE,
    .moved_axes = position_axes,
    .refusal = "move these axes to absolute positions",
    .apply = velmora_camera_apply_left_preset,
};
const CamOpKind velmora_kind_move_by = {
    .name = "move_by",
    .size = sizeof(PositionOp),
    .move_caps = VELMORA_MOVE_CAPABILITIES_RELATIVE,
    .moved_axes = position_axes,
    .refusal = "move these axes by relative amounts",
    .apply = velmora_camera_apply_left_preset,
};
/* Sets no move_caps, so neither absolute nor relative support is asked for: the capabilities of
   the moving axes are enough. */
const CamOpKind velmora_kind_continuous = {
    .name = "move_continuous",
    .size = sizeof(ContinuousOp),
    .moved_axes = continuous_axes,
    .refusal = "move these axes",
    .apply = velmora_camera_apply_left_preset,
};
/* Has no refusal and no apply: a stop is sent without looking at the capabilities, and it does not
   change the current preset. */
const CamOpKind velmora_kind_stop = {
    .name = "stop",
    .size = sizeof(StopOp),
};
/* Without a refusal text the capabilities are still read on first use, but they never rule out
   going home. */
const CamOpKind velmora_kind_home = {
    .name = "go_home",
    .size = sizeof(HomeOp),
    .apply = velmora_camera_apply_left_preset,
};
const CamOpKind velmora_kind_capabilities = {
    .name = "refresh_capabilities",
    .size = sizeof(PlainOp),
    .reread_caps = TRUE,
    .apply = apply_capabilities,
};

/* ---- Entry points ---- */

/* Queues a motion command: a stop supersedes it while it waits, and a cancel after it left
 * the lane stops the head. */
static void submit_motion(VelmoraOp *op, VelmoraOpFunc work) {
  /* Both fields are set before the op is handed over, because from then on the work may start and
     a stop or a cancel may look at them. */
  op->is_motion = TRUE;
  op->on_cancel = velmora_camera_motion_on_cancel;
  velmora_camera_submit(op, work);
}

/* Fills the caller's struct and returns it, so the call fits into an argument list. A struct on
   the stack is enough, since submit_position() copies it and submit_home() reduces it to one
   number before returning. */
static const VelmoraSpeeds *one_speed(VelmoraSpeeds *speeds, gint speed) {
  speeds->pan = speeds->tilt = speeds->zoom = speed;
  return speeds;
}

/* The checks of move_to and move_by, then the submission. */
static void submit_position(VelmoraOp *op, VelmoraAxes axes, gdouble pan, gdouble tilt,
                            gdouble zoom, const VelmoraSpeeds *speeds, VelmoraMoveFlags flags) {
  PositionOp *a = op->data;
  /* Dropping unknown bits here lets the later comparisons with VELMORA_AXES_NONE and
     VELMORA_AXES_ALL be exact. */
  a->axes = axes & VELMORA_AXES_ALL;
  a->target[0] = pan, a->target[1] = tilt, a->target[2] = zoom;
  /* With NULL speeds the zeros from the allocation stay, and 0 means full speed on every axis. */
  if (speeds != NULL) a->speeds = *speeds;
  a->flags = flags;
  /* A failing check has already completed op, so returning is all that is left to do. All three
     targets must be finite, even for axes that are not chosen. */
  if (!velmora_camera_check_finite(op, a->target) || !velmora_camera_check_speeds(op, speeds))
    return;
  if (a->axes == VELMORA_AXES_NONE) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE, "No axis to move");
    return;
  }
  /* For move_to, zoom is a ratio and is checked only if the zoom axis is chosen, so a pan-only
     move may pass 0. With zoom chosen, 0 is refused and 10000 is accepted. */
  if (a->base.kind == KIND_MOVE_TO && (a->axes & VELMORA_AXES_ZOOM) &&
      (zoom <= 0 || zoom > 10000)) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                              "The zoom ratio %g is outside (0, 10000]", zoom);
    return;
  }
  /* A relative zoom step may be negative, hence fabs(): -10000 passes and -10001 is refused. */
  if (a->base.kind == KIND_MOVE_BY && fabs(zoom) > 10000) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                              "The zoom step %g is too large", zoom);
    return;
  }
  submit_motion(op, position_work);
}

void velmora_camera_move_to_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                  gdouble tilt, gdouble zoom, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_MOVE_TO, PositionOp, velmora_camera_move_to_async);
  VelmoraSpeeds speeds;
  submit_position(op, axes, pan, tilt, zoom, one_speed(&speeds, speed), VELMORA_MOVE_FLAGS_NONE);
}

/* Each finish function must name the async function whose op it ends, the same one that was given
   to CAMERA_OP. A new entry point needs its own matching pair. */
gboolean velmora_camera_move_to_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_to_async, error);
}

/* Takes a speed for each axis, and distinct speeds are sent as separate commands. NULL speeds mean
   full speed. */
void velmora_camera_move_to_full_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                       gdouble tilt, gdouble zoom, const VelmoraSpeeds *speeds,
                                       VelmoraMoveFlags flags, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_MOVE_TO, PositionOp, velmora_camera_move_to_full_async);
  submit_position(op, axes, pan, tilt, zoom, speeds, flags);
}

gboolean velmora_camera_move_to_full_finish(VelmoraCamera *camera, GAsyncResult *result,
                                            GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_to_full_async, error);
}

/* The values are amounts to add and may be negative, and 0 is a valid zoom step here, unlike in
   move_to. */
void velmora_camera_move_by_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                  gdouble tilt, gdouble zoom, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_MOVE_BY, PositionOp, velmora_camera_move_by_async);
  VelmoraSpeeds speeds;
  submit_position(op, axes, pan, tilt, zoom, one_speed(&speeds, speed), VELMORA_MOVE_FLAGS_NONE);
}

gboolean velmora_camera_move_by_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_by_async, error);
}

void velmora_camera_move_by_full_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                       gdouble tilt, gdouble zoom, const VelmoraSpeeds *speeds,
                                       VelmoraMoveFlags flags, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_MOVE_BY, PositionOp, velmora_camera_move_by_full_async);
  submit_position(op, axes, pan, tilt, zoom, speeds, flags);
}

gboolean velmora_camera_move_by_full_finish(VelmoraCamera *camera, GAsyncResult *result,
                                            GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_by_full_async, error);
}

void velmora_camera_move_continuous_async(VelmoraCamera *camera, gdouble pan_velocity,
                                          gdouble tilt_velocity, gdouble zoom_velocity,
                                          guint duration_ms, GCancellable *cancellable,
                                          GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_CONTINUOUS, ContinuousOp, velmora_camera_move_continuous_async);
  a->velocity[0] = pan_velocity, a->velocity[1] = tilt_velocity, a->velocity[2] = zoom_velocity;
  a->duration_ms = duration_ms;
  /* Must come before the range check: a NaN compares false with both limits and would pass the
     loop below. */
  if (!velmora_camera_check_finite(op, a->velocity)) return;
  for (int i = 0; i < 3; i++) {
    if (a->velocity[i] < -1.0 || a->velocity[i] > 1.0) {
      velmora_camera_fail_early(
          op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
          "A velocity must be -1.0..1.0 (a fraction of the axis speed), not %g", a->velocity[i]);
      return;
    }
  }
  /* The limit itself is allowed. 0 passes too and asks for a move without a set end. */
  if (duration_ms > VELMORA_MOTION_MAX_BOUND_MS) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                              "The duration %u ms is longer than %u ms", duration_ms,
                              VELMORA_MOTION_MAX_BOUND_MS);
    return;
  }
  /* Cancelled at any point after it was sent, the head is stopped before the call
   * completes. */
  submit_motion(op, continuous_work);
}

gboolean velmora_camera_move_continuous_finish(VelmoraCamera *camera, GAsyncResult *result,
                                               GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_continuous_async, error);
}

/* The stop of axes: on its own path, superseding the camera's waiting motion. */
static void start_stop(VelmoraOp *op, VelmoraAxes axes) {
  StopOp *a = op->data;
  VelmoraCamera *self = a->base.camera;
  a->axes = axes & VELMORA_AXES_ALL;
  if (a->axes == VELMORA_AXES_NONE) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE, "No axis to stop");
    return;
  }
  op->on_cancel = stop_on_cancel;
  /* Cancelled already: the answer is not waited for (its source would race the stop). */
  if (g_cancellable_is_cancelled(g_task_get_cancellable(op->task))) stop_on_cancel(op);
  /* The stop supersedes the camera's motion that has not left its lane yet (a move of other
   * axes too: it was asked for before the stop), ends the moves that wait for their
   * arrival, and a stop of every axis ends the timed continuous move. */
  g_autoptr(GPtrArray) superseded = velmora_lane_stop(&self->lane);
  /* The array came from the lane, so these moves can no longer be sent, and the message can say
     that nothing was. */
  for (guint i = 0; i < superseded->len; i++)
    velmora_op_return_error(superseded->pdata[i],
                            cancelled_error("A stop superseded this move; nothing was sent"));
  velmora_mutex_lock(&self->lock);
  /* Taken and replaced in one locked step, so other threads never find arrivals missing. The ops
     are completed after unlocking. */
  g_autoptr(GPtrArray) arrivals = g_steal_pointer(&self->arrivals);
  self->arrivals = g_ptr_array_new_with_free_func((GDestroyNotify)velmora_op_unref);
  g_autoptr(VelmoraOp) timed =
      a->axes == VELMORA_AXES_ALL ? g_steal_pointer(&self->timed_continuous) : NULL;
  velmora_mutex_unlock(&self->lock);
  for (guint i = 0; i < arrivals->len; i++)
    velmora_op_return_error(arrivals->pdata[i],
                            cancelled_error("A stop ended this move before it arrived"));
  /* Here the timed move ends with an error, whereas a newer motion command ends it with TRUE in
     velmora_camera_end_timed_continuous(). */
  if (timed != NULL)
    velmora_op_return_error(
        timed, cancelled_error("A stop ended this continuous move; the head was stopped"));
  /* A stop of some axes may leave another one in continuous motion, so the flag then stays as it
     is. */
  if (a->axes == VELMORA_AXES_ALL) g_atomic_int_set(&self->continuous_active, 0);
  /* Its own path: it waits for no call in flight, of this camera or any other. */
  if (a->base.sync_here) {
    /* When the op was created where a synchronous call may run, the stop is sent in this thread
       and is answered before start_stop() returns. */
    velmora_abi_call_begin();
    stop_work(op);
    velmora_abi_call_end();
  } else {
    velmora_op_run_now(op, stop_work);
  }
}

void velmora_camera_stop_async(VelmoraCamera *camera, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_STOP, StopOp, velmora_camera_stop_async);
  start_stop(op, VELMORA_AXES_ALL);
}

gboolean velmora_camera_stop_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_stop_async, error);
}

/* Stopping only some axes still drops all waiting motion and every wait for arrival, but it leaves
   a timed continuous move and its timer in place. */
void velmora_camera_stop_axes_async(VelmoraCamera *camera, VelmoraAxes axes,
                                    GCancellable *cancellable, GAsyncReadyCallback callback,
                                    gpointer user_data) {
  CAMERA_OP(KIND_STOP, StopOp, velmora_camera_stop_axes_async);
  start_stop(op, axes);
}

gboolean velmora_camera_stop_axes_finish(VelmoraCamera *camera, GAsyncResult *result,
                                         GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_stop_axes_async, error);
}

static void submit_home(VelmoraOp *op, const VelmoraSpeeds *speeds, VelmoraMoveFlags flags) {
  HomeOp *a = op->data;
  a->flags = flags;
  /* Going home takes a single speed, so unequal axis speeds complete op with an error here and
     nothing is queued. */
  if (!velmora_camera_goto_speed(op, speeds, &a->speed)) return;
  submit_motion(op, home_work);
}

void velmora_camera_go_home_async(VelmoraCamera *camera, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_HOME, HomeOp, velmora_camera_go_home_async);
  VelmoraSpeeds speeds;
  /* One speed copied to three axes always passes the equality test in velmora_camera_goto_speed(),
     so only its range can be refused. */
  submit_home(op, one_speed(&speeds, speed), VELMORA_MOVE_FLAGS_NONE);
}

gboolean velmora_camera_go_home_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_go_home_async, error);
}

void velmora_camera_go_home_full_async(VelmoraCamera *camera, const VelmoraSpeeds *speeds,
                                       VelmoraMoveFlags flags, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_HOME, HomeOp, velmora_camera_go_home_full_async);
  submit_home(op, speeds, flags);
}

gboolean velmora_camera_go_home_full_finish(VelmoraCamera *camera, GAsyncResult *result,
                                            GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_go_home_full_async, error);
}

void velmora_camera_refresh_capabilities_async(VelmoraCamera *camera, GCancellable *cancellable,
                                               GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_CAPABILITIES, PlainOp, velmora_camera_refresh_capabilities_async);
  /* Submitted directly and not through submit_motion(): a re-read moves nothing, so it is not
     marked as motion and gets no cancel handler that would stop the head. */
  velmora_camera_submit(op, capabilities_work);
}

gboolean velmora_camera_refresh_capabilities_finish(VelmoraCamera *camera, GAsyncResult *result,
                                                    GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_refresh_capabilities_async,
                                   error);
}
