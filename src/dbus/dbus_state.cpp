// SPDX-License-Identifier: LGPL-2.1-or-later
// Bus-layer module state, its initialisation and clean-up.
#include <velmora.h>

#include "dbus/dbus_internal.h"

velmora::Mutex bus_lock;
DbusLayerState dbus_state;

namespace {

// Makes the proxy table at least `channels` slots long, keeping the proxies it holds, so a
// re-initialisation with more channels never lets an operation index past it.
void ensure_proxy_table(gint channels) REQUIRES(bus_lock) {
  if (channels <= dbus_state.proxy_table_size) return;
  auto *table = g_new0(GDBusProxy *, channels);
  for (gint i = 0; i < dbus_state.proxy_table_size; i++) table[i] = dbus_state.proxy_table[i];
  g_free(dbus_state.proxy_table);
  dbus_state.proxy_table = table;
  dbus_state.proxy_table_size = channels;
}

}  // namespace

extern "C" {

void velmora_interface_dbus_init(gint channels, gint max_presets) {
  velmora::MutexLocker hold(bus_lock);
  dbus_state.channels = channels;
  dbus_state.max_presets = max_presets;
  if (channels > 0) ensure_proxy_table(channels);
  if (dbus_state.subscriber_table == nullptr)
    // The records belong to their GDBus subscriptions, which free them (see subscribe).
    dbus_state.subscriber_table = subscriber_table_new();
  dbus_state.initialized = TRUE;
}

void velmora_interface_dbus_clean_up(void) {
  // The state is taken out under the lock and released outside it: ending subscriptions and
  // releasing proxies is GDBus work, which the lock is never held across.
  SubscriberTable *subscribers;
  GDBusProxy **proxies;
  gint proxy_count;
  {
    velmora::MutexLocker hold(bus_lock);
    subscribers = static_cast<SubscriberTable *>(g_steal_pointer(&dbus_state.subscriber_table));
    proxies = static_cast<GDBusProxy **>(g_steal_pointer(&dbus_state.proxy_table));
    proxy_count = dbus_state.proxy_table_size;
    dbus_state.proxy_table_size = 0;
    dbus_state.max_presets = 0;
    dbus_state.initialized = FALSE;
    // The user-group proxy stays: the user-group operations reuse it after a new init.
  }

  // End every subscription on its own connection; GDBus frees each record once no delivery
  // of it can run.
  if (subscribers != nullptr) subscriber_table_end_all(subscribers);

  if (proxies != nullptr) {
    for (gint i = 0; i < proxy_count; i++) release_layer_proxy(&proxies[i]);
    g_free(proxies);
  }
}

}  // extern "C"

GDBusProxy *peek_channel_proxy(gint video_channel) {
  velmora::MutexLocker hold(bus_lock);
  if (dbus_state.proxy_table == nullptr || video_channel < 1 ||
      video_channel > dbus_state.proxy_table_size)
    return nullptr;
  return dbus_state.proxy_table[video_channel - 1];
}

bool proxy_table_exists() {
  velmora::MutexLocker hold(bus_lock);
  return dbus_state.proxy_table != nullptr;
}

GDBusProxy *peek_user_group_proxy() {
  velmora::MutexLocker hold(bus_lock);
  return dbus_state.user_group_proxy;
}

void forget_user_group_proxy() {
  GDBusProxy *proxy;
  {
    velmora::MutexLocker hold(bus_lock);
    proxy = static_cast<GDBusProxy *>(g_steal_pointer(&dbus_state.user_group_proxy));
  }
  release_layer_proxy(&proxy);
}
