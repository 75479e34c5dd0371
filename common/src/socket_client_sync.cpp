// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket client: the synchronous path. The caller takes the read token when it is
// free and reads until its own reply has come; otherwise it sleeps until the token holder
// has handed the reply over or passes the token on.
#include <algorithm>

#include "socket_client_core.h"

namespace ptz_client {

namespace {

// Reads frames as the token holder until the waiter's own reply has come, its deadline has
// passed with the socket quiet, or the connection breaks. Called and returns with the mutex
// held and the token taken; leaves the token taken.
void lead_locked(Core *core, const ConnectionPtr &conn, Waiter *waiter, gint64 deadline)
    REQUIRES(core->mutex) {
  // The first read comes right after the request went out: its reply cannot be there yet.
  bool wait_first = true;
  while (waiter->result == 0) {
    core->unlock();
    Io io = Io::kOk;
    if (conn->inbox_start == conn->inbox_end) io = fill_inbox(*conn, deadline, wait_first);
    wait_first = false;
    if (io == Io::kOk && has_whole_frame(*conn)) {
      core->lock();
      dispatch_inbox_locked(core, *conn);
      if (waiter->result == 0 && now_us() >= deadline) return;
      continue;
    }
    if (io != Io::kOk) {
      core->lock();
      if (io == Io::kTimeout) return;
      break_locked(core, conn);
      if (waiter->result == 0) waiter->result = PTZ_SOCKET_ERR_IO;
      return;
    }
    // A frame that has begun but is not whole yet (or is too long): frame by frame.
    FrameHeader header;
    gint64 frame_deadline = 0;
    guint8 *body = nullptr;
    bool mine = false;
    FrameRead got = read_header(core, *conn, deadline, wait_first, &header, &frame_deadline);
    wait_first = false;
    if (got == FrameRead::kFrame && header.tag == waiter->tag) {
      // Our own reply goes straight into the caller's buffer; one that does not fit is read
      // and dropped so that the stream stays in step.
      mine = true;
      guint8 *target = header.length <= waiter->capacity ? waiter->buffer : nullptr;
      if (header.length > 0 &&
          read_frame_bytes(*conn, target, header.length, frame_deadline) != Io::kOk)
        got = FrameRead::kBroken;
    } else if (got == FrameRead::kFrame) {
      got = read_body_block(*conn, header, frame_deadline, &body);
    }
    core->lock();
    if (got == FrameRead::kQuiet) return;
    if (got == FrameRead::kBroken) {
      break_locked(core, conn);
      if (waiter->result == 0) waiter->result = PTZ_SOCKET_ERR_IO;
      return;
    }
    if (mine) {
      if (waiter->result != 0) return;  // failed by a break meanwhile
      waiter->length = header.length;
      waiter->result = header.length <= waiter->capacity ? PTZ_SOCKET_OK : PTZ_SOCKET_ERR_TOO_LONG;
      return;
    }
    dispatch_locked(core, header, body);
    if (now_us() >= deadline) return;
  }
}

// The caller's result once its waiter is final.
gint finished(const Waiter *waiter, guint32 *reply_length) {
  // A reply that did not fit has been read and dropped whole: it comes back as an empty one.
  if (waiter->result == PTZ_SOCKET_ERR_TOO_LONG) {
    *reply_length = 0;
    return PTZ_SOCKET_OK;
  }
  if (waiter->result == PTZ_SOCKET_OK) *reply_length = waiter->length;
  return waiter->result;
}

}  // namespace

gint sync_send(Core *core, const guint8 *bytes, guint32 length, guint8 *reply,
               guint32 *reply_length) {
  CoreLocker locker(core);
  gint rc = ensure_connected_locked(core);
  if (rc != PTZ_SOCKET_OK) return rc;
  ConnectionPtr conn = core->conn;
  Waiter waiter;
  waiter.tag = take_tag_locked(core, true);
  waiter.buffer = reply;
  waiter.capacity = *reply_length;
  // Registered before the request goes out, so that a reply read by another thread at once
  // still finds its waiter.
  core->waiters.push_back(&waiter);
  gint64 deadline = deadline_after(core->timeout_us);

  locker.unlock();
  bool partial = false;
  Io written = write_frame(*conn, waiter.tag, bytes, length, deadline, &partial);
  locker.lock();
  if (written != Io::kOk) {
    // A frame cut short leaves the stream unusable; one not begun does not.
    bool breaks = written != Io::kTimeout || partial;
    if (breaks) break_locked(core, conn);
    if (written == Io::kGone)
      waiter.result = PTZ_SOCKET_ERR_NOT_CONNECTED;
    else if (waiter.result == 0)
      waiter.result = breaks ? PTZ_SOCKET_ERR_IO : PTZ_SOCKET_ERR_TIMEOUT;
  }

  while (waiter.result == 0) {
    if (now_us() >= deadline) {
      waiter.result = PTZ_SOCKET_ERR_TIMEOUT;
      break;
    }
    if (!core->reader_busy) {
      core->reader_busy = true;
      lead_locked(core, conn, &waiter, deadline);
      core->reader_busy = false;
      pass_token_locked(core);
      continue;
    }
    // Sleeping is announced under the mutex, so that a token passed on from now on finds
    // this caller; a finish or a nudge before the futex wait makes the wait return at once.
    const guint32 word =
        waiter.word.fetch_or(Waiter::kSleeping, std::memory_order_relaxed) | Waiter::kSleeping;
    locker.unlock();
    futex_wait_until(&waiter.word, word, deadline);
    if ((waiter.word.load(std::memory_order_acquire) & Waiter::kDone) != 0)
      return finished(&waiter, reply_length);
    waiter.word.fetch_and(~(Waiter::kSleeping | Waiter::kNudged), std::memory_order_relaxed);
    locker.lock();
  }
  // Set by this thread: still listed.
  auto listed = std::find(core->waiters.begin(), core->waiters.end(), &waiter);
  if (listed != core->waiters.end()) core->waiters.erase(listed);
  return finished(&waiter, reply_length);
}

}  // namespace ptz_client
