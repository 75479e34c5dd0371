// Socket layer: module state, its locks, initialisation and clean-up.
#include <string.h>

#include "socket/socket_internal.h"

extern "C" {
// Exported lock objects (g__clientlock_lock, ...), alive from load to unload.
// clientlock: the socket client, path and descriptor tables and their size; held across a
// whole connection attempt.
G_LOCK_DEFINE(clientlock);
// counterlock: socket_layer.sequence.
G_LOCK_DEFINE(counterlock);
// cblistlock: socket_layer.pending.
G_LOCK_DEFINE(cblistlock);
}

SocketLayerState socket_layer = {};

namespace {

// Grows a table of `old_size` slots to `new_size`, zero-filling the new slots.
template <typename T>
T *grow_table(T *table, gint old_size, gint new_size) {
  table = g_renew(T, table, new_size);
  memset(table + old_size, 0, sizeof(T) * static_cast<gsize>(new_size - old_size));
  return table;
}

}  // namespace

PtzSocketClient *socket_layer_client(gint video_channel) {
  auto **clients = static_cast<PtzSocketClient **>(g_atomic_pointer_get(&socket_layer.clients));
  if (clients == nullptr) return nullptr;
  return static_cast<PtzSocketClient *>(g_atomic_pointer_get(&clients[video_channel - 1]));
}

extern "C" {

gboolean velmora_interface_socket_init(gint channels, gint max_presets) {
  g_atomic_int_set(&socket_layer.channels, channels);
  socket_layer.max_presets = max_presets;

  SOCKET_LOCK(clientlock);
  // A later init with more channels grows the tables in place (contents kept), so that no
  // channel that passes the check indexes past them; a smaller count keeps the larger tables.
  if (channels > socket_layer.table_size) {
    gint old_size = socket_layer.table_size;
    g_atomic_pointer_set(&socket_layer.clients,
                         grow_table(socket_layer.clients, old_size, channels));
    socket_layer.fds = grow_table(socket_layer.fds, old_size, channels);
    socket_layer.paths = grow_table(socket_layer.paths, old_size, channels);
    socket_layer.table_size = channels;
  }
  gboolean made = socket_layer.clients != nullptr && socket_layer.fds != nullptr &&
                  socket_layer.paths != nullptr;
  SOCKET_UNLOCK(clientlock);
  return made;
}

void velmora_interface_socket_clean_up(void) {
  SOCKET_LOCK(clientlock);
  // Every slot the tables have, and every stored path, also one whose connection attempt
  // failed after GetSocket.
  for (gint i = 0; i < socket_layer.table_size; i++) {
    auto *client = static_cast<PtzSocketClient *>(g_atomic_pointer_get(&socket_layer.clients[i]));
    if (client != nullptr) {
      g_atomic_pointer_set(&socket_layer.clients[i], nullptr);
      g_object_unref(client);
    }
    g_clear_pointer(&socket_layer.paths[i], g_free);
  }
  PtzSocketClient **clients = socket_layer.clients;
  g_atomic_pointer_set(&socket_layer.clients, nullptr);
  g_free(clients);
  g_clear_pointer(&socket_layer.paths, g_free);
  g_clear_pointer(&socket_layer.fds, g_free);
  socket_layer.table_size = 0;
  SOCKET_UNLOCK(clientlock);

  g_atomic_int_set(&socket_layer.channels, 0);
  socket_layer.max_presets = 0;
}

}  // extern "C"
