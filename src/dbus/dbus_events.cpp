// SPDX-License-Identifier: LGPL-2.1-or-later
// Motion events: subscriptions to the Coordinator's "PtzAction" signal.
#include <velmora.h>

#include <cstring>

#include "dbus/dbus_internal.h"
#include "dbus/subscriber_table.h"

#define DBUS_MSG_SUBSCRIBE_FAILED "Failed to subscribe to dbus"
#define DBUS_MSG_NO_SUBSCRIBER_TABLE "Missing dbus subscriber table"
#define DBUS_MSG_NO_SUBSCRIBER_DATA "Missing dbus subscriber data"

namespace {

void on_ptz_action_signal(GDBusConnection *connection, const gchar *sender_name,
                          const gchar *object_path, const gchar *interface_name,
                          const gchar *signal_name, GVariant *parameters, gpointer user_data) {
  (void)connection;
  (void)sender_name;
  (void)object_path;
  (void)interface_name;
  if (g_strcmp0(signal_name, VELMORA_SIGNAL_PTZ_ACTION) != 0) return;
  auto *record = static_cast<SubscriberRecord *>(user_data);
  // The record reaches this thread through GDBus's own locks, which ThreadSanitizer cannot
  // see; the acquire loads pair with the release stores of subscribe and say so.
  PTZEventCallback callback = __atomic_load_n(&record->callback, __ATOMIC_ACQUIRE);
  gpointer data = __atomic_load_n(&record->user_data, __ATOMIC_ACQUIRE);
  callback(parameters, data);
}

// Writes the channel's object path (VELMORA_BUS_COORDINATOR_PATH "/<channel>", as the
// proxies' VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT) into out: printf would cost as much
// as a third of the subscription. video_channel is a channel of the proxy table (>= 1).
void format_channel_path(gint video_channel, char (&out)[64]) {
  constexpr char kPrefix[] = VELMORA_BUS_COORDINATOR_PATH "/";
  static_assert(sizeof kPrefix + 10 < sizeof out, "room for the channel's digits");
  memcpy(out, kPrefix, sizeof kPrefix - 1);
  char digits[10];
  int n = 0;
  for (guint v = static_cast<guint>(video_channel); n == 0 || v != 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  char *at = out + sizeof kPrefix - 1;
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
}

// Takes subscription_id out of the subscriber table and hands back the reference to the
// connection it was made on; NULL, with nothing taken, when the library holds no such
// subscription.
GDBusConnection *take_subscription_locked(guint subscription_id) REQUIRES(bus_lock) {
  if (dbus_state.subscriber_table == nullptr) return nullptr;
  SubscriberRecord *record = subscriber_table::take(dbus_state.subscriber_table, subscription_id);
  // Out of the table, the record is no longer ours to read once the subscription ends.
  return record != nullptr ? record->connection : nullptr;
}

}  // namespace

SubscriberTable *subscriber_table_new() { return subscriber_table::create(); }

void subscriber_table_end_all(SubscriberTable *table) {
  for (guint i = 0; i <= table->mask; i++) {
    const SubscriberTable::Slot &slot = table->slots[i];
    if (slot.id == 0) continue;
    // GDBus may free the record once the subscription has ended: its connection first.
    GDBusConnection *connection = slot.record->connection;
    g_dbus_connection_signal_unsubscribe(connection, slot.id);
    g_object_unref(connection);
  }
  subscriber_table::destroy(table);
}

extern "C" {

guint velmora_interface_dbus_subscribe_event_ptz_moving(gint video_channel,
                                                        PTZEventCallback callback,
                                                        gpointer user_data, GError **error) {
  if (!check_dbus_errors(error)) return 0;
  g_return_val_if_fail(callback != NULL, 0);
  g_autoptr(GDBusProxy) proxy =
      get_coordinator_dbus_proxy(video_channel, error, ProxyUse::kSignals);
  if (proxy == nullptr) return 0;
  GDBusConnection *dbus_connection = g_dbus_proxy_get_connection(proxy);
  g_return_val_if_fail(dbus_connection != NULL, 0);

  // Ours until GDBus has made the subscription, which then owns it.
  g_autofree SubscriberRecord *owned = g_new0(SubscriberRecord, 1);
  SubscriberRecord *record = owned;
  record->video_channel = video_channel;
  __atomic_store_n(&record->user_data, user_data, __ATOMIC_RELEASE);
  __atomic_store_n(&record->callback, callback, __ATOMIC_RELEASE);

  char path[64];
  format_channel_path(video_channel, path);
  // Only the Coordinator may raise motion events: GDBus matches the well-known name against
  // its current owner, so another connection cannot forge them.
  // GDBus owns the record and frees it (g_free) in the subscribing thread's main context
  // once the subscription has ended and no delivery of it is queued or running, so a
  // callback never reaches a freed record, whichever thread unsubscribes.
  guint id = g_dbus_connection_signal_subscribe(
      dbus_connection, VELMORA_BUS_COORDINATOR_NAME, VELMORA_BUS_COORDINATOR_INTERFACE,
      VELMORA_SIGNAL_PTZ_ACTION, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_ptz_action_signal,
      record, g_free);
  if (id == 0) {
    // GDBus has not taken the record when it made no subscription: g_autofree frees it.
    set_velmora_error(error, DBUS_MSG_SUBSCRIBE_FAILED);
    return 0;
  }
  owned = nullptr;  // GDBus owns the record now
  // Written before the record is published in the table, which is where other threads
  // find it (under bus_lock); nothing reaches it before.
  record->subscription_id = id;
  record->connection = static_cast<GDBusConnection *>(g_object_ref(dbus_connection));
  bool recorded = false;
  {
    velmora::MutexLocker hold(bus_lock);
    if (dbus_state.subscriber_table != nullptr) {
      subscriber_table::insert(dbus_state.subscriber_table, id, record);
      recorded = true;
    }
  }
  if (!recorded) {
    g_object_unref(record->connection);
    // Only a clean-up run against the threading rule takes the tables away meanwhile; a
    // subscription that nothing could end is not left behind.
    g_dbus_connection_signal_unsubscribe(dbus_connection, id);
    set_velmora_error(error, DBUS_MSG_NOT_INITIALIZED);
    return 0;
  }
  return id;
}

gboolean velmora_interface_dbus_unsubscribe_event(gint video_channel, guint subscription_id,
                                                  GError **error) {
  // check_dbus_errors, with its look at the state made under the same lock as the take.
  if (!check_dbus_error_location(error)) return FALSE;
  // Only subscriptions of this library are ended: an id it does not hold may belong to a
  // subscription the application made on the same shared connection. Out of the table
  // first, under the lock, so that of two threads ending one id only one ends it on the bus
  // (GDBus may free the record as soon as it is ended). A subscription is ended on the
  // connection recorded with it, so it needs no proxy.
  g_autoptr(GDBusConnection) connection = nullptr;
  bool initialized;
  {
    velmora::MutexLocker hold(bus_lock);
    initialized = dbus_state.initialized;
    if (initialized) connection = take_subscription_locked(subscription_id);
  }
  if (!initialized) {
    set_velmora_error(error, DBUS_MSG_NOT_INITIALIZED);
    return FALSE;
  }
  if (connection != nullptr) {
    g_dbus_connection_signal_unsubscribe(connection, subscription_id);
    // What the layer's proxy contexts were sent meanwhile is let go now and then, as for a
    // subscription.
    run_layer_contexts_now_and_then();
    return TRUE;
  }
  // An id the library does not hold: the channel's proxy tells a channel out of range (or a
  // Coordinator that cannot be reached) from a subscription that has already ended.
  g_autoptr(GDBusProxy) proxy =
      get_coordinator_dbus_proxy(video_channel, error, ProxyUse::kSignals);
  if (proxy == nullptr) return FALSE;
  {
    velmora::MutexLocker hold(bus_lock);
    connection = take_subscription_locked(subscription_id);
  }
  if (connection != nullptr) g_dbus_connection_signal_unsubscribe(connection, subscription_id);
  return TRUE;
}

gint velmora_interface_dbus_get_video_channel_from_event(guint subscription_id, GError **error) {
  g_return_val_if_fail(error == NULL || *error == NULL, -1);
  gint video_channel = -1;
  const gchar *failure = nullptr;
  {
    velmora::MutexLocker hold(bus_lock);
    if (dbus_state.subscriber_table == nullptr) {
      failure = DBUS_MSG_NO_SUBSCRIBER_TABLE;
    } else {
      // The record stays alive while its id is in the table: a subscription is ended only
      // after its id has left the table.
      const SubscriberRecord *record =
          subscriber_table::lookup(dbus_state.subscriber_table, subscription_id);
      if (record == nullptr)
        failure = DBUS_MSG_NO_SUBSCRIBER_DATA;
      else
        video_channel = record->video_channel;
    }
  }
  if (failure != nullptr) set_velmora_error(error, failure);
  return video_channel;
}

}  // extern "C"
