/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The synchronous variants of VelmoraCamera's preset operations. */
#include "velmora-private.h"

/* Gives the camera's preset operations blocking forms. Each one stores its arguments in a struct
   on the stack, or passes the bare camera when there are no others, and runs the _async call
   through SYNC_RUN until it completes. The _finish function then produces the return value: a
   success flag, an array of presets or a single preset. Strings and speeds are borrowed for the
   length of the call, so the caller must keep them unchanged until it returns. */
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

/* number and name are both handed on as given; nothing here checks them or chooses between them.
   speed concerns the move, while timeout_ms limits only the wait. */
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

/* Listing needs no arguments besides the camera, so data is the camera pointer. */
static void start_list_presets(gpointer data, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  velmora_camera_list_presets_async(data, cancellable, callback, user_data);
}

/* A camera of the wrong type gives NULL with no error set, so a caller that reads error->message
   after a NULL must first check that error is not NULL. */
GPtrArray *velmora_camera_list_presets_sync(VelmoraCamera *camera, guint timeout_ms,
                                            GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  SYNC_RUN(start_list_presets, camera);
  GPtrArray *ret = velmora_camera_list_presets_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

/* Carries no number, unlike the other preset structs, as the caller does not choose one when
   creating. */
typedef struct {
  VelmoraCamera *camera;
  const gchar *name;
} CreatePresetArgs;

static void start_create_preset(gpointer data, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data) {
  CreatePresetArgs *a = data;
  velmora_camera_create_preset_async(a->camera, a->name, cancellable, callback, user_data);
}

/* The outcome is a VelmoraPreset and not a flag, so the caller can read the number from it with
   velmora_preset_get_number, where 0 means not known. */
VelmoraPreset *velmora_camera_create_preset_sync(VelmoraCamera *camera, const gchar *name,
                                                 guint timeout_ms, GCancellable *cancellable,
                                                 GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  CreatePresetArgs args = {camera, name};
  SYNC_RUN(start_create_preset, &args);
  VelmoraPreset *ret = velmora_camera_create_preset_finish(camera, result, error);
  /* ret is already taken from the result, so this changes only the error and not the return value. */
  velmora_sync_fix_error(error, timed_out);
  return ret;
}

/* store sits last, after name, and the positional initialiser in set_preset_sync relies on that
   order. */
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

/* store is passed on as given, and the return value tells only whether the call succeeded; no
   VelmoraPreset comes back, unlike with create_preset_sync. */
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

/* Forwards number and name together, as start_goto_preset does, but without a speed since nothing
   moves. */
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

/* Replaces the single speed of GotoPresetArgs with a borrowed VelmoraSpeeds pointer and adds the
   flags. */
typedef struct {
  VelmoraCamera *camera;
  gint number;
  const gchar *name;
  const VelmoraSpeeds *speeds;
  VelmoraMoveFlags flags;
} GotoPresetFullArgs;

static void start_goto_preset_full(gpointer data, GCancellable *cancellable,
                                   GAsyncReadyCallback callback, gpointer user_data) {
  GotoPresetFullArgs *a = data;
  velmora_camera_goto_preset_full_async(a->camera, a->number, a->name, a->speeds, a->flags,
                                        cancellable, callback, user_data);
}

gboolean velmora_camera_goto_preset_full_sync(VelmoraCamera *camera, gint number, const gchar *name,
                                              const VelmoraSpeeds *speeds, VelmoraMoveFlags flags,
                                              guint timeout_ms, GCancellable *cancellable,
                                              GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  /* Stops before the camera is sent anywhere if error already holds an error, because a second one
     could not be stored over it. */
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  GotoPresetFullArgs args = {camera, number, name, speeds, flags};
  SYNC_RUN(start_goto_preset_full, &args);
  gboolean ret = velmora_camera_goto_preset_full_finish(camera, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}
