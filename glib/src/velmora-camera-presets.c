/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's presets: going to one, listing, creating, storing and removing them, and
 * the preset numbers this client learned by name. */
#include "velmora-camera-private.h"

static gint known_number(VelmoraCamera *camera, const gchar *name) {
  velmora_mutex_lock(&camera->lock);
  gint number = GPOINTER_TO_INT(g_hash_table_lookup(camera->preset_numbers, name));
  velmora_mutex_unlock(&camera->lock);
  return number;
}

/* The name of a preset number this client learned, or NULL. */
static gchar *known_name(VelmoraCamera *camera, gint number) {
  gchar *name = NULL;
  velmora_mutex_lock(&camera->lock);
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, camera->preset_numbers);
  while (name == NULL && g_hash_table_iter_next(&iter, &key, &value))
    if (GPOINTER_TO_INT(value) == number) name = g_strdup(key);
  velmora_mutex_unlock(&camera->lock);
  return name;
}

static void learn_number(VelmoraCamera *camera, const gchar *name, gint number) {
  velmora_mutex_lock(&camera->lock);
  if (number > 0)
    g_hash_table_insert(camera->preset_numbers, g_strdup(name), GINT_TO_POINTER(number));
  else
    g_hash_table_remove(camera->preset_numbers, name);
  velmora_mutex_unlock(&camera->lock);
}

static void forget_number(VelmoraCamera *camera, gint number) {
  velmora_mutex_lock(&camera->lock);
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, camera->preset_numbers);
  while (g_hash_table_iter_next(&iter, NULL, &value))
    if (GPOINTER_TO_INT(value) == number) g_hash_table_iter_remove(&iter);
  velmora_mutex_unlock(&camera->lock);
}

/* Lane: the C library's blocking call of each preset command. */
static void preset_work(VelmoraOp *op) {
  CamArgs *a = op->data;
  VelmoraCamera *camera = a->camera;
  gint ch = camera->channel;
  GError *error = NULL;
  GError *abi_error = NULL;
  if (!velmora_camera_check_caps(a, &error)) {
    velmora_op_return_error(op, error);
    return;
  }
  switch (a->kind) {
    case KIND_GOTO_PRESET: {
      velmora_camera_end_timed_continuous(camera);
      gboolean ok = a->name != NULL
                        ? velmora_goto_preset_name(TRUE, ch, a->tag, a->caller_number, a->name,
                                                   a->speed, NULL, NULL, &abi_error)
                        : velmora_goto_preset_number(TRUE, ch, a->tag, a->caller_number, a->number,
                                                     a->speed, NULL, NULL, &abi_error);
      if (!ok) {
        velmora_error_from_abi(&error, abi_error, "Going to the preset");
        break;
      }
      g_atomic_int_set(&a->sent, 1);
      if (velmora_camera_follow_up(op)) return;
      g_atomic_int_set(&camera->continuous_active, 0);
      gint number = a->name != NULL ? known_number(camera, a->name) : a->number;
      g_autofree gchar *name = a->name != NULL ? g_strdup(a->name) : known_name(camera, number);
      velmora_camera_post_update(a, number, name);
      velmora_op_return_boolean(op, TRUE);
      return;
    }
    case KIND_LIST_PRESETS: {
      gchar **all = NULL, **set = NULL;
      guint16 n_all = 0, n_set = 0;
      if (!velmora_query_presets(ch, a->tag, a->caller_number, FALSE, &all, &n_all, &abi_error) ||
          !velmora_query_presets(ch, a->tag, a->caller_number, TRUE, &set, &n_set, &abi_error)) {
        for (guint16 i = 0; all != NULL && i < n_all; i++) g_free(all[i]);
        g_free(all);
        velmora_error_from_abi(&error, abi_error, "Listing the presets");
        break;
      }
      GPtrArray *presets = g_ptr_array_new_with_free_func(g_object_unref);
      gint max = velmora_client_get_max_presets(camera->client);
      for (guint16 i = 0; all != NULL && i < n_all; i++) {
        gboolean is_set = FALSE;
        for (guint16 j = 0; set != NULL && j < n_set; j++)
          if (g_strcmp0(set[j], all[i]) == 0) is_set = TRUE;
        /* Names come in number order: when all numbers are taken, each is its place. */
        gint number = n_all == max ? i + 1 : known_number(camera, all[i]);
        g_ptr_array_add(presets, velmora_preset_new(number, all[i], is_set));
        g_free(all[i]);
      }
      for (guint16 j = 0; set != NULL && j < n_set; j++) g_free(set[j]);
      g_free(all);
      g_free(set);
      velmora_op_return_pointer(op, presets, (GDestroyNotify)g_ptr_array_unref);
      return;
    }
    case KIND_CREATE_PRESET: {
      gint number = -1;
      if (!velmora_create_preset_name(ch, a->tag, a->caller_number, a->name, &number, &abi_error)) {
        velmora_error_from_abi(&error, abi_error, "Creating the preset");
        break;
      }
      learn_number(camera, a->name, number);
      velmora_camera_post_update(a, number, a->name);
      velmora_op_return_pointer(op, velmora_preset_new(number, a->name, TRUE), g_object_unref);
      return;
    }
    case KIND_SET_PRESET: {
      gboolean ok = a->name != NULL ? velmora_set_preset_name(ch, a->tag, a->caller_number, a->name,
                                                              a->flag, &abi_error)
                                    : velmora_set_preset_number(ch, a->tag, a->caller_number,
                                                                a->number, a->flag, &abi_error);
      if (!ok) {
        velmora_error_from_abi(&error, abi_error, "Setting the preset");
        break;
      }
      if (a->flag) {
        gint number = a->name != NULL ? known_number(camera, a->name) : a->number;
        velmora_camera_post_update(a, number, a->name);
      }
      velmora_op_return_boolean(op, TRUE);
      return;
    }
    case KIND_REMOVE_PRESET: {
      gboolean ok =
          a->name != NULL
              ? velmora_remove_preset_name(ch, a->tag, a->caller_number, a->name, &abi_error)
              : velmora_remove_preset_number(ch, a->tag, a->caller_number, a->number, &abi_error);
      if (!ok) {
        velmora_error_from_abi(&error, abi_error, "Removing the preset");
        break;
      }
      if (a->name != NULL)
        learn_number(camera, a->name, 0);
      else
        forget_number(camera, a->number);
      velmora_camera_post_update(a, a->number, a->name);
      velmora_op_return_boolean(op, TRUE);
      return;
    }
    default:
      g_assert_not_reached();
  }
  velmora_op_return_error(op, error);
}

