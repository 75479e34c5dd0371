/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's presets: going to one, listing, creating, storing and removing them, and
 * the preset numbers this client learned by name. */
#include "velmora-camera-private.h"

/* Runs the preset commands of a camera in three stages. An _async entry point copies its arguments
   into the op's context, checks them and queues the work in the camera's lane. The work makes the
   library call, keeps the learned name-to-number table in step and posts an update before it
   completes the op. The matching _finish then applies that update in the client's thread through
   the kind's apply function. The table is shared between threads, so each access here holds
   camera->lock. */
static gint known_number(VelmoraCamera *camera, const gchar *name) {
  velmora_mutex_lock(&camera->lock);
  /* A name that is not in the table looks up as NULL, which converts to 0. learn_number stores
     only numbers above 0, so 0 can stand for "not learned". */
  gint number = GPOINTER_TO_INT(g_hash_table_lookup(camera->preset_numbers, name));
  velmora_mutex_unlock(&camera->lock);
  return number;
}

/* The name of a preset number this client learned, or NULL. */
static gchar *known_name(VelmoraCamera *camera, gint number) {
  /* The copy is made under the lock, because the key belongs to the table and may go once the lock
     is released. The caller frees the result. */
  gchar *name = NULL;
  velmora_mutex_lock(&camera->lock);
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, camera->preset_numbers);
  /* Stops at the first match, so with two names for one number the hash order decides. The name
     test comes first so that the iterator does not advance past a match. */
  while (name == NULL && g_hash_table_iter_next(&iter, &key, &value))
    if (GPOINTER_TO_INT(value) == number) name = g_strdup(key);
  velmora_mutex_unlock(&camera->lock);
  return name;
}

/* Handles both directions: create_preset_work passes the new number, remove_preset_work passes 0
   to drop the name. Storing a 0 instead would make it impossible to tell a learned name from an
   unknown one. */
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
  /* Goes on after a match, so that every name holding this number is dropped. Removal must go
     through the iterator: g_hash_table_remove would invalidate it in the middle of the walk. */
  while (g_hash_table_iter_next(&iter, NULL, &value))
    if (GPOINTER_TO_INT(value) == number) g_hash_table_iter_remove(&iter);
  velmora_mutex_unlock(&camera->lock);
}

/* ---- The kinds' work, in the lane: the C library's blocking calls ---- */

/* Completes op with error unless the driver keeps presets; TRUE when it may go on. */
static gboolean caps_ok(VelmoraOp *op) {
  GError *error = NULL;
  /* op->data can be passed as a CamOp because every kind's context begins with one. */
  if (velmora_camera_check_caps(op->data, &error)) return TRUE;
  velmora_op_return_error(op, error);
  return FALSE;
}

/* Lane work of both goto entry points. A non-NULL name wins over the number, both in the call and
   in the update posted afterwards. */
static void goto_preset_work(VelmoraOp *op) {
  GotoPresetOp *a = op->data;
  VelmoraCamera *camera = a->base.camera;
  gint ch = camera->channel;
  GError *error = NULL;
  GError *abi_error = NULL;
  if (!caps_ok(op)) return;
  /* Comes after the capability check, so a driver that keeps no presets does not cost the caller a
     running timed move. */
  velmora_camera_end_timed_continuous(camera);
  gboolean ok = a->name != NULL
                    ? velmora_goto_preset_name(TRUE, ch, a->base.tag, a->base.caller_number,
                                               a->name, a->speed, NULL, NULL, &abi_error)
                    : velmora_goto_preset_number(TRUE, ch, a->base.tag, a->base.caller_number,
                                                 a->number, a->speed, NULL, NULL, &abi_error);
  if (!ok) {
    velmora_error_from_abi(&error, abi_error, "Going to the preset");
    velmora_op_return_error(op, error);
    return;
  }
  /* Set only once the call succeeded, and before velmora_camera_follow_up looks for a stop that
     came while the command was on its way. */
  g_atomic_int_set(&a->base.sent, 1);
  /* TRUE means the op is already completed with CANCELLED. Going on would post a preset the head
     was stopped short of and complete the op a second time. */
  if (velmora_camera_follow_up(op)) return;
  g_atomic_int_set(&camera->continuous_active, 0);
  /* Fills in whichever half the caller left out. With "door" learned as 4, a goto by name or by
     number posts (4, "door"). An unlearned number 7 posts (7, NULL), and an unlearned name "gate"
     posts (0, "gate"). */
  gint number = a->name != NULL ? known_number(camera, a->name) : a->number;
  g_autofree gchar *name = a->name != NULL ? g_strdup(a->name) : known_name(camera, number);
  /* Must come before velmora_camera_motion_accepted, which may complete the op: _finish can then
     run at once and has to find the update in place. */
  velmora_camera_post_update(&a->base, number, name);
  velmora_camera_motion_accepted(op, a->flags);
}

