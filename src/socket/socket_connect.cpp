// SPDX-License-Identifier: LGPL-2.1-or-later
// Socket layer: discovery of a channel's command socket over D-Bus and its connection.
//
// A connection attempt runs outside clientlock: the "GetSocket" round trip and the client's
// creation happen with no lock held, while the channel's connecting flag makes the other
// commands of that channel wait for the attempt (on connect_cond) rather than start their
// own. A channel is connected again, with a new "GetSocket", whenever its client's
// connection is known to be broken or refused, so that a Coordinator restarted with another
// socket path is found on the next command.
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>
#include <syslog.h>

#include "socket/socket_internal.h"

namespace {

// Signalled (with clientlock) when a connection attempt ends or clean-up runs.
GCond connect_cond;

gboolean channel_in_range(gint video_channel) {
  return video_channel > 0 && video_channel <= g_atomic_int_get(&socket_layer.channels);
}

// Duplicate of the body's first child when it is a string; NULL for any other body shape.
gchar *dup_socket_path(GVariant *body) {
  if (!g_variant_is_container(body) || g_variant_n_children(body) < 1) return nullptr;
  g_autoptr(GVariant) child = g_variant_get_child_value(body, 0);
  if (!g_variant_is_of_type(child, G_VARIANT_TYPE_STRING)) return nullptr;
  return g_variant_dup_string(child, nullptr);
}

// What one "GetSocket" round trip found.
struct SocketAnswer {
  gboolean found = FALSE;     // a path and a valid descriptor
  gboolean has_path = FALSE;  // the path slot is to be written (with path, maybe NULL)
  gboolean has_fd = FALSE;    // the descriptor slot is to be written
  velmora::GFreePtr<gchar> path;
  gint fd = -1;
  velmora::UniqueFd descriptor;  // the connected socket handed over, for the client to adopt
};

// The round trip of get_server_socket_fd_and_path, with its log lines, touching no table.
void ask_socket(GDBusConnection *connection, const gchar *bus_name, gint video_channel,
                SocketAnswer *answer, GError **error) {
  static const char kFunction[] = "get_server_socket_fd_and_path";
  if (connection == nullptr) {
    SOCKET_SYSLOG(LOG_ERR, "%s@%d Error calling GetSocket: no dbus connection", kFunction, 81);
    return;
  }
  if (!channel_in_range(video_channel)) {
    SOCKET_SYSLOG(LOG_ERR, "%s@%d Error calling GetSocket: Video channel outside limit (%d)",
                  kFunction, 89, video_channel);
    return;
  }

  g_autoptr(GDBusMessage) request = nullptr;
  {
    g_autofree gchar *object_path = g_strdup_printf(VELMORA_BUS_SOCKET_PATH_FORMAT, video_channel);
    request = g_dbus_message_new_method_call(bus_name, object_path, VELMORA_BUS_SOCKET_INTERFACE,
                                             VELMORA_METHOD_GET_SOCKET);
  }
  if (request == nullptr) {
    SOCKET_SYSLOG(LOG_ERR, "%s@%d Error calling GetSocket: failed to create request", kFunction,
                  114);
    return;
  }

  g_autoptr(GDBusMessage) reply = g_dbus_connection_send_message_with_reply_sync(
      connection, request, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, error);
  if (reply == nullptr) {
    SOCKET_SYSLOG(LOG_ERR, "%s@%d Error calling GetSocket: no reply", kFunction, 127);
    return;
  }
  // An error reply is a plain failure: the caller retries on its next command.
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) return;

  GUnixFDList *fd_list = g_dbus_message_get_unix_fd_list(reply);
  if (fd_list == nullptr) {
    SOCKET_SYSLOG(LOG_ERR, "%s@%d Error calling GetSocket: no fd_list in reply", kFunction, 144);
    return;
  }
  GVariant *body = g_dbus_message_get_body(reply);
  if (body == nullptr) {
    SOCKET_SYSLOG(LOG_ERR, "%s@%d Error calling GetSocket: no body in reply", kFunction, 153);
    return;
  }

