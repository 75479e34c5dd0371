/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The synchronous variants of VelmoraClient's user-group operations. */
#include "velmora-private.h"

/* Turns the asynchronous user-group calls into blocking ones. Each _sync function packs its
   arguments into a GroupSyncArgs on its own stack, and velmora_sync_run hands that to the matching
   start function, which unpacks it and starts the _async call. Once the call has completed, the
   _finish function takes the value or error out of the result. One struct serves both operations,
   each leaving the fields it does not use at zero. */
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

/* A client of the wrong type gives -1 without setting error, because g_return_val_if_fail only
   logs. */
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
  /* The initialiser is positional: index is the last field, so the unused name, flag and values
     before it need placeholders. */
  GroupSyncArgs args = {client, NULL, FALSE, 0, 0, 0, index};
  SYNC_RUN(start_remove_user_group, &args);
  gboolean ret = velmora_client_remove_user_group_finish(client, result, error);
  velmora_sync_fix_error(error, timed_out);
  return ret;
}
