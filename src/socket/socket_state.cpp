// SPDX-License-Identifier: LGPL-2.1-or-later
// Socket layer: module state, its locks, initialisation and clean-up.
#include <string.h>
#include <velmora_common/ptz_serialize.h>
#include <velmora_common/ptz_settings.h>

#include "socket/socket_internal.h"

extern "C" {
// Exported lock objects (g__clientlock_lock, ...), alive from load to unload.
// Lock order: none. No path holds two of these at once, none is held across a bus round
// trip, a socket client's send, creation or last unref, a thread join or an application
// callback (see SocketLayerState).
// clientlock: the socket client, path, descriptor and connecting tables, their size and the
// generation; held only to read or swap slots, never across a connection attempt.
G_LOCK_DEFINE(clientlock);
// counterlock: socket_layer.sequence.
G_LOCK_DEFINE(counterlock);
// cblistlock: socket_layer.pending and socket_layer.accepting.
G_LOCK_DEFINE(cblistlock);
}

velmora::Mutex clientlock_mutex{&G_LOCK_NAME(clientlock)};
velmora::Mutex counterlock_mutex{&G_LOCK_NAME(counterlock)};
velmora::Mutex cblistlock_mutex{&G_LOCK_NAME(cblistlock)};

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

namespace {

// The calling thread's scratch arrays (ScratchArray), freed when the thread ends.
struct ThreadScratch {
  GArray *arrays[ScratchArray::kSlots] = {};
  bool busy[ScratchArray::kSlots] = {};
  ~ThreadScratch() {
    for (GArray *array : arrays)
      if (array != nullptr) g_array_free(array, TRUE);
  }
};
thread_local ThreadScratch scratch;

}  // namespace

ScratchArray::ScratchArray(Slot slot) : slot_(slot), owned_(scratch.busy[slot]) {
  if (owned_) {
    array_ = ptz_serialize_create_array();
    return;
  }
  if (scratch.arrays[slot] == nullptr) scratch.arrays[slot] = ptz_serialize_create_array();
  array_ = scratch.arrays[slot];
  g_array_set_size(array_, 0);
  scratch.busy[slot] = true;
}

ScratchArray::~ScratchArray() {
  if (owned_) {
    g_array_free(array_, TRUE);
    return;
  }
  scratch.busy[slot_] = false;
  // A large request is not kept for the life of the thread.
  if (array_->len > 4096) {
    g_array_free(array_, TRUE);
    scratch.arrays[slot_] = nullptr;
  }
}

PtzSocketClient *socket_layer_client(gint video_channel) {
  auto **clients = static_cast<PtzSocketClient **>(g_atomic_pointer_get(&socket_layer.clients));
  if (clients == nullptr) return nullptr;
  return static_cast<PtzSocketClient *>(g_atomic_pointer_get(&clients[video_channel - 1]));
}

extern "C" {

gboolean velmora_interface_socket_init(gint channels, gint max_presets) {
  g_atomic_int_set(&socket_layer.channels, channels);
  socket_layer.max_presets = max_presets;
  // Read from the settings the front has just loaded; a missing or unusable value leaves the
  // default.
  gint reply_timeout_ms = 0;
  ptz_settings_get_custom_int(VELMORA_CONF_GROUP_PTZ, VELMORA_CONF_KEY_SOCKET_REPLY_TIMEOUT,
                              &reply_timeout_ms);
  g_atomic_int_set(&socket_layer.reply_timeout_ms, reply_timeout_ms > 0 ? reply_timeout_ms : 0);

  gboolean made;
  {
    SOCKET_LOCKER(locker, clientlock);
    // A later init with more channels grows the tables in place (contents kept), so that no
    // channel that passes the check indexes past them; a smaller count keeps the larger tables.
    if (channels > socket_layer.table_size) {
      gint old_size = socket_layer.table_size;
      g_atomic_pointer_set(&socket_layer.clients,
                           grow_table(socket_layer.clients, old_size, channels));
      socket_layer.fds = grow_table(socket_layer.fds, old_size, channels);
      socket_layer.paths = grow_table(socket_layer.paths, old_size, channels);
      socket_layer.connecting = grow_table(socket_layer.connecting, old_size, channels);
      socket_layer.retired = grow_table(socket_layer.retired, old_size, channels);
      socket_layer.table_size = channels;
    }
    made = socket_layer.clients != nullptr && socket_layer.fds != nullptr &&
           socket_layer.paths != nullptr;
  }

  SOCKET_LOCKER(locker, cblistlock);
  socket_layer.accepting = TRUE;
  return made;
}

void velmora_interface_socket_clean_up(void) {
  // New asynchronous sends are refused from here on.
  {
    SOCKET_LOCKER(locker, cblistlock);
    socket_layer.accepting = FALSE;
  }

  // The clients are taken out under the lock and released outside it: a client's last unref
  // joins its reader thread, whose callback may be waiting for clientlock.
  PtzSocketClient **clients;
  gint size;
  {
    SOCKET_LOCKER(locker, clientlock);
    clients = socket_layer.clients;
    size = socket_layer.table_size;
    g_atomic_pointer_set(&socket_layer.clients, nullptr);
    for (gint i = 0; i < size; i++) g_clear_pointer(&socket_layer.paths[i], g_free);
    g_clear_pointer(&socket_layer.paths, g_free);
    g_clear_pointer(&socket_layer.fds, g_free);
    g_clear_pointer(&socket_layer.connecting, g_free);
    g_clear_pointer(&socket_layer.retired, g_free);
    socket_layer.table_size = 0;
    socket_layer.generation++;
  }
  socket_layer_wake_connect_waiters();

  for (gint i = 0; i < size; i++) {
    if (clients[i] != nullptr) g_object_unref(clients[i]);
  }
  g_free(clients);
  // Whatever is still pending (a client another thread still holds, a reply never come)
  // fails now, so that no callback runs after this returns.
  socket_layer_fail_all_pending();

  g_atomic_int_set(&socket_layer.channels, 0);
  socket_layer.max_presets = 0;
}

}  // extern "C"