  answer->has_path = TRUE;
  answer->path.reset(dup_socket_path(body));
  if (answer->path == nullptr) {
    SOCKET_SYSLOG(LOG_ERR, "%s@%d Error calling GetSocket: no socket path in reply", kFunction,
                  162);
    return;
  }

  // g_unix_fd_list_get hands back a duplicate, connected to the channel's socket: the client
  // adopts it, so whoever the bus lets ask for the socket may use it, whatever the socket
  // file's mode. Only its number goes into the table.
  answer->has_fd = TRUE;
  answer->descriptor.reset(
      g_unix_fd_list_get_length(fd_list) > 0 ? g_unix_fd_list_get(fd_list, 0, error) : -1);
  answer->fd = answer->descriptor.get();
  if (answer->fd == -1) {
    SOCKET_SYSLOG(LOG_ERR, "%s@%d Error calling GetSocket: invalid fd in fd_list", kFunction, 168);
    return;
  }
  answer->found = TRUE;
}

// Writes what the round trip found into the channel's slots; the caller holds clientlock
// and has checked that the tables exist.
void store_answer_locked(gint index, SocketAnswer *answer) REQUIRES(clientlock_mutex) {
  if (answer->has_path) {
    g_free(socket_layer.paths[index]);
    socket_layer.paths[index] = answer->path.release();
  }
  if (answer->has_fd) socket_layer.fds[index] = answer->fd;
}

// A connected client, with both dispatchers registered, or NULL (logged): on the descriptor
// handed over when it is a connected socket, else by path. A client on a handed-over
// descriptor does not reconnect by path after a break: the layer asks "GetSocket" again.
PtzSocketClient *open_client(const gchar *path, velmora::UniqueFd descriptor) {
  PtzSocketClient *client = nullptr;
  if (descriptor.valid())
    client = ptz_socket_client_command_new_from_fd(descriptor.release(), path, -1, 0);
  if (client == nullptr) client = ptz_socket_client_command_new(path, -1, 1);
  if (client == nullptr) {
    SOCKET_SYSLOG(LOG_ERR, "%s@%d socket connection failed, return FALSE",
                  "velmora_interface_socket_connect", 310);
    return nullptr;
  }
  // The dispatchers are in place before the slot is published: another command may send
  // asynchronously on it at once.
  ptz_socket_client_register_callback(PTZ_SOCKET_CLIENT(client), on_socket_reply, nullptr);
  ptz_socket_client_register_failure_callback(client, on_socket_failure);
  ptz_socket_client_set_async_limits(client, g_atomic_int_get(&socket_layer.reply_timeout_ms),
                                     VELMORA_SOCKET_MAX_PENDING);
  return client;
}

// The attempt proper, with no lock held: "GetSocket", then a client for the path.
PtzSocketClient *attempt(gint video_channel, SocketAnswer *answer) {
  g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (connection == nullptr) {
    SOCKET_SYSLOG(LOG_ERR, "%s@%d no connection, return FALSE", "velmora_interface_socket_connect",
                  288);
    return nullptr;
  }
  ask_socket(connection, VELMORA_BUS_SOCKET_NAME, video_channel, answer, nullptr);
  if (!answer->found) return nullptr;
  return open_client(answer->path.get(), std::move(answer->descriptor));
}

