// SPDX-License-Identifier: LGPL-2.1-or-later
// Socket layer: the pending-reply table of the asynchronous sends, by sequence number, and
// the ending of each entry: its callback runs once, outside every lock, with the reply or
// with an error payload of the library's own.
#include <velmora_common/ptz_serialize.h>

#include <utility>
#include <vector>

#include "socket/socket_internal.h"

// Robin Hood placement: along a probe run, entries sit in order of their distance from
// home, so a lookup stops at the first entry nearer its home than the key would be, and a
// removal shifts back only the entries after it that are away from their home. Numbers are
// issued in order, so nearly every entry sits at its home: a removal is one step, however
// many requests are in flight (a plain linear-probing removal walks the whole run of
// consecutive numbers behind it).
gsize PendingReplies::distance(gsize at) const {
  return (at - home(slots_[at].sequence)) & (capacity_ - 1);
}

gsize PendingReplies::probe(guint32 sequence) const {
  const gsize mask = capacity_ - 1;
  gsize at = home(sequence);
  for (gsize travelled = 0; slots_[at].used; travelled++, at = (at + 1) & mask) {
    if (slots_[at].sequence == sequence) return at;
    if (distance(at) < travelled) return capacity_;  // it would sit here: not listed
  }
  return capacity_;
}

void PendingReplies::place(PendingReply entry) {
  const gsize mask = capacity_ - 1;
  gsize at = home(entry.sequence);
  for (gsize travelled = 0;; travelled++, at = (at + 1) & mask) {
    if (!slots_[at].used) {
      slots_[at] = entry;
      return;
    }
    const gsize theirs = distance(at);
    if (theirs < travelled) {
      // The entry here is nearer its home: it moves on, this one takes its slot.
      std::swap(entry, slots_[at]);
      travelled = theirs;
    }
  }
}

void PendingReplies::grow() {
  PendingReply *old = slots_;
  const gsize old_capacity = capacity_;
  capacity_ = old_capacity == 0 ? 64 : old_capacity * 2;
  slots_ = g_new0(PendingReply, capacity_);
  for (gsize i = 0; i < old_capacity; i++)
    if (old[i].used) place(old[i]);
  g_free(old);
}

bool PendingReplies::insert(guint32 sequence, ReplyHandler *handler, PTZReplyCallback callback,
                            gpointer user_data) {
  if ((count_ + 1) * 2 > capacity_) grow();
  if (probe(sequence) != capacity_) return false;
  place(PendingReply{sequence, handler, callback, user_data, true});
  count_++;
  return true;
}

bool PendingReplies::take(guint32 sequence, PendingReply *taken) {
  if (count_ == 0) return false;
  const gsize mask = capacity_ - 1;
  gsize hole = probe(sequence);
  if (hole == capacity_) return false;
  *taken = slots_[hole];
  // The entries after the hole that are away from their home move back by one; the first
  // free slot or entry at its home ends the run.
  for (gsize at = (hole + 1) & mask; slots_[at].used && distance(at) != 0;
       hole = at, at = (at + 1) & mask)
    slots_[hole] = slots_[at];
  slots_[hole] = PendingReply{};
  count_--;
  return true;
}

guint32 next_sequence(void) {
  SOCKET_LOCKER(locker, counterlock);
  return socket_layer.sequence++;
}

// Unlinks the PendingReply with this sequence number and hands back a copy of it; FALSE
// when there is none.
gboolean take_pending(guint32 sequence, PendingReply *taken) {
  SOCKET_LOCKER(locker, cblistlock);
  return socket_layer.pending.take(sequence, taken);
}

// Lists the handler under a sequence number drawn from the counter that is not pending
// already (after a wrap, an entry left from long ago must not be matched to a new reply).
// FALSE when the layer is cleaned up.
gboolean add_pending(ReplyHandler *handler, PTZReplyCallback callback, gpointer user_data,
                     guint32 *sequence) {
  for (;;) {
    *sequence = next_sequence();
    SOCKET_LOCKER(locker, cblistlock);
    if (!socket_layer.accepting) return FALSE;
    if (socket_layer.pending.insert(*sequence, handler, callback, user_data)) return TRUE;
  }
}

// Calls the entry's callback (outside every lock) and releases its handler.
void dispatch_pending(const PendingReply &entry, const guint8 *payload, gint32 length) {
  if (entry.handler == nullptr) {
    if (entry.callback != nullptr) entry.callback(entry.user_data, payload, length);
    return;
  }
  velmora::GFreePtr<ReplyHandler> handler(entry.handler);
  if (handler->callback != nullptr) handler->callback(handler->user_data, payload, length);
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
  SOCKET_LOCKER(locker, cblistlock);
  return socket_layer.pending.size();
}

gboolean socket_layer_add_pending(guint32 sequence, ReplyHandler *handler) {
  SOCKET_LOCKER(locker, cblistlock);
  return socket_layer.pending.insert(sequence, handler);
}

namespace {

// Takes every entry out of the table.
std::vector<PendingReply> steal_pending() {
  std::vector<PendingReply> entries;
  SOCKET_LOCKER(locker, cblistlock);
  entries.reserve(socket_layer.pending.size());
  socket_layer.pending.take_all([&](const PendingReply &entry) { entries.push_back(entry); });
  return entries;
}

}  // namespace

guint socket_layer_drop_pending(void) {
  std::vector<PendingReply> entries = steal_pending();
  for (const PendingReply &entry : entries) g_free(entry.handler);
  return static_cast<guint>(entries.size());
}

void socket_layer_fail_all_pending(void) {
  for (const PendingReply &entry : steal_pending())
    dispatch_pending_error(entry, VELMORA_MSG_SOCKET_SEND_FAILED);
}

void on_socket_failure(gpointer /*client*/, gpointer tag) {
  PendingReply entry;
  if (take_pending(GPOINTER_TO_UINT(tag), &entry))
    dispatch_pending_error(entry, VELMORA_MSG_SOCKET_SEND_FAILED);
}
