/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Internal interface of the bus layer: its module state and the helpers its operations
// share.
#ifndef VELMORA_DBUS_INTERNAL_H
#define VELMORA_DBUS_INTERNAL_H

#include <gio/gio.h>
#include <velmora.h>
#include <velmora_common/mutex.h>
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
  // The connection the subscription was made on, so that it is ended there and kept alive
  // meanwhile: a reference owned by the subscriber table's entry, taken over by whoever
  // takes the entry out (the record itself may be freed as soon as the subscription ends).
  GDBusConnection *connection;
};

// The library's subscriptions by id (dbus_events.cpp). subscriber_table_end_all ends each on
// its own connection, drops the connection references and frees the table; it runs outside
// bus_lock, on a table already taken out of dbus_state.
struct SubscriberTable;
SubscriberTable *subscriber_table_new();
void subscriber_table_end_all(SubscriberTable *table);

// bus_lock guards every field of dbus_state. Bus operations run concurrently (init and
// clean-up do not), so each takes it for a few reads and writes of the state and nothing
// more: it is never held across a bus round trip, a proxy's creation or its release
// (g_object_unref, which may end signal subscriptions), a GDBus subscribe or unsubscribe, an
// application callback or a main-context iteration. Lock order: a leaf. No other lock is
// taken while it is held, and it is never taken with any of the socket layer's locks.
extern velmora::Mutex bus_lock;

struct DbusLayerState {
  gint channels GUARDED_BY(bus_lock) = 0;
  gint max_presets GUARDED_BY(bus_lock) = 0;
  gboolean initialized GUARDED_BY(bus_lock) = FALSE;
  // One proxy per channel, NULL until first use; the table owns one reference each. An
  // operation takes a reference of its own for its call, so a concurrent drop never frees a
  // proxy in use. proxy_table_size is the number of slots, which may exceed channels after a
  // re-initialisation with a smaller count.
  GDBusProxy **proxy_table GUARDED_BY(bus_lock) = nullptr;
  gint proxy_table_size GUARDED_BY(bus_lock) = 0;
  // Subscription id -> its SubscriberRecord, with the record's connection reference; owns
  // the references, not the records (dbus_events.cpp).
  SubscriberTable *subscriber_table GUARDED_BY(bus_lock) = nullptr;
  // Lazily made; survives clean-up. Operations take a reference of their own, as above.
  GDBusProxy *user_group_proxy GUARDED_BY(bus_lock) = nullptr;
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
gboolean check_dbus_errors(GError **error) EXCLUDES(bus_lock);
// The first half of check_dbus_errors (the same warning), for an operation that looks at the
// state under the lock it takes anyway.
gboolean check_dbus_error_location(GError **error);
// The bus layer's preset count.
gint layer_max_presets() EXCLUDES(bus_lock);
// The channel's proxy, made on first use: a new reference, which the caller releases once
// its call is done (g_autoptr); the table keeps its own.
// For a call (kCall) the layer's contexts run first, so that the proxy knows a restarted
// Coordinator; a subscription or its end (kSignals) needs only the proxy's connection and
// runs them at most every kSignalsContextPeriodUs, which keeps those calls at the cost of
// the GDBus call they wrap.
enum class ProxyUse { kCall, kSignals };
// Runs the layer's contexts when kSignalsContextPeriodUs has passed since they last ran. The
// proxies that bus calls leave alive get name-owner changes there at every Coordinator
// restart; operations that need no proxy of their own (socket commands, subscriptions) call
// this, so that a process that makes no more bus calls does not keep them. Any thread; never
// blocks.
void run_layer_contexts_now_and_then();
GDBusProxy *get_coordinator_dbus_proxy(gint video_channel, GError **error,
                                       ProxyUse use = ProxyUse::kCall) EXCLUDES(bus_lock);
// Releases the channel's proxy from the table, so the next operation makes a new one. With
// failed given, only if the slot still holds that proxy: another thread may have put a new
// one there since.
void drop_coordinator_dbus_proxy(gint video_channel, GDBusProxy *failed = nullptr)
    EXCLUDES(bus_lock);
// The user-group proxy, made on first use: a new reference, as above.
GDBusProxy *ref_user_group_dbus_proxy(GError **error) EXCLUDES(bus_lock);
// Makes a proxy (system bus, no properties loaded) with one of the bus layer's own main
// contexts as thread-default; see dbus_proxy.cpp. NULL with GIO's error (or none) on failure.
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

// What the tests look at: the proxy a channel's slot holds now (borrowed, NULL when empty
// or outside the table), whether the table exists, and the cached user-group proxy, which
// forget_user_group_proxy releases so that a test starts without one.
GDBusProxy *peek_channel_proxy(gint video_channel) EXCLUDES(bus_lock);
bool proxy_table_exists() EXCLUDES(bus_lock);
GDBusProxy *peek_user_group_proxy() EXCLUDES(bus_lock);
void forget_user_group_proxy() EXCLUDES(bus_lock);

#endif