/* Asks twice, first for all presets and then for those that are set, and joins the two lists by
   name. It posts no update, since listing changes nothing in the camera. */
static void list_presets_work(VelmoraOp *op) {
  CamOp *a = op->data;
  VelmoraCamera *camera = a->camera;
  gint ch = camera->channel;
  GError *error = NULL;
  GError *abi_error = NULL;
  if (!caps_ok(op)) return;
  /* Start as NULL with a count of 0, so the error path can tell which of the two queries delivered
     something. */
  gchar **all = NULL, **set = NULL;
  guint16 n_all = 0, n_set = 0;
  if (!velmora_query_presets(ch, a->tag, a->caller_number, FALSE, &all, &n_all, &abi_error) ||
      !velmora_query_presets(ch, a->tag, a->caller_number, TRUE, &set, &n_set, &abi_error)) {
    /* When the second query fails, the names of the first are already held and must be freed here.
       When the first fails, the second is not made. */
    for (guint16 i = 0; all != NULL && i < n_all; i++) g_free(all[i]);
    g_free(all);
    velmora_error_from_abi(&error, abi_error, "Listing the presets");
    velmora_op_return_error(op, error);
    return;
  }
  /* The array owns its presets: dropping its last reference unrefs each of them. */
  GPtrArray *presets = g_ptr_array_new_with_free_func(g_object_unref);
  /* Decides how numbers are found below. With max 3 and the names A, B, C, the numbers are 1, 2,
     3. With max 10 the same three names may have gaps between them, so their place proves nothing
     and the learned number is used, 0 when there is none. */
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
  /* The unref function goes along so that the op can release the array if nobody collects it. */
  velmora_op_return_pointer(op, presets, (GDestroyNotify)g_ptr_array_unref);
}

/* The caller gives only a name; the number comes back from the library through an out argument and
   is learned here for later calls by name. */
static void create_preset_work(VelmoraOp *op) {
  PresetOp *a = op->data;
  VelmoraCamera *camera = a->base.camera;
  GError *error = NULL;
  GError *abi_error = NULL;
  if (!caps_ok(op)) return;
  gint number = -1;
  if (!velmora_create_preset_name(camera->channel, a->base.tag, a->base.caller_number, a->name,
                                  &number, &abi_error)) {
    velmora_error_from_abi(&error, abi_error, "Creating the preset");
    velmora_op_return_error(op, error);
    return;
  }
  /* Learned before the op completes, so a goto by this name queued from its callback already finds
     the number. */
  learn_number(camera, a->name, number);
  velmora_camera_post_update(&a->base, number, a->name);
  velmora_op_return_pointer(op, velmora_preset_new(number, a->name, TRUE), g_object_unref);
}

/* Stores or clears a preset's position, as a->store says. The table stays as it is, because the
   preset keeps its name and number either way. */
static void set_preset_work(VelmoraOp *op) {
  PresetOp *a = op->data;
  VelmoraCamera *camera = a->base.camera;
  gint ch = camera->channel;
  GError *error = NULL;
  GError *abi_error = NULL;
  if (!caps_ok(op)) return;
  gboolean ok = a->name != NULL ? velmora_set_preset_name(ch, a->base.tag, a->base.caller_number,
                                                          a->name, a->store, &abi_error)
                                : velmora_set_preset_number(ch, a->base.tag, a->base.caller_number,
                                                            a->number, a->store, &abi_error);
  if (!ok) {
    velmora_error_from_abi(&error, abi_error, "Setting the preset");
    velmora_op_return_error(op, error);
    return;
  }
  /* Stored: the head stands at the preset. Cleared: it only changed (-1 tells apply_set). */
  gint number = a->name != NULL ? known_number(camera, a->name) : a->number;
  /* With "door" learned as 4, storing it by name posts (4, "door") and clearing it posts (-1,
     NULL). An unlearned name posts 0 when stored, which apply_set still takes as stored because it
     tests for 0 or more. */
  if (a->store)
    velmora_camera_post_update(&a->base, number, a->name);
  else
    velmora_camera_post_update(&a->base, -1, NULL);
  velmora_op_return_boolean(op, TRUE);
}

