/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The synchronous variants of VelmoraCamera's motion: moves, stop, home, waiting for the
 * head to stop, and the re-read of its capabilities. */
#include "velmora-private.h"

/* Makes the camera's asynchronous motion calls block until they complete. Every _sync function
   checks its camera, gathers the arguments and lets SYNC_RUN drive a small start function on a
   private main context; the matching _finish then yields the outcome, and velmora_sync_fix_error
   adjusts the error last. Calls with several arguments carry them in a struct on the caller's
   stack, while those that need only the camera pass it directly as data. Nothing is kept between
   calls. */
typedef struct {
  VelmoraCamera *camera;
  VelmoraAxes axes;
  gdouble pan;
  gdouble tilt;
  gdouble zoom;
  gint speed;
} MoveToArgs; /* also the arguments of move_by */

/* callback and user_data belong to velmora_sync_run and must be passed on unchanged: the callback
   is how the run learns that the call has completed. */
static void start_move_to(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  MoveToArgs *a = data;
  velmora_camera_move_to_async(a->camera, a->axes, a->pan, a->tilt, a->zoom, a->speed, cancellable,
                               callback, user_data);
}

gboolean velmora_camera_move_to_sync(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                     gdouble tilt, gdouble zoom, gint speed, guint timeout_ms,
                                     GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  /* args may live on the stack because velmora_sync_run does not return before the call completes.
     The order must follow the struct: pan, tilt and zoom are all gdouble, so swapping two of them
     would compile without a warning. */
  MoveToArgs args = {camera, axes, pan, tilt, zoom, speed};
  /* The macro declares timed_out and result in this scope and reads the parameters timeout_ms and
     cancellable by name, so those names must stay and it can be used only once per scope. result
     is released automatically when the function returns. */
  SYNC_RUN(start_move_to, &args);
  gboolean ret = velmora_camera_move_to_finish(camera, result, error);
  /* Must follow _finish, which fills in the error this call may rewrite. With timeout_ms 500, a
     call still running after 500 ms is cancelled and timed_out becomes TRUE, so its CANCELLED
     error turns into TIMED_OUT; when the caller's own cancellable fires, timed_out stays FALSE and
     the error remains CANCELLED. */
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

static void start_move_by(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  MoveToArgs *a = data;
  velmora_camera_move_by_async(a->camera, a->axes, a->pan, a->tilt, a->zoom, a->speed, cancellable,
                               callback, user_data);
}

/* Takes the same arguments as move_to and shares its struct, so only the start and _finish
   functions tell the two apart. Both must name the same operation, since a result is meant for its
   matching _finish. */
gboolean velmora_camera_move_by_sync(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                     gdouble tilt, gdouble zoom, gint speed, guint timeout_ms,
                                     GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  MoveToArgs args = {camera, axes, pan, tilt, zoom, speed};
  SYNC_RUN(start_move_by, &args);
  gboolean ret = velmora_camera_move_by_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

/* duration_ms is part of the command and so travels in the struct; the timeout of the call does
   not. */
typedef struct {
  VelmoraCamera *camera;
  gdouble pan_velocity;
  gdouble tilt_velocity;
  gdouble zoom_velocity;
  guint duration_ms;
} MoveContinuousArgs;

static void start_move_continuous(gpointer data, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  MoveContinuousArgs *a = data;
  velmora_camera_move_continuous_async(a->camera, a->pan_velocity, a->tilt_velocity,
                                       a->zoom_velocity, a->duration_ms, cancellable, callback,
                                       user_data);
}

/* The two times are independent. With duration_ms 2000 and timeout_ms 500, the 2000 goes to the
   camera call as the length of the motion, and the 500 limits how long this function waits for
   that call to complete. Both are guint and adjacent, so callers must mind their order. */
gboolean velmora_camera_move_continuous_sync(VelmoraCamera *camera, gdouble pan_velocity,
                                             gdouble tilt_velocity, gdouble zoom_velocity,
                                             guint duration_ms, guint timeout_ms,
                                             GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  MoveContinuousArgs args = {camera, pan_velocity, tilt_velocity, zoom_velocity, duration_ms};
  SYNC_RUN(start_move_continuous, &args);
  gboolean ret = velmora_camera_move_continuous_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

static void start_stop(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                       gpointer user_data) {
  /* data is the camera itself, not a struct, so it is passed on without unpacking. */
  velmora_camera_stop_async(data, cancellable, callback, user_data);
}

gboolean velmora_camera_stop_sync(VelmoraCamera *camera, guint timeout_ms,
                                  GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  SYNC_RUN(start_stop, camera);
  gboolean ret = velmora_camera_stop_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
  gint speed;
} GoHomeArgs;

/* Reads the struct only while starting the call; the outcome reaches go_home_sync through the
   callback's result. */
static void start_go_home(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  GoHomeArgs *a = data;
  velmora_camera_go_home_async(a->camera, a->speed, cancellable, callback, user_data);
}

gboolean velmora_camera_go_home_sync(VelmoraCamera *camera, gint speed, guint timeout_ms,
                                     GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  GoHomeArgs args = {camera, speed};
  SYNC_RUN(start_go_home, &args);
  gboolean ret = velmora_camera_go_home_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

static void start_wait_stopped(gpointer data, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  velmora_camera_wait_stopped_async(data, cancellable, callback, user_data);
}

/* Here the timeout limits the wait for the head to come to rest. A timeout_ms of 0 selects the
   default timeout and does not mean waiting without end; when it passes, the function returns with
   a TIMED_OUT error. */
gboolean velmora_camera_wait_stopped_sync(VelmoraCamera *camera, guint timeout_ms,
                                          GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  SYNC_RUN(start_wait_stopped, camera);
  gboolean ret = velmora_camera_wait_stopped_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

static void start_refresh_capabilities(gpointer data, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  velmora_camera_refresh_capabilities_async(data, cancellable, callback, user_data);
}

/* Returns only whether the re-read succeeded; the capabilities themselves are not handed back
   here. */
gboolean velmora_camera_refresh_capabilities_sync(VelmoraCamera *camera, guint timeout_ms,
                                                  GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  SYNC_RUN(start_refresh_capabilities, camera);
  gboolean ret = velmora_camera_refresh_capabilities_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

/* Differs from MoveToArgs in carrying a pointer to VelmoraSpeeds and a set of flags in place of
   the single speed. */
typedef struct {
  VelmoraCamera *camera;
  VelmoraAxes axes;
  gdouble pan;
  gdouble tilt;
  gdouble zoom;
  /* Borrowed from the caller, not copied here, so it must stay valid until the _sync function
     returns. */
  const VelmoraSpeeds *speeds;
  VelmoraMoveFlags flags;
} MoveFullArgs; /* move_to_full and move_by_full */

static void start_move_to_full(gpointer data, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  MoveFullArgs *a = data;
  velmora_camera_move_to_full_async(a->camera, a->axes, a->pan, a->tilt, a->zoom, a->speeds,
                                    a->flags, cancellable, callback, user_data);
}

/* Follows the path of move_to_sync, with speeds and flags passed through unchecked to the _async
   call. */
gboolean velmora_camera_move_to_full_sync(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                          gdouble tilt, gdouble zoom, const VelmoraSpeeds *speeds,
                                          VelmoraMoveFlags flags, guint timeout_ms,
                                          GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  /* An error that is already set would be overwritten, so the call is refused before any motion
     starts: the function returns FALSE and leaves the old error as it was. Passing NULL for error
     is allowed. */
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  MoveFullArgs args = {camera, axes, pan, tilt, zoom, speeds, flags};
  SYNC_RUN(start_move_to_full, &args);
  gboolean ret = velmora_camera_move_to_full_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

static void start_move_by_full(gpointer data, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  MoveFullArgs *a = data;
  velmora_camera_move_by_full_async(a->camera, a->axes, a->pan, a->tilt, a->zoom, a->speeds,
                                    a->flags, cancellable, callback, user_data);
}

/* Fills the same struct as move_to_full_sync, so a field added to MoveFullArgs has to be set in
   both functions and forwarded by both start functions. */
gboolean velmora_camera_move_by_full_sync(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                          gdouble tilt, gdouble zoom, const VelmoraSpeeds *speeds,
                                          VelmoraMoveFlags flags, guint timeout_ms,
                                          GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  MoveFullArgs args = {camera, axes, pan, tilt, zoom, speeds, flags};
  SYNC_RUN(start_move_by_full, &args);
  gboolean ret = velmora_camera_move_by_full_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

/* Has no axes or positions, because going home takes no target from the caller; speeds is borrowed
   as in MoveFullArgs. */
typedef struct {
  VelmoraCamera *camera;
  const VelmoraSpeeds *speeds;
  VelmoraMoveFlags flags;
} GoHomeFullArgs;

static void start_go_home_full(gpointer data, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  GoHomeFullArgs *a = data;
  velmora_camera_go_home_full_async(a->camera, a->speeds, a->flags, cancellable, callback,
                                    user_data);
}

/* A FALSE from either check comes before SYNC_RUN, so no command has been started and error has
   not been touched. After that point a failure is reported through error by _finish. */
gboolean velmora_camera_go_home_full_sync(VelmoraCamera *camera, const VelmoraSpeeds *speeds,
                                          VelmoraMoveFlags flags, guint timeout_ms,
                                          GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  GoHomeFullArgs args = {camera, speeds, flags};
  SYNC_RUN(start_go_home_full, &args);
  gboolean ret = velmora_camera_go_home_full_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

/* Needed because the axes must travel with the camera; start_stop has only the camera and does
   without a struct. */
typedef struct {
  VelmoraCamera *camera;
  VelmoraAxes axes;
} StopAxesArgs;

static void start_stop_axes(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                            gpointer user_data) {
  StopAxesArgs *a = data;
  velmora_camera_stop_axes_async(a->camera, a->axes, cancellable, callback, user_data);
}

/* Only the axes named in axes are passed on for stopping, whereas velmora_camera_stop_sync takes
   no choice of axes. */
gboolean velmora_camera_stop_axes_sync(VelmoraCamera *camera, VelmoraAxes axes, guint timeout_ms,
                                       GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  StopAxesArgs args = {camera, axes};
  SYNC_RUN(start_stop_axes, &args);
  gboolean ret = velmora_camera_stop_axes_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}
