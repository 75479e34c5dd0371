// SPDX-License-Identifier: LGPL-2.1-or-later
#include "recording_peer.h"

#include <stdexcept>

// Opens a bus connection separate from the process's shared one and answers the method calls
// arriving on it from a message filter, without registering any object. Filter hands incoming
// calls to Handle, which records them in calls_, looks for a programmed answer in answers_ and
// sends the reply itself. Tests program answers and read calls from their own thread while the
// filter runs in another, so both containers are used under mutex_. Calls addressed to a
// well-known name arrive only once Own has taken that name.
RecordingPeer::RecordingPeer() {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) g_error("no system bus address: %s", error->message);
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) g_error("cannot connect the peer: %s", error->message);
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  filter_id_ = g_dbus_connection_add_filter(connection_, &RecordingPeer::Filter, this, nullptr);
}

RecordingPeer::~RecordingPeer() {
  // The filter holds a plain pointer to this object, so it is removed before the connection and
  // the answers go.
  g_dbus_connection_remove_filter(connection_, filter_id_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  for (auto &entry : answers_)
    if (entry.second.reply != nullptr) g_variant_unref(entry.second.reply);
}

bool RecordingPeer::Own(const char *name) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 result = 0;
  if (reply != nullptr) g_variant_get(reply, "(u)", &result);
  // A failed call leaves result at 0 and so counts as not owned, as does 3, the bus's answer when
  // another connection has the name.
  return result == 1 || result == 4;  // primary owner, or already owner
}

void RecordingPeer::Release(const char *name) {
  GVariant *reply =
      g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

void RecordingPeer::SetReply(const std::string &method, GVariant *reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  Answer &answer = answers_[method];
  if (answer.reply != nullptr) g_variant_unref(answer.reply);
  // Sinking takes over a floating reference or adds one to an ordinary value, so answers_ owns
  // exactly one reference either way.
  answer.reply = g_variant_ref_sink(reply);
  // Handle treats a non-empty error_name as an error answer, so an earlier SetError must be wiped
  // for this reply to be used.
  answer.error_name.clear();
}

void RecordingPeer::SetError(const std::string &method, const std::string &error_name,
                             const std::string &message) {
  std::lock_guard<std::mutex> lock(mutex_);
  Answer &answer = answers_[method];
  g_clear_pointer(&answer.reply, g_variant_unref);
  answer.error_name = error_name;
  answer.error_message = message;
}

void RecordingPeer::ClearReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &entry : answers_)
    if (entry.second.reply != nullptr) g_variant_unref(entry.second.reply);
  answers_.clear();
}

std::vector<RecordedCall> RecordingPeer::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void RecordingPeer::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

bool RecordingPeer::EmitSignal(const char *path, const char *interface, const char *member,
                               GVariant *parameters) {
  gboolean ok = g_dbus_connection_emit_signal(connection_, nullptr, path, interface, member,
                                              parameters, nullptr);
  // Emitting only queues the signal; the flush blocks until it has been written out to the bus.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  return ok;
}

std::string RecordingPeer::unique_name() const {
  return g_dbus_connection_get_unique_name(connection_);
}

GDBusMessage *RecordingPeer::Filter(GDBusConnection *connection, GDBusMessage *message,
                                    gboolean incoming, gpointer user_data) {
  (void)connection;
  // Returning the message lets GDBus process it as usual. Replies to this connection's own calls
  // must pass, or the synchronous calls in Own and Release would not get their results.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  return static_cast<RecordingPeer *>(user_data)->Handle(message);
}

GDBusMessage *RecordingPeer::Handle(GDBusMessage *message) {
  RecordedCall call;
  call.path = g_dbus_message_get_path(message) ? g_dbus_message_get_path(message) : "";
  call.interface =
      g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "";
  call.method = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
  GVariant *body = g_dbus_message_get_body(message);
  // A call without arguments may have no body at all; it is recorded with signature "()" and empty
  // args.
  call.signature = body ? g_variant_get_type_string(body) : "()";
  if (body != nullptr) {
    g_autofree gchar *printed = g_variant_print(body, FALSE);
    call.args = printed;
  }

  g_autoptr(GDBusMessage) reply = nullptr;
  {
    // The call is recorded before its reply is sent, so a test that has received the reply already
    // finds the call in Calls().
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    // Property reads are answered per property: "Get:DriverMoveCapabilities".
    std::string key = call.method;
    // The type check comes first because g_variant_get needs a matching format. A Get for
    // DriverMoveCapabilities uses the key "Get:DriverMoveCapabilities" if that is programmed, and
    // otherwise stays with plain "Get".
    if (key == "Get" && body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
      const gchar *property = nullptr;
      g_variant_get(body, "(&s&s)", nullptr, &property);
      if (answers_.count("Get:" + std::string(property))) key = "Get:" + std::string(property);
    }
    auto it = answers_.find(key);
    if (it != answers_.end() && !it->second.error_name.empty()) {
      reply = g_dbus_message_new_method_error_literal(message, it->second.error_name.c_str(),
                                                      it->second.error_message.c_str());
    } else {
      reply = g_dbus_message_new_method_reply(message);
      // The message takes its own reference to the body, so the stored answer can serve further
      // calls, and ClearReplies may drop it while this reply is still being sent.
      if (it != answers_.end() && it->second.reply != nullptr)
        g_dbus_message_set_body(reply, it->second.reply);
    }
  }
  g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(message);  // consumed: the call goes no further
  return nullptr;
}