static void remove_preset_work(VelmoraOp *op) {
  PresetOp *a = op->data;
  VelmoraCamera *camera = a->base.camera;
  gint ch = camera->channel;
  GError *error = NULL;
  GError *abi_error = NULL;
  if (!caps_ok(op)) return;
  gboolean ok =
      a->name != NULL
          ? velmora_remove_preset_name(ch, a->base.tag, a->base.caller_number, a->name, &abi_error)
          : velmora_remove_preset_number(ch, a->base.tag, a->base.caller_number, a->number,
                                         &abi_error);
  if (!ok) {
    velmora_error_from_abi(&error, abi_error, "Removing the preset");
    velmora_op_return_error(op, error);
    return;
  }
  /* By name, one entry goes; by number, the name is not at hand, so the table is searched for
     every entry with that number. */
  if (a->name != NULL)
    learn_number(camera, a->name, 0);
  else
    forget_number(camera, a->number);
  /* Posts exactly what the caller gave. The table can no longer supply the other half, as the
     entry has just been dropped, and apply_removed compares by whichever was given. */
  velmora_camera_post_update(&a->base, a->number, a->name);
  velmora_op_return_boolean(op, TRUE);
}

/* ---- What an accepted command changes, in the client's thread ---- */

static void apply_goto(VelmoraCamera *self, gint number, const gchar *name) {
  /* Current once the head stops there; the stop may have come already. */
  velmora_camera_refresh(self, NULL);
  /* Relies on the refresh just above: with an older value of moving, a head that has already
     arrived would be left waiting for a stop that does not come again. */
  if (!self->moving) {
    velmora_camera_set_current_preset(self, number, name);
    return;
  }
  /* A newer goto replaces the pending one, so the old name is freed before its pointer is
     overwritten. */
  g_free(self->pending_preset_name);
  self->pending_preset = number;
  self->pending_preset_name = g_strdup(name);
  self->pending_set = TRUE;
}

/* Applies a created or stored preset. It becomes the current one only if the head is at rest,
   since a moving head has already left the stored position; the change of the list is signalled in
   both cases. */
static void apply_stored(VelmoraCamera *self, gint number, const gchar *name) {
  velmora_camera_refresh(self, NULL);
  if (!self->moving) velmora_camera_set_current_preset(self, number, name);
  velmora_camera_emit_presets_changed(self);
}

/* set_preset with store FALSE (number -1) clears the preset's position: the head is not
 * at it. */
static void apply_set(VelmoraCamera *self, gint number, const gchar *name) {
  if (number >= 0) {
    apply_stored(self, number, name);
    return;
  }
  velmora_camera_emit_presets_changed(self);
}

/* Clears the current preset if it is the removed one. With (4, "door") current, removing "door" or
   number 4 clears it and removing "gate" does not. When a name is given the number is not
   compared. */
static void apply_removed(VelmoraCamera *self, gint number, const gchar *name) {
  if ((name != NULL && g_strcmp0(name, self->current_preset_name) == 0) ||
      (name == NULL && number == self->current_preset))
    velmora_camera_set_current_preset(self, 0, NULL);
  velmora_camera_emit_presets_changed(self);
}

/* The cast holds because the CamOp is the first member of the context. g_free takes NULL, which is
   what a call by number leaves here. */
static void preset_op_clear(CamOp *op) { g_free(((PresetOp *)op)->name); }
static void goto_preset_op_clear(CamOp *op) { g_free(((GotoPresetOp *)op)->name); }

/* Expands to two initializers, so all preset kinds ask for the same capability and are refused in
   the same words. */
#define PRESET_CAPS .move_caps = VELMORA_MOVE_CAPABILITIES_PRESETS, .refusal = "keep presets"

const CamOpKind velmora_kind_goto_preset = {
    .name = "goto_preset",
    .size = sizeof(GotoPresetOp),
    PRESET_CAPS,
    .apply = apply_goto,
    .clear = goto_preset_op_clear,
};
/* Needs neither apply nor clear: it changes no camera state and its context holds nothing of its
   own. */
const CamOpKind velmora_kind_list_presets = {
    .name = "list_presets",
    .size = sizeof(PlainOp),
    PRESET_CAPS,
};
const CamOpKind velmora_kind_create_preset = {
    .name = "create_preset",
    .size = sizeof(PresetOp),
    PRESET_CAPS,
    .apply = apply_stored,
    .clear = preset_op_clear,
};
const CamOpKind velmora_kind_set_preset = {
    .name = "set_preset",
    .size = sizeof(PresetOp),
    PRESET_CAPS,
    .apply = apply_set,
    .clear = preset_op_clear,
};
const CamOpKind velmora_kind_remove_preset = {
    .name = "remove_preset",
    .size = sizeof(PresetOp),
    PRESET_CAPS,
    .apply = apply_removed,
    .clear = preset_op_clear,
};

/* ---- Entry points ---- */

