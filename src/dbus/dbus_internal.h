/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Internal interface of the bus layer: its module state and the helpers its operations
// share.
#ifndef VELMORA_DBUS_INTERNAL_H
#define VELMORA_DBUS_INTERNAL_H

#include <gio/gio.h>
#include <velmora.h>
#include <velmora_common/wire.h>

#include "velmora_error.h"

#define DBUS_MSG_NOT_INITIALIZED "The Velmora library is not initialized (dbus interface)"
#define DBUS_MSG_PROXY_FAILED "Failed when creating a new D-Bus proxy"
#define DBUS_MSG_CHANNEL_OUT_OF_RANGE "The video channel is out of range"

// One subscription to "PtzAction". Owned by its GDBus subscription (freed by the destroy
// notify once the subscription has ended and no callback of it can run); the subscriber
// table points at it while the subscription lasts.
struct SubscriberRecord {
  PTZEventCallback callback;
  gpointer user_data;
  gint video_channel;
  guint subscription_id;
};

// Bus-layer state. No lock guards it: bus operations, init and clean-up are not to run
// concurrently (the library's threading contract).
struct DbusLayerState {
  gint channels = 0;
  gint max_presets = 0;
  gboolean initialized = FALSE;
  // One proxy per channel, NULL until first use; the table owns one reference each.
  // proxy_table_size is the number of slots, which may exceed channels after a
  // re-initialisation with a smaller count.
  GDBusProxy **proxy_table = nullptr;
  gint proxy_table_size = 0;
  // Subscription id (g_malloc'd guint) -> SubscriberRecord; owns the keys, not the records.
  GHashTable *subscriber_table = nullptr;
  // Subscription id -> the GDBusConnection it was made on (owned reference), so that a
  // subscription is ended on its own connection and keeps it alive meanwhile.
  GHashTable *subscription_connections = nullptr;
  // Lazily made; survives clean-up.
  GDBusProxy *user_group_proxy = nullptr;
};

extern DbusLayerState dbus_state;

// TRUE for a string that can be sent as a D-Bus "s": not NULL and valid UTF-8. The layer's
// functions check their string arguments with it (g_return_val_if_fail), since GVariant
// would otherwise build a broken message out of them.
inline bool is_utf8_string(const gchar *s) {
  return s != nullptr && g_utf8_validate(s, -1, nullptr);
}

// FALSE with a critical warning when *error is already set; FALSE with "not initialized"
// when the layer is not initialised.
gboolean check_dbus_errors(GError **error);
// The channel's proxy, made on first use; borrowed (the table keeps the reference).
GDBusProxy *get_coordinator_dbus_proxy(gint video_channel, GError **error);
// Releases the channel's proxy, so the next operation makes a new one.
void drop_coordinator_dbus_proxy(gint video_channel);
// Makes a proxy (system bus, no properties loaded) with the bus layer's own main context as
// thread-default; see dbus_proxy.cpp. NULL with GIO's error (or none) on failure.
GDBusProxy *new_layer_proxy(const gchar *name, const gchar *path, const gchar *interface,
                            GError **error);
// new_layer_proxy for the layer's operations: NULL with GIO's error, or with the library's
// error failure_message when GIO gave none.
GDBusProxy *make_layer_proxy(const gchar *name, const gchar *path, const gchar *interface,
                             const gchar *failure_message, GError **error);
// Releases *proxy (if any), clears it, and runs what GDBus scheduled for the layer's proxies.
void release_layer_proxy(GDBusProxy **proxy);
// Returns proxy after running what GDBus scheduled for the layer's proxies, so that a name
// owner that changed (a restarted Coordinator) is known before the proxy is called.
GDBusProxy *refresh_layer_proxy(GDBusProxy *proxy);
// Calls method synchronously with the floating args; NULL with the error when the call
// fails or (reply_type not NULL) its reply has another type.
GVariant *call_layer_method(GDBusProxy *proxy, const gchar *method, GVariant *args,
                            const GVariantType *reply_type, GError **error);
// Ends one subscription on the connection it was made on and forgets the connection.
void end_bus_subscription(guint subscription_id, GDBusConnection *fallback);

#endif
