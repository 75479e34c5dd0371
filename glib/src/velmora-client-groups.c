/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraClient's user groups: adding and removing them through the Coordinator. */
#include <string.h>

#include "velmora-private.h"

/* Adds and removes user groups through asynchronous begin/finish pairs. Each begin function packs
   its inputs into a zeroed argument block, hands that block to a new operation together with its
   free function, and submits a work function to the client's lane. The work function makes the
   blocking library call and completes the operation with a result or a converted error, which the
   matching finish function collects. Add and remove share the block type and the lane. */
typedef struct {
  gchar *name;
  gboolean flag;
  gint values[3];
  /* Used by removal only; an add gets its new index back from the library in a local variable. */
  gint index;
} GroupArgs;

/* Also serves removals, where name is still NULL from g_new0 and g_free does nothing. */
static void group_args_free(gpointer data) {
  GroupArgs *args = data;
  g_free(args->name);
  g_free(args);
}

/* A bare client never initialised the C library: its calls fail before anything is sent. */
static gboolean check_client(VelmoraOp *op, VelmoraClient *client) {
  if (velmora_client_is_initialized(client)) return TRUE;
  velmora_op_return_error(
      op, g_error_new_literal(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_INITIALIZED,
                              "This client was made without velmora_client_new()"));
  return FALSE;
}

static void add_group_work(VelmoraOp *op) {
  GroupArgs *args = op->data;
  GError *abi_error = NULL;
  /* Starts below zero so that a call which reports success without giving an index still ends as
     an error: 0 is a valid result, -1 is not. */
  gint index = -1;
  if (velmora_add_user_group(args->name, args->flag, args->values[0], args->values[1],
                             args->values[2], &index, &abi_error) &&
      index >= 0) {
    g_clear_error(&abi_error);
    velmora_op_return_int(op, index);
    return;
  }
  GError *error = NULL;
  velmora_error_from_abi(&error, abi_error, "Adding the user group");
  velmora_op_return_error(op, error);
}

void velmora_client_add_user_group_async(VelmoraClient *client, const gchar *name, gboolean flag,
                                         gint value1, gint value2, gint value3,
                                         GCancellable *cancellable, GAsyncReadyCallback callback,
                                         gpointer user_data) {
  g_return_if_fail(VELMORA_IS_CLIENT(client));
  g_return_if_fail(name != NULL);
  GroupArgs *args = g_new0(GroupArgs, 1);
  /* Copied because the work may run after the caller has freed its string. */
  args->name = g_strdup(name);
  args->flag = flag;
  args->values[0] = value1;
  args->values[1] = value2;
  args->values[2] = value3;
  g_autoptr(VelmoraOp) op =
      velmora_op_new(client, cancellable, callback, user_data, velmora_client_add_user_group_async,
                     args, group_args_free);
  /* Checked only once the operation exists, so the failure reaches the caller through it; the
     operation already owns args, so the early returns must not free them. */
  if (!check_client(op, client)) return;
  gsize length = strlen(name);
  /* The limit counts bytes, not characters: 128 two-byte letters make 256 and pass, 129 make 258
     and are refused. */
  if (length < 1 || length > 256 || !g_utf8_validate(name, (gssize)length, NULL)) {
    velmora_op_return_error(
        op,
        g_error_new_literal(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                            "A user group name must be 1..256 bytes of UTF-8; nothing was sent"));
    return;
  }
  velmora_lane_submit(velmora_client_lane(client), op, add_group_work, velmora_sync_may_run_here());
}

gint velmora_client_add_user_group_finish(VelmoraClient *client, GAsyncResult *result,
                                          GError **error) {
  /* The function named here must be the one given to velmora_op_new, as it ties the result to its
     begin call. The cast loses nothing, since the work stored a gint. */
  return (gint)velmora_op_finish_int(client, result, velmora_client_add_user_group_async, error);
}

static void remove_group_work(VelmoraOp *op) {
  GroupArgs *args = op->data;
  GError *abi_error = NULL;
  /* The index goes to the library as the caller gave it, and the library's answer alone decides
     between TRUE and an error. */
  if (velmora_remove_user_group(args->index, &abi_error)) {
    g_clear_error(&abi_error);
    velmora_op_return_boolean(op, TRUE);
    return;
  }
  GError *error = NULL;
  velmora_error_from_abi(&error, abi_error, "Removing the user group");
  velmora_op_return_error(op, error);
}

void velmora_client_remove_user_group_async(VelmoraClient *client, gint index,
                                            GCancellable *cancellable, GAsyncReadyCallback callback,
                                            gpointer user_data) {
  g_return_if_fail(VELMORA_IS_CLIENT(client));
  GroupArgs *args = g_new0(GroupArgs, 1);
  args->index = index;
  g_autoptr(VelmoraOp) op =
      velmora_op_new(client, cancellable, callback, user_data,
                     velmora_client_remove_user_group_async, args, group_args_free);
  if (!check_client(op, client)) return;
  velmora_lane_submit(velmora_client_lane(client), op, remove_group_work,
                      velmora_sync_may_run_here());
}

gboolean velmora_client_remove_user_group_finish(VelmoraClient *client, GAsyncResult *result,
                                                 GError **error) {
  return velmora_op_finish_boolean(client, result, velmora_client_remove_user_group_async, error);
}