void velmora_camera_goto_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                      gint speed, GCancellable *cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_GOTO_PRESET, velmora_camera_goto_preset_async);
  a->number = number;
  a->name = g_strdup(name);
  a->speed = speed;
  if (!velmora_camera_check_preset(op, camera, number, name) ||
      !velmora_camera_check_speed(op, speed))
    return;
  op->is_motion = TRUE;
  op->on_cancel = velmora_camera_motion_on_cancel;
  velmora_camera_submit(op, preset_work);
}

gboolean velmora_camera_goto_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                           GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_goto_preset_async, error);
}

void velmora_camera_list_presets_async(VelmoraCamera *camera, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_LIST_PRESETS, velmora_camera_list_presets_async);
  velmora_camera_submit(op, preset_work);
}

GPtrArray *velmora_camera_list_presets_finish(VelmoraCamera *camera, GAsyncResult *result,
                                              GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_pointer(camera, result, velmora_camera_list_presets_async, error);
}

void velmora_camera_create_preset_async(VelmoraCamera *camera, const gchar *name,
                                        GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data) {
  CAMERA_OP(KIND_CREATE_PRESET, velmora_camera_create_preset_async);
  a->name = g_strdup(name != NULL ? name : "");
  if (!velmora_camera_check_preset(op, camera, 0, a->name)) return;
  velmora_camera_submit(op, preset_work);
}

VelmoraPreset *velmora_camera_create_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                                   GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_pointer(camera, result, velmora_camera_create_preset_async, error);
}

void velmora_camera_set_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                     gboolean store, GCancellable *cancellable,
                                     GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_SET_PRESET, velmora_camera_set_preset_async);
  a->number = number;
  a->name = g_strdup(name);
  a->flag = store;
  if (!velmora_camera_check_preset(op, camera, number, name)) return;
  velmora_camera_submit(op, preset_work);
}

gboolean velmora_camera_set_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                          GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_set_preset_async, error);
}

void velmora_camera_remove_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                        GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data) {
  CAMERA_OP(KIND_REMOVE_PRESET, velmora_camera_remove_preset_async);
  a->number = number;
  a->name = g_strdup(name);
  if (!velmora_camera_check_preset(op, camera, number, name)) return;
  velmora_camera_submit(op, preset_work);
}

gboolean velmora_camera_remove_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                             GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_remove_preset_async, error);
}
