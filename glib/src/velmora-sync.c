/* The synchronous variants' engine: an _async call run on a private main context. */
#include "velmora-private.h"

typedef struct {
  GAsyncResult *result;
  gboolean timed_out;
  GCancellable *cancellable; /* ours: cancelled by the timeout */
} SyncState;

static void sync_on_done(GObject *source, GAsyncResult *result, gpointer data) {
  (void)source;
  SyncState *state = data;
  state->result = g_object_ref(result);
}

static gboolean sync_on_timeout(gpointer data) {
  SyncState *state = data;
  state->timed_out = TRUE;
  g_cancellable_cancel(state->cancellable);
  return G_SOURCE_REMOVE;
}

static void sync_forward_cancel(GCancellable *caller, gpointer data) {
  (void)caller;
  g_cancellable_cancel(G_CANCELLABLE(data));
}

GAsyncResult *velmora_sync_run(VelmoraStartFunc start, gpointer data, guint timeout_ms,
                               GCancellable *cancellable, gboolean *timed_out) {
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  SyncState state = {NULL, FALSE, g_cancellable_new()};
  gulong forward = 0;
  if (cancellable != NULL)
    forward = g_cancellable_connect(cancellable, G_CALLBACK(sync_forward_cancel),
                                    g_object_ref(state.cancellable), g_object_unref);
  GSource *timer = g_timeout_source_new(timeout_ms > 0 ? timeout_ms : VELMORA_DEFAULT_TIMEOUT_MS);
  g_source_set_callback(timer, sync_on_timeout, &state, NULL);
  g_source_attach(timer, context);

  start(data, state.cancellable, sync_on_done, &state);
  while (state.result == NULL) g_main_context_iteration(context, TRUE);

  g_source_destroy(timer);
  g_source_unref(timer);
  if (cancellable != NULL) g_cancellable_disconnect(cancellable, forward);
  g_object_unref(state.cancellable);
  /* Let the private context release what the finished task attached to it. */
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  velmora_op_release_pending();
  *timed_out = state.timed_out;
  return state.result;
}

void velmora_sync_fix_error(GError **error, gboolean timed_out) {
  if (!timed_out || error == NULL || *error == NULL) return;
  if (!g_error_matches(*error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED)) return;
  g_clear_error(error);
  g_set_error_literal(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_TIMED_OUT,
                      "The call did not complete within its timeout");
}

/* ---- The synchronous variants ---- */

#define SYNC_RUN(start, args)      \
  gboolean timed_out = FALSE;      \
  g_autoptr(GAsyncResult) result = \
      velmora_sync_run(start, args, timeout_ms, cancellable, &timed_out)

typedef struct {
  VelmoraCamera *camera;
  VelmoraAxes axes;
  gdouble pan;
  gdouble tilt;
  gdouble zoom;
  gint speed;
} MoveToArgs;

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
  MoveToArgs args = {camera, axes, pan, tilt, zoom, speed};
  SYNC_RUN(start_move_to, &args);
  gboolean ret = velmora_camera_move_to_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
  VelmoraAxes axes;
  gdouble pan;
  gdouble tilt;
  gdouble zoom;
  gint speed;
} MoveByArgs;

static void start_move_by(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  MoveByArgs *a = data;
  velmora_camera_move_by_async(a->camera, a->axes, a->pan, a->tilt, a->zoom, a->speed, cancellable,
                               callback, user_data);
}

