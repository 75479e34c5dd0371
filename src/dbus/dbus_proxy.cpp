// SPDX-License-Identifier: LGPL-2.1-or-later
// The guard of every bus operation, the channel proxies and the property read.
#include <velmora.h>

#include "dbus/dbus_internal.h"

namespace {

// Slot of a channel in the proxy table, or -1 when the channel has none. Channels are
// 1-based; a channel outside the table (a layer function called directly with a bad
// channel) gets no slot rather than an index outside it.
gint proxy_slot(gint video_channel) {
  if (dbus_state.proxy_table == nullptr) return -1;
  if (video_channel < 1 || video_channel > dbus_state.proxy_table_size) return -1;
  return video_channel - 1;
}

// The thread-default main context of every proxy the layer makes. GDBus delivers a proxy's
// bookkeeping there: the name-owner changes it tracks and, once the proxy is released, the
// release of its signal subscriptions. In the application's context those would pile up
// with every proxy made and dropped (a Coordinator restart drops and remakes several) in an
// application that makes bus calls but never runs that context; here the layer runs them
// itself, without blocking, each time it releases a proxy and before it calls one (so a
// proxy follows its name to a restarted Coordinator, as it would in a running application
// context). Made on first use, kept for the
// life of the process; like the rest of the layer's state it is not used concurrently.
GMainContext *proxy_context = nullptr;

void run_proxy_context() {
  if (proxy_context == nullptr) return;
  while (g_main_context_iteration(proxy_context, FALSE)) {
  }
}

}  // namespace

GDBusProxy *new_layer_proxy(const gchar *name, const gchar *path, const gchar *interface,
                            GError **error) {
  if (proxy_context == nullptr) proxy_context = g_main_context_new();
  run_proxy_context();
  g_main_context_push_thread_default(proxy_context);
  GDBusProxy *proxy =
      g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                                    nullptr, name, path, interface, nullptr, error);
  g_main_context_pop_thread_default(proxy_context);
  return proxy;
}

GDBusProxy *make_layer_proxy(const gchar *name, const gchar *path, const gchar *interface,
                             const gchar *failure_message, GError **error) {
  // Proxy creation reports through a local error so that a NULL `error` still tells a
  // failure from success.
  g_autoptr(GError) local_error = nullptr;
  GDBusProxy *proxy = new_layer_proxy(name, path, interface, &local_error);
  if (local_error != nullptr) {
    release_layer_proxy(&proxy);
    g_propagate_error(error, static_cast<GError *>(g_steal_pointer(&local_error)));
    return nullptr;
  }
  if (proxy == nullptr) set_velmora_error(error, failure_message);
  return proxy;
}

GDBusProxy *refresh_layer_proxy(GDBusProxy *proxy) {
  run_proxy_context();
  return proxy;
}

void release_layer_proxy(GDBusProxy **proxy) {
  if (*proxy == nullptr) return;
  g_clear_object(proxy);
  run_proxy_context();
}

GVariant *call_layer_method(GDBusProxy *proxy, const gchar *method, GVariant *args,
                            const GVariantType *reply_type, GError **error) {
  g_autoptr(GVariant) reply =
      g_dbus_proxy_call_sync(proxy, method, args, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply != nullptr && reply_type != nullptr && !g_variant_is_of_type(reply, reply_type)) {
    // A reply of the wrong shape is a broken peer, handled like a failed call.
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Method '%s' returned type '%s', but expected '%s'", method,
                g_variant_get_type_string(reply), g_variant_type_peek_string(reply_type));
    return nullptr;
  }
  return static_cast<GVariant *>(g_steal_pointer(&reply));
}

gboolean check_dbus_errors(GError **error) {
  if (error != nullptr && *error != nullptr) {
    g_return_if_fail_warning(nullptr, "check_dbus_errors", "error == NULL || *error == NULL");
    return FALSE;
  }
  if (dbus_state.initialized) return TRUE;
  set_velmora_error(error, DBUS_MSG_NOT_INITIALIZED);
  return FALSE;
}

GDBusProxy *get_coordinator_dbus_proxy(gint video_channel, GError **error) {
  gint slot = proxy_slot(video_channel);
  if (slot < 0) {
    set_velmora_error(error, DBUS_MSG_CHANNEL_OUT_OF_RANGE);
    return nullptr;
  }
  if (dbus_state.proxy_table[slot] != nullptr)
    return refresh_layer_proxy(dbus_state.proxy_table[slot]);

  g_autofree gchar *path =
      g_strdup_printf(VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT, video_channel);
  GDBusProxy *proxy =
      make_layer_proxy(VELMORA_BUS_COORDINATOR_NAME, path, VELMORA_BUS_COORDINATOR_INTERFACE,
                       DBUS_MSG_PROXY_FAILED, error);
  if (proxy == nullptr) return nullptr;
  dbus_state.proxy_table[slot] = proxy;
  return proxy;
}

void drop_coordinator_dbus_proxy(gint video_channel) {
  gint slot = proxy_slot(video_channel);
  if (slot < 0 || slot >= dbus_state.channels) return;
  release_layer_proxy(&dbus_state.proxy_table[slot]);
}

extern "C" gboolean velmora_interface_dbus_get_coordinator_property(gint video_channel,
                                                                    const gchar *property_name,
                                                                    GVariant **value,
                                                                    GError **error) {
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(property_name), FALSE);
  g_return_val_if_fail(value != NULL, FALSE);
  GDBusProxy *proxy = get_coordinator_dbus_proxy(video_channel, error);
  if (proxy == nullptr) return FALSE;

  // The reply type is given so that a malformed reply fails here instead of being unpacked.
  g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(
      proxy, "org.freedesktop.DBus.Properties.Get",
      g_variant_new("(ss)", VELMORA_BUS_COORDINATOR_INTERFACE, property_name),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  // A failed property read keeps the proxy: it tells nothing about the Coordinator's health.
  if (reply == nullptr) return FALSE;
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Property read returned type '%s', but expected '(v)'",
                g_variant_get_type_string(reply));
    return FALSE;
  }
  g_variant_get(reply, "(v)", value);
  return TRUE;
}
