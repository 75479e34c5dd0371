// Socket layer: discovery of a channel's command socket over D-Bus and its connection.
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>
#include <syslog.h>

#include "socket/socket_internal.h"

namespace {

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

// The connection attempt proper; the caller holds clientlock.
gboolean connect_locked(gint video_channel) {
  if (socket_layer.clients == nullptr) return FALSE;
  const gint index = video_channel - 1;
  if (g_atomic_pointer_get(&socket_layer.clients[index]) != nullptr) return TRUE;

  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (connection == nullptr) {
    syslog(LOG_ERR, "%s@%d no connection, return FALSE", "velmora_interface_socket_connect",
           288);
    return FALSE;
  }
  gboolean found =
      get_server_socket_fd_and_path(connection, VELMORA_SOCKET_BUS_NAME, video_channel, nullptr);
  g_object_unref(connection);
  if (!found) return FALSE;

  PtzSocketClient *client = ptz_socket_client_command_new(socket_layer.paths[index], -1, 1);
  if (client == nullptr) {
    syslog(LOG_ERR, "%s@%d socket connection failed, return FALSE",
           "velmora_interface_socket_connect", 310);
    return FALSE;
  }
  // The dispatcher is in place before the slot is published: commands read the slot without
  // clientlock and may send asynchronously at once.
  ptz_socket_client_register_callback(PTZ_SOCKET_CLIENT(client), on_socket_reply, nullptr);
  g_atomic_pointer_set(&socket_layer.clients[index], client);
  return TRUE;
}

}  // namespace

extern "C" {

gboolean get_server_socket_fd_and_path(GDBusConnection *connection, const gchar *bus_name,
                                       gint video_channel, GError **error) {
  static const char kFunction[] = "get_server_socket_fd_and_path";
  if (connection == nullptr) {
    syslog(LOG_ERR, "%s@%d Error calling GetSocket: no dbus connection", kFunction, 81);
    return FALSE;
  }
  if (!channel_in_range(video_channel)) {
    syslog(LOG_ERR, "%s@%d Error calling GetSocket: Video channel outside limit (%d)",
           kFunction, 89, video_channel);
    return FALSE;
  }

  g_autoptr(GDBusMessage) request = nullptr;
  {
    g_autofree gchar *object_path =
        g_strdup_printf(VELMORA_SOCKET_OBJECT_PATH_FORMAT, video_channel);
    request = g_dbus_message_new_method_call(bus_name, object_path, VELMORA_SOCKET_INTERFACE,
                                             "GetSocket");
  }
  if (request == nullptr) {
    syslog(LOG_ERR, "%s@%d Error calling GetSocket: failed to create request", kFunction, 114);
    return FALSE;
  }

  g_autoptr(GDBusMessage) reply = g_dbus_connection_send_message_with_reply_sync(
      connection, request, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, error);
  if (reply == nullptr) {
    syslog(LOG_ERR, "%s@%d Error calling GetSocket: no reply", kFunction, 127);
    return FALSE;
  }
  // An error reply is a plain failure: the caller retries on its next command.
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) return FALSE;

  GUnixFDList *fd_list = g_dbus_message_get_unix_fd_list(reply);
  if (fd_list == nullptr) {
    syslog(LOG_ERR, "%s@%d Error calling GetSocket: no fd_list in reply", kFunction, 144);
    return FALSE;
  }
  GVariant *body = g_dbus_message_get_body(reply);
  if (body == nullptr) {
    syslog(LOG_ERR, "%s@%d Error calling GetSocket: no body in reply", kFunction, 153);
    return FALSE;
  }

  const gint index = video_channel - 1;
  g_free(socket_layer.paths[index]);
  socket_layer.paths[index] = dup_socket_path(body);
  if (socket_layer.paths[index] == nullptr) {
    syslog(LOG_ERR, "%s@%d Error calling GetSocket: no socket path in reply", kFunction, 162);
    return FALSE;
  }

  // g_unix_fd_list_get hands back a duplicate. The client connects by path and nothing reads
  // the descriptor, so it is closed once checked; only its number is kept.
  gint fd = g_unix_fd_list_get_length(fd_list) > 0 ? g_unix_fd_list_get(fd_list, 0, error) : -1;
  socket_layer.fds[index] = fd;
  if (fd == -1) {
    syslog(LOG_ERR, "%s@%d Error calling GetSocket: invalid fd in fd_list", kFunction, 168);
    return FALSE;
  }
  g_close(fd, nullptr);
  return TRUE;
}

gboolean velmora_interface_socket_connect(gint video_channel) {
  if (!channel_in_range(video_channel)) {
    g_return_if_fail_warning(nullptr, "velmora_interface_socket_connect",
                             "(video_channel > 0) && (video_channel <= channels)");
    return FALSE;
  }

  // Held across the whole attempt, so that first commands on one channel make one client.
  SOCKET_LOCK(clientlock);
  gboolean connected = connect_locked(video_channel);
  SOCKET_UNLOCK(clientlock);
  return connected;
}

void ptz_ss_user_data_destroy(gpointer data) { g_free(data); }

}  // extern "C"
