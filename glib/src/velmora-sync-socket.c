/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The synchronous variants of VelmoraCamera's socket commands. */
#include "velmora-private.h"

/* Turns the camera's asynchronous socket commands into blocking calls. Each _sync function packs
   its arguments into a struct on its own stack, and SYNC_RUN hands that to a start function, which
   unpacks it into the matching _async call. Once a result is in, the matching _finish call
   extracts the reply or error. The groups share no state and differ only in arguments and reply
   type. */
typedef struct {
  VelmoraCamera *camera;
  const gint *values;
} MoveExtArgs;

/* The callback and user_data belong to the sync engine and must go through unchanged: its wait
   loop ends only when sync_on_done has stored a result in that user_data. */
static void start_move_ext(gpointer data, GCancellable *cancellable, GAsyncReadyCallback callback,
                           gpointer user_data) {
  MoveExtArgs *a = data;
  velmora_camera_move_ext_async(a->camera, a->values, cancellable, callback, user_data);
}

GBytes *velmora_camera_move_ext_sync(VelmoraCamera *camera, const gint *values, guint timeout_ms,
                                     GCancellable *cancellable, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  MoveExtArgs args = {camera, values};
  /* Supplies result and timed_out for the lines below. A timeout_ms of 0 selects
     VELMORA_DEFAULT_TIMEOUT_MS. */
  SYNC_RUN(start_move_ext, &args);
  GBytes *ret = velmora_camera_move_ext_finish(camera, result, error);
  /* Must follow the _finish call, since it rewrites the error set there. */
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
  /* The text is borrowed, not copied. The struct may live on the stack because the run returns
     only after the result has arrived. */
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
  /* With timeout_ms 500, the timer cancels the call after 500 ms and a CANCELLED error becomes
     TIMED_OUT; a cancel by the caller before that stays CANCELLED. */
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
  /* Filled by position: the values are all gint, so a changed field order would still compile but
     swap them. */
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
  /* The reply pointers bypass QueueArgs because only the _finish call needs them, after the wait. */
  gboolean ret = velmora_camera_queue_finish(camera, result, reply1, reply2, reply3, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}