// A new reference to a usable client of the channel: the slot's, unless it is empty, is
// `stale` or is known to be broken; then a new one from a new attempt (or the attempt of
// another command, waited for). NULL when no client could be made or the layer is not
// initialised.
PtzSocketClient *connect_channel(gint video_channel, PtzSocketClient *stale) {
  const gint index = video_channel - 1;
  // Released after the lock: this may be the old client's last reference, whose release
  // fails its commands in flight and joins its reader thread. Declared before the locker so
  // that it is let go after it.
  velmora::ObjectPtr<PtzSocketClient> replaced;
  SOCKET_LOCKER(locker, clientlock);
  gboolean waited = FALSE;
  for (;;) {
    if (socket_layer.clients == nullptr || index >= socket_layer.table_size) return nullptr;
    PtzSocketClient *current = socket_layer.clients[index];
    if (current != nullptr && current != stale && ptz_socket_client_is_connected(current)) {
      g_object_ref(current);
      return current;
    }
    if (!socket_layer.connecting[index]) {
      // The attempt we waited for failed: that is this command's failure too, so that a
      // queue of commands does not make one round trip each against a Coordinator away.
      if (waited) return nullptr;
      break;
    }
    locker.wait(&connect_cond);
    waited = TRUE;
  }
  socket_layer.connecting[index] = TRUE;
  const guint generation = socket_layer.generation;
  locker.unlock();

  SocketAnswer answer;
  PtzSocketClient *client = attempt(video_channel, &answer);

  locker.lock();
  if (socket_layer.generation == generation) {
    store_answer_locked(index, &answer);
    socket_layer.connecting[index] = FALSE;
    if (client != nullptr) {
      replaced.reset(socket_layer.clients[index]);
      if (replaced != nullptr) socket_layer.retired[index] = replaced.get();
      g_atomic_pointer_set(&socket_layer.clients[index], g_object_ref(client));
    }
  } else if (client != nullptr) {
    // Cleaned up meanwhile: this client belongs to no table.
    replaced.reset(g_steal_pointer(&client));
  }
  g_cond_broadcast(&connect_cond);
  return client;
}

}  // namespace

PtzSocketClient *socket_layer_acquire(gint video_channel) {
  return connect_channel(video_channel, nullptr);
}

PtzSocketClient *socket_layer_reconnect(PtzSocketClient *stale) {
  gint channel = 0;
  {
    SOCKET_LOCKER(locker, clientlock);
    for (gint i = 0; socket_layer.clients != nullptr && i < socket_layer.table_size; i++) {
      if (socket_layer.clients[i] == stale) channel = i + 1;
    }
    // Replaced meanwhile by another command's reconnection: that channel's new client serves.
    for (gint i = 0; channel == 0 && socket_layer.clients != nullptr && i < socket_layer.table_size;
         i++) {
      if (socket_layer.retired[i] == stale) channel = i + 1;
    }
  }
  if (channel == 0 || !channel_in_range(channel)) return nullptr;
  return connect_channel(channel, stale);
}

void socket_layer_wake_connect_waiters(void) {
  SOCKET_LOCKER(locker, clientlock);
  g_cond_broadcast(&connect_cond);
}

extern "C" {

gboolean get_server_socket_fd_and_path(GDBusConnection *connection, const gchar *bus_name,
                                       gint video_channel,
                                       GError **error) NO_THREAD_SAFETY_ANALYSIS {
  // Writes the tables without a lock of its own: its caller holds clientlock (velmora.h).
  if (connection != nullptr && bus_name == nullptr) {
    g_return_if_fail_warning(nullptr, "get_server_socket_fd_and_path", "bus_name != NULL");
    return FALSE;
  }
  SocketAnswer answer;
  ask_socket(connection, bus_name, video_channel, &answer, error);
  if (socket_layer.paths != nullptr && video_channel - 1 < socket_layer.table_size &&
      (answer.has_path || answer.has_fd))
    store_answer_locked(video_channel - 1, &answer);
  return answer.found;
}

gboolean velmora_interface_socket_connect(gint video_channel) {
  if (!channel_in_range(video_channel)) {
    g_return_if_fail_warning(nullptr, "velmora_interface_socket_connect",
                             "(video_channel > 0) && (video_channel <= channels)");
    return FALSE;
  }
  velmora::ObjectPtr<PtzSocketClient> client(connect_channel(video_channel, nullptr));
  return client != nullptr;
}

void ptz_ss_user_data_destroy(gpointer data) { g_free(data); }

}  // extern "C"