gboolean velmora_camera_move_by_sync(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                     gdouble tilt, gdouble zoom, gint speed, guint timeout_ms,
                                     GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  MoveByArgs args = {camera, axes, pan, tilt, zoom, speed};
  SYNC_RUN(start_move_by, &args);
  gboolean ret = velmora_camera_move_by_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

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

typedef struct {
  VelmoraCamera *camera;
} StopArgs;

static void start_stop(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                       gpointer user_data) {
  StopArgs *a = data;
  velmora_camera_stop_async(a->camera, cancellable, callback, user_data);
}

gboolean velmora_camera_stop_sync(VelmoraCamera *camera, guint timeout_ms,
                                  GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  StopArgs args = {camera};
  SYNC_RUN(start_stop, &args);
  gboolean ret = velmora_camera_stop_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
  gint speed;
} GoHomeArgs;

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

typedef struct {
  VelmoraCamera *camera;
  gint number;
  const gchar *name;
  gint speed;
} GotoPresetArgs;

static void start_goto_preset(gpointer data, GCancellable *cancellable,
                              GAsyncReadyCallback callback, gpointer user_data) {
  GotoPresetArgs *a = data;
  velmora_camera_goto_preset_async(a->camera, a->number, a->name, a->speed, cancellable, callback,
                                   user_data);
}

gboolean velmora_camera_goto_preset_sync(VelmoraCamera *camera, gint number, const gchar *name,
                                         gint speed, guint timeout_ms, GCancellable *cancellable,
                                         GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  GotoPresetArgs args = {camera, number, name, speed};
  SYNC_RUN(start_goto_preset, &args);
  gboolean ret = velmora_camera_goto_preset_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
} WaitStoppedArgs;

static void start_wait_stopped(gpointer data, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  WaitStoppedArgs *a = data;
  velmora_camera_wait_stopped_async(a->camera, cancellable, callback, user_data);
}

gboolean velmora_camera_wait_stopped_sync(VelmoraCamera *camera, guint timeout_ms,
                                          GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  WaitStoppedArgs args = {camera};
  SYNC_RUN(start_wait_stopped, &args);
  gboolean ret = velmora_camera_wait_stopped_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
} ListPresetsArgs;

static void start_list_presets(gpointer data, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  ListPresetsArgs *a = data;
  velmora_camera_list_presets_async(a->camera, cancellable, callback, user_data);
}

GPtrArray *velmora_camera_list_presets_sync(VelmoraCamera *camera, guint timeout_ms,
                                            GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  ListPresetsArgs args = {camera};
  SYNC_RUN(start_list_presets, &args);
  GPtrArray *ret = velmora_camera_list_presets_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
  const gchar *name;
} CreatePresetArgs;

static void start_create_preset(gpointer data, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data) {
  CreatePresetArgs *a = data;
  velmora_camera_create_preset_async(a->camera, a->name, cancellable, callback, user_data);
}

VelmoraPreset *velmora_camera_create_preset_sync(VelmoraCamera *camera, const gchar *name,
                                                 guint timeout_ms, GCancellable *cancellable,
                                                 GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  CreatePresetArgs args = {camera, name};
  SYNC_RUN(start_create_preset, &args);
  VelmoraPreset *ret = velmora_camera_create_preset_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
  gint number;
  const gchar *name;
  gboolean store;
} SetPresetArgs;

static void start_set_preset(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                             gpointer user_data) {
  SetPresetArgs *a = data;
  velmora_camera_set_preset_async(a->camera, a->number, a->name, a->store, cancellable, callback,
                                  user_data);
}

gboolean velmora_camera_set_preset_sync(VelmoraCamera *camera, gint number, const gchar *name,
                                        gboolean store, guint timeout_ms, GCancellable *cancellable,
                                        GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  SetPresetArgs args = {camera, number, name, store};
  SYNC_RUN(start_set_preset, &args);
  gboolean ret = velmora_camera_set_preset_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
  gint number;
  const gchar *name;
} RemovePresetArgs;

static void start_remove_preset(gpointer data, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data) {
  RemovePresetArgs *a = data;
  velmora_camera_remove_preset_async(a->camera, a->number, a->name, cancellable, callback,
                                     user_data);
}

gboolean velmora_camera_remove_preset_sync(VelmoraCamera *camera, gint number, const gchar *name,
                                           guint timeout_ms, GCancellable *cancellable,
                                           GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  RemovePresetArgs args = {camera, number, name};
  SYNC_RUN(start_remove_preset, &args);
  gboolean ret = velmora_camera_remove_preset_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
} RefreshCapabilitiesArgs;

static void start_refresh_capabilities(gpointer data, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  RefreshCapabilitiesArgs *a = data;
  velmora_camera_refresh_capabilities_async(a->camera, cancellable, callback, user_data);
}

gboolean velmora_camera_refresh_capabilities_sync(VelmoraCamera *camera, guint timeout_ms,
                                                  GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  RefreshCapabilitiesArgs args = {camera};
  SYNC_RUN(start_refresh_capabilities, &args);
  gboolean ret = velmora_camera_refresh_capabilities_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
  const gint *values;
} MoveExtArgs;

static void start_move_ext(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                           gpointer user_data) {
  MoveExtArgs *a = data;
  velmora_camera_move_ext_async(a->camera, a->values, cancellable, callback, user_data);
}

GBytes *velmora_camera_move_ext_sync(VelmoraCamera *camera, const gint *values, guint timeout_ms,
                                     GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  MoveExtArgs args = {camera, values};
  SYNC_RUN(start_move_ext, &args);
  GBytes *ret = velmora_camera_move_ext_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
  const gchar *text;
} AuxiliaryArgs;

static void start_auxiliary(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                            gpointer user_data) {
  AuxiliaryArgs *a = data;
  velmora_camera_auxiliary_async(a->camera, a->text, cancellable, callback, user_data);
}

GBytes *velmora_camera_auxiliary_sync(VelmoraCamera *camera, const gchar *text, guint timeout_ms,
                                      GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  AuxiliaryArgs args = {camera, text};
  SYNC_RUN(start_auxiliary, &args);
  GBytes *ret = velmora_camera_auxiliary_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
  gint value;
} OsdMenuArgs;

static void start_osd_menu(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                           gpointer user_data) {
  OsdMenuArgs *a = data;
  velmora_camera_osd_menu_async(a->camera, a->value, cancellable, callback, user_data);
}

GBytes *velmora_camera_osd_menu_sync(VelmoraCamera *camera, gint value, guint timeout_ms,
                                     GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  OsdMenuArgs args = {camera, value};
  SYNC_RUN(start_osd_menu, &args);
  GBytes *ret = velmora_camera_osd_menu_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
  gint value1;
  gint value2;
  gint value3;
  gint value4;
} ImageArgs;

static void start_image(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                        gpointer user_data) {
  ImageArgs *a = data;
  velmora_camera_image_async(a->camera, a->value1, a->value2, a->value3, a->value4, cancellable,
                             callback, user_data);
}

GBytes *velmora_camera_image_sync(VelmoraCamera *camera, gint value1, gint value2, gint value3,
                                  gint value4, guint timeout_ms, GCancellable *cancellable,
                                  GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  ImageArgs args = {camera, value1, value2, value3, value4};
  SYNC_RUN(start_image, &args);
  GBytes *ret = velmora_camera_image_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraCamera *camera;
  gint value;
} QueueArgs;

static void start_queue(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                        gpointer user_data) {
  QueueArgs *a = data;
  velmora_camera_queue_async(a->camera, a->value, cancellable, callback, user_data);
}

gboolean velmora_camera_queue_sync(VelmoraCamera *camera, gint value, gint *reply1, gint *reply2,
                                   gint *reply3, guint timeout_ms, GCancellable *cancellable,
                                   GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  QueueArgs args = {camera, value};
  SYNC_RUN(start_queue, &args);
  gboolean ret = velmora_camera_queue_finish(camera, result, reply1, reply2, reply3, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

typedef struct {
  VelmoraClient *client;
  const gchar *name;
  gboolean flag;
  gint value1, value2, value3;
  gint index;
} GroupSyncArgs;

static void start_add_user_group(gpointer data, GCancellable *cancellable,
                                 GAsyncReadyCallback callback, gpointer user_data) {
  GroupSyncArgs *a = data;
  velmora_client_add_user_group_async(a->client, a->name, a->flag, a->value1, a->value2, a->value3,
                                      cancellable, callback, user_data);
}

gint velmora_client_add_user_group_sync(VelmoraClient *client, const gchar *name, gboolean flag,
                                        gint value1, gint value2, gint value3, guint timeout_ms,
                                        GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CLIENT(client), -1);
  GroupSyncArgs args = {client, name, flag, value1, value2, value3, 0};
  SYNC_RUN(start_add_user_group, &args);
  gint ret = velmora_client_add_user_group_finish(client, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

static void start_remove_user_group(gpointer data, GCancellable *cancellable,
                                    GAsyncReadyCallback callback, gpointer user_data) {
  GroupSyncArgs *a = data;
  velmora_client_remove_user_group_async(a->client, a->index, cancellable, callback, user_data);
}

gboolean velmora_client_remove_user_group_sync(VelmoraClient *client, gint index, guint timeout_ms,
                                               GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CLIENT(client), FALSE);
  GroupSyncArgs args = {client, NULL, FALSE, 0, 0, 0, index};
  SYNC_RUN(start_remove_user_group, &args);
  gboolean ret = velmora_client_remove_user_group_finish(client, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}
