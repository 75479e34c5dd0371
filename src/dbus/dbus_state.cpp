// SPDX-License-Identifier: LGPL-2.1-or-later
// Bus-layer module state, its initialisation and clean-up.
#include <velmora.h>

#include "dbus/dbus_internal.h"

DbusLayerState dbus_state;

namespace {

// Makes the proxy table at least `channels` slots long, keeping the proxies it holds, so a
// re-initialisation with more channels never lets an operation index past it.
void ensure_proxy_table(gint channels) {
  if (channels <= dbus_state.proxy_table_size) return;
  auto *table = g_new0(GDBusProxy *, channels);
  for (gint i = 0; i < dbus_state.proxy_table_size; i++) table[i] = dbus_state.proxy_table[i];
  g_free(dbus_state.proxy_table);
  dbus_state.proxy_table = table;
  dbus_state.proxy_table_size = channels;
}

}  // namespace

void end_bus_subscription(guint subscription_id, GDBusConnection *fallback) {
  GDBusConnection *connection = nullptr;
  if (dbus_state.subscription_connections != nullptr)
    connection = static_cast<GDBusConnection *>(
        g_hash_table_lookup(dbus_state.subscription_connections, &subscription_id));
  if (connection == nullptr) connection = fallback;
  if (connection != nullptr) g_dbus_connection_signal_unsubscribe(connection, subscription_id);
  if (dbus_state.subscription_connections != nullptr)
    g_hash_table_remove(dbus_state.subscription_connections, &subscription_id);
}

extern "C" {

void velmora_interface_dbus_init(gint channels, gint max_presets) {
  dbus_state.channels = channels;
  dbus_state.max_presets = max_presets;
  if (channels > 0) ensure_proxy_table(channels);
  if (dbus_state.subscriber_table == nullptr)
    // The records belong to their GDBus subscriptions, which free them (see subscribe).
    dbus_state.subscriber_table = g_hash_table_new_full(g_int_hash, g_int_equal, g_free, nullptr);
  if (dbus_state.subscription_connections == nullptr)
    dbus_state.subscription_connections =
        g_hash_table_new_full(g_int_hash, g_int_equal, g_free, g_object_unref);
  dbus_state.initialized = TRUE;
}

void velmora_interface_dbus_clean_up(void) {
  // End every subscription; GDBus frees each record once no delivery of it can run.
  if (dbus_state.subscriber_table != nullptr) {
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, dbus_state.subscriber_table);
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
      guint id = *static_cast<guint *>(key);
      g_hash_table_iter_remove(&iter);
      end_bus_subscription(id, nullptr);
    }
  }

  if (dbus_state.proxy_table != nullptr) {
    for (gint i = 0; i < dbus_state.proxy_table_size; i++)
      release_layer_proxy(&dbus_state.proxy_table[i]);
    g_clear_pointer(&dbus_state.proxy_table, g_free);
    dbus_state.proxy_table_size = 0;
  }

  g_clear_pointer(&dbus_state.subscriber_table, g_hash_table_destroy);
  g_clear_pointer(&dbus_state.subscription_connections, g_hash_table_destroy);

  dbus_state.max_presets = 0;
  dbus_state.initialized = FALSE;
  // The user-group proxy stays: the user-group operations reuse it after a new init.
}

}  // extern "C"
