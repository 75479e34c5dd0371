// SPDX-License-Identifier: LGPL-2.1-or-later
// Socket layer: the pending-reply table of the asynchronous sends, by sequence number, and
// the ending of each entry: its callback runs once, outside every lock, with the reply or
// with an error payload of the library's own.
#include <velmora_common/ptz_serialize.h>

#include <vector>

#include "socket/socket_internal.h"

namespace {

// The pending-reply table, made on first use; the caller holds cblistlock.
GHashTable *pending_table_locked() REQUIRES(cblistlock_mutex) {
  if (socket_layer.pending == nullptr)
    socket_layer.pending = g_hash_table_new(g_direct_hash, g_direct_equal);
  return socket_layer.pending;
}

// Entries released by the dispatcher, kept for the next asynchronous sends so that the
// table costs no allocation per command; at most kKeptEntries. Guarded by cblistlock;
// never destroyed (the nodes stay reachable for the leak checker).
constexpr std::size_t kKeptEntries = 1024;
std::vector<PendingReply *> *const free_entries PT_GUARDED_BY(cblistlock_mutex) =
    new std::vector<PendingReply *>();

PendingReply *new_entry_locked() REQUIRES(cblistlock_mutex) {
  if (free_entries->empty()) return g_new0(PendingReply, 1);
  PendingReply *entry = free_entries->back();
  free_entries->pop_back();
  return entry;
}

void recycle_entry_locked(PendingReply *entry) REQUIRES(cblistlock_mutex) {
  if (free_entries->size() < kKeptEntries)
    free_entries->push_back(entry);
  else
    g_free(entry);
}

}  // namespace

// Unlinks the PendingReply with this sequence number and hands back a copy of it; FALSE
// when there is none.
gboolean take_pending(guint32 sequence, PendingReply *taken) {
  SOCKET_LOCK(cblistlock);
  PendingReply *entry = nullptr;
  if (socket_layer.pending != nullptr) {
    gpointer key = GUINT_TO_POINTER(sequence);
    entry = static_cast<PendingReply *>(g_hash_table_lookup(socket_layer.pending, key));
    if (entry != nullptr) {
      g_hash_table_remove(socket_layer.pending, key);
      *taken = *entry;
      recycle_entry_locked(entry);
    }
  }
  SOCKET_UNLOCK(cblistlock);
  return entry != nullptr;
}

// Lists the handler under a sequence number drawn from the counter that is not pending
// already (after a wrap, an entry left from long ago must not be matched to a new reply).
// FALSE when the layer is cleaned up.
gboolean add_pending(ReplyHandler *handler, guint32 *sequence) {
  for (;;) {
    SOCKET_LOCK(counterlock);
    *sequence = socket_layer.sequence++;
    SOCKET_UNLOCK(counterlock);
    SOCKET_LOCK(cblistlock);
    if (!socket_layer.accepting) {
      SOCKET_UNLOCK(cblistlock);
      return FALSE;
    }
    GHashTable *table = pending_table_locked();
    gpointer key = GUINT_TO_POINTER(*sequence);
    gboolean free_number = !g_hash_table_contains(table, key);
    if (free_number) {
      PendingReply *entry = new_entry_locked();
      entry->sequence = *sequence;
      entry->handler = handler;
      g_hash_table_insert(table, key, entry);
    }
    SOCKET_UNLOCK(cblistlock);
    if (free_number) return TRUE;
  }
}

// Calls the entry's callback (outside every lock) and releases its handler.
void dispatch_pending(const PendingReply &entry, const guint8 *payload, gint32 length) {
  velmora::GFreePtr<ReplyHandler> handler(entry.handler);
  if (handler != nullptr && handler->callback != nullptr)
    handler->callback(handler->user_data, payload, length);
}

// Answers an entry with an error payload of the library's own (domain velmora_error_quark(),
// code 127, message): the callback can tell it from a Coordinator's answer by the domain.
void dispatch_pending_error(const PendingReply &entry, const char *message) {
  velmora::ByteArrayPtr error_payload(ptz_serialize_create_array());
  ptz_serialize_32bit(error_payload.get(), static_cast<gint32>(velmora_error_quark()));
  ptz_serialize_32bit(error_payload.get(), VELMORA_ERROR_CODE);
  ptz_serialize_string(error_payload.get(), message);
  dispatch_pending(entry, reinterpret_cast<const guint8 *>(error_payload->data),
                   -static_cast<gint32>(error_payload->len));
}

guint socket_layer_pending_count(void) {
  SOCKET_LOCK(cblistlock);
  guint count = socket_layer.pending != nullptr ? g_hash_table_size(socket_layer.pending) : 0;
  SOCKET_UNLOCK(cblistlock);
  return count;
}

gboolean socket_layer_add_pending(guint32 sequence, ReplyHandler *handler) {
  SOCKET_LOCK(cblistlock);
  GHashTable *table = pending_table_locked();
  gpointer key = GUINT_TO_POINTER(sequence);
  gboolean added = !g_hash_table_contains(table, key);
  if (added) {
    auto *entry = g_new0(PendingReply, 1);
    entry->sequence = sequence;
    entry->handler = handler;
    g_hash_table_insert(table, key, entry);
  }
  SOCKET_UNLOCK(cblistlock);
  return added;
}

namespace {

// Takes every entry out of the table.
GHashTable *steal_pending() {
  SOCKET_LOCK(cblistlock);
  GHashTable *entries = socket_layer.pending;
  socket_layer.pending = nullptr;
  SOCKET_UNLOCK(cblistlock);
  return entries;
}

}  // namespace

guint socket_layer_drop_pending(void) {
  GHashTable *entries = steal_pending();
  if (entries == nullptr) return 0;
  guint count = g_hash_table_size(entries);
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, entries);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    auto *entry = static_cast<PendingReply *>(value);
    g_free(entry->handler);
    g_free(entry);
  }
  g_hash_table_unref(entries);
  return count;
}

void socket_layer_fail_all_pending(void) {
  GHashTable *entries = steal_pending();
  if (entries == nullptr) return;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, entries);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    auto *entry = static_cast<PendingReply *>(value);
    dispatch_pending_error(*entry, VELMORA_MSG_SOCKET_SEND_FAILED);
    g_free(entry);
  }
  g_hash_table_unref(entries);
}

void on_socket_failure(gpointer /*client*/, gpointer tag) {
  PendingReply entry;
  if (take_pending(GPOINTER_TO_UINT(tag), &entry))
    dispatch_pending_error(entry, VELMORA_MSG_SOCKET_SEND_FAILED);
}
