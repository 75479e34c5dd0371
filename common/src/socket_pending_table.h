/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The client's table of outstanding asynchronous requests.
#ifndef VELMORA_COMMON_SOCKET_PENDING_TABLE_H
#define VELMORA_COMMON_SOCKET_PENDING_TABLE_H

#include <glib.h>

#include <vector>

namespace ptz_client {

struct Connection;

// Asynchronous wire tags are even, so an odd value names no request.
constexpr guint32 kNoRequest = 1;

// An asynchronous request whose reply has not come.
struct AsyncRequest {
  guint32 wire_tag = 0;
  bool used = false;
  gpointer tag = nullptr;            // the caller's opaque tag
  const Connection *conn = nullptr;  // the connection it went out on (identity only)
  gint64 deadline = 0;               // monotonic microseconds: its loss is reported then
  // Neighbours in deadline order, by wire tag (kNoRequest: none).
  guint32 older = kNoRequest;
  guint32 newer = kNoRequest;
};

// The asynchronous requests whose reply has not come, by wire tag. Wire tags are issued in
// sequence, so a table indexed by the tag modulo its size finds each in one step and holds
// a window of outstanding requests without an allocation per request. The table is kept at
// most half full (it grows with the number outstanding, never with the distance between
// tags), and a tag whose slot is still taken by a request from a turn of the table ago is
// skipped when tags are issued (usable_for_next), so a request that is never answered
// costs one slot, not a table that doubles each time the tags come round to it.
//
// The requests are also linked in deadline order (through their wire tags, which survive a
// growth of the table), so the next deadline is the oldest request's and a request leaves
// the order in constant time. Requests of one client share one timeout, so a new request
// nearly always goes at the newest end.
class PendingTable {
 public:
  PendingTable() : slots_(64) {}
  bool empty() const { return count_ == 0; }
  gsize size() const { return count_; }
  AsyncRequest *find(guint32 wire_tag) {
    AsyncRequest &slot = slot_of(wire_tag);
    return slot.used && slot.wire_tag == wire_tag ? &slot : nullptr;
  }
  // The request with the earliest deadline, or NULL.
  AsyncRequest *oldest() { return oldest_ == kNoRequest ? nullptr : find(oldest_); }
  // Makes room for one more request; then TRUE when wire_tag can be issued for it.
  bool usable_for_next(guint32 wire_tag) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    return !slot_of(wire_tag).used;
  }
  // wire_tag passed usable_for_next.
  void insert(guint32 wire_tag, gpointer tag, const Connection *conn, gint64 deadline) {
    AsyncRequest &request = slot_of(wire_tag);
    request = AsyncRequest{wire_tag, true, tag, conn, deadline, kNoRequest, kNoRequest};
    guint32 after = newest_;
    while (after != kNoRequest && find(after)->deadline > deadline) after = find(after)->older;
    request.older = after;
    request.newer = after == kNoRequest ? oldest_ : find(after)->newer;
    if (request.older != kNoRequest)
      find(request.older)->newer = wire_tag;
    else
      oldest_ = wire_tag;
    if (request.newer != kNoRequest)
      find(request.newer)->older = wire_tag;
    else
      newest_ = wire_tag;
    count_++;
  }
  void erase(AsyncRequest *request) {
    if (request->older != kNoRequest)
      find(request->older)->newer = request->newer;
    else
      oldest_ = request->newer;
    if (request->newer != kNoRequest)
      find(request->newer)->older = request->older;
    else
      newest_ = request->older;
    *request = AsyncRequest{};
    count_--;
  }
  // Calls take(request) for every request on conn and erases it.
  template <typename Take>
  void take_all(const Connection *conn, Take take) {
    for (AsyncRequest &slot : slots_) {
      if (!slot.used || slot.conn != conn) continue;
      take(slot);
      erase(&slot);
    }
  }

 private:
  // Async wire tags are even: the slot is the tag's sequence number modulo the size.
  AsyncRequest &slot_of(guint32 wire_tag) { return slots_[(wire_tag >> 1) & (slots_.size() - 1)]; }
  void grow() {
    std::vector<AsyncRequest> old(slots_.size() * 2);
    old.swap(slots_);
    for (const AsyncRequest &request : old)
      if (request.used) slot_of(request.wire_tag) = request;
  }
  std::vector<AsyncRequest> slots_;  // a power of two in size
  gsize count_ = 0;
  guint32 oldest_ = kNoRequest;
  guint32 newest_ = kNoRequest;
};

}  // namespace ptz_client

#endif