static void submit_goto(VelmoraOp *op, gint number, const gchar *name, const VelmoraSpeeds *speeds,
                        VelmoraMoveFlags flags) {
  GotoPresetOp *a = op->data;
  a->number = number;
  /* Copied because the work runs after the caller has returned. It is set before the checks, so
     the kind's clear function frees it on the early return too. */
  a->name = g_strdup(name);
  a->flags = flags;
  if (!velmora_camera_check_preset(op, a->base.camera, number, name) ||
      !velmora_camera_goto_speed(op, speeds, &a->speed))
    return;
  /* Set before the submit, since the work may start in another thread as soon as it is queued, and
     a cancel must by then know how to stop the head. */
  op->is_motion = TRUE;
  op->on_cancel = velmora_camera_motion_on_cancel;
  velmora_camera_submit(op, goto_preset_work);
}

void velmora_camera_goto_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                      gint speed, GCancellable *cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_GOTO_PRESET, GotoPresetOp, velmora_camera_goto_preset_async);
  /* One speed for all three axes, so velmora_camera_goto_speed cannot refuse it for differing per
     axis. */
  VelmoraSpeeds speeds = {speed, speed, speed};
  submit_goto(op, number, name, &speeds, VELMORA_MOVE_FLAGS_NONE);
}

gboolean velmora_camera_goto_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                           GError **error) {
  /* Applies the posted update first, so the camera's properties already reflect the accepted
     command when the result is returned. */
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_goto_preset_async, error);
}

void velmora_camera_goto_preset_full_async(VelmoraCamera *camera, gint number, const gchar *name,
                                           const VelmoraSpeeds *speeds, VelmoraMoveFlags flags,
                                           GCancellable *cancellable, GAsyncReadyCallback callback,
                                           gpointer user_data) {
  /* Uses its own function as the tag, although kind and work are shared with the plain goto; each
     _finish passes the tag of its own _async. */
  CAMERA_OP(KIND_GOTO_PRESET, GotoPresetOp, velmora_camera_goto_preset_full_async);
  submit_goto(op, number, name, speeds, flags);
}

gboolean velmora_camera_goto_preset_full_finish(VelmoraCamera *camera, GAsyncResult *result,
                                                GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_goto_preset_full_async, error);
}

void velmora_camera_list_presets_async(VelmoraCamera *camera, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_LIST_PRESETS, PlainOp, velmora_camera_list_presets_async);
  velmora_camera_submit(op, list_presets_work);
}

GPtrArray *velmora_camera_list_presets_finish(VelmoraCamera *camera, GAsyncResult *result,
                                              GError **error) {
  CAMERA_FINISH(NULL);
  return velmora_op_finish_pointer(camera, result, velmora_camera_list_presets_async, error);
}

void velmora_camera_create_preset_async(VelmoraCamera *camera, const gchar *name,
                                        GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data) {
  CAMERA_OP(KIND_CREATE_PRESET, PresetOp, velmora_camera_create_preset_async);
  /* A NULL name would mean "use the number" to the preset check, and there is no number here. The
     empty string keeps it a check of the name. */
  a->name = g_strdup(name != NULL ? name : "");
  if (!velmora_camera_check_preset(op, camera, 0, a->name)) return;
  velmora_camera_submit(op, create_preset_work);
}

VelmoraPreset *velmora_camera_create_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                                   GError **error) {
  CAMERA_FINISH(NULL);
  return velmora_op_finish_pointer(camera, result, velmora_camera_create_preset_async, error);
}

void velmora_camera_set_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                     gboolean store, GCancellable *cancellable,
                                     GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_SET_PRESET, PresetOp, velmora_camera_set_preset_async);
  /* Number and name are both kept, and the work uses the number only when the name is NULL. */
  a->number = number;
  a->name = g_strdup(name);
  a->store = store;
  if (!velmora_camera_check_preset(op, camera, number, name)) return;
  velmora_camera_submit(op, set_preset_work);
}

gboolean velmora_camera_set_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                          GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_set_preset_async, error);
}

void velmora_camera_remove_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                        GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data) {
  CAMERA_OP(KIND_REMOVE_PRESET, PresetOp, velmora_camera_remove_preset_async);
  a->number = number;
  a->name = g_strdup(name);
  /* On failure the check has already completed the op with its error, so returning is enough and
     nothing is queued. */
  if (!velmora_camera_check_preset(op, camera, number, name)) return;
  velmora_camera_submit(op, remove_preset_work);
}

gboolean velmora_camera_remove_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                             GError **error) {
  CAMERA_FINISH(FALSE);
  return velmora_op_finish_boolean(camera, result, velmora_camera_remove_preset_async, error);
}
