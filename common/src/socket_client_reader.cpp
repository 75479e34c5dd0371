// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket client: the reader thread, which reads while asynchronous replies are
// outstanding and nobody else reads, and runs the reply and failure callbacks.
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>

#include <thread>
#include <utility>

#include "socket_client_core.h"

namespace ptz_client {

thread_local const Core *delivering_core = nullptr;
thread_local gpointer delivering_tag = nullptr;

namespace {

// Frames the reader thread took out of the inbox in one go: their bytes, copied out so that
// the inbox is free for the next reader while the callbacks run, and where each lies.
struct Batch {
  struct Frame {
    guint32 tag;   // the wire tag
    gsize offset;  // of the body in bytes
    guint32 length;
    gpointer caller_tag;
    bool deliver;  // an asynchronous reply still outstanding: goes to the callback
  };
  std::vector<guint8> bytes;
  std::vector<Frame> frames;
};

// Moves every whole frame at the front of the inbox into batch; FALSE when there is none
// (the inbox is then untouched).
bool take_whole_frames(Connection &conn, Batch *batch) {
  batch->frames.clear();
  const gsize start = conn.inbox_start;
  const gsize end = walk_whole_frames(conn, [&](guint32 tag, const guint8 *body, guint32 length) {
    batch->frames.push_back(
        Batch::Frame{tag, static_cast<gsize>(body - conn.inbox) - start, length, nullptr, false});
  });
  if (batch->frames.empty()) return false;
  batch->bytes.assign(conn.inbox + start, conn.inbox + end);
  conn.inbox_start = end;
  return true;
}

// Hands the batch's synchronous replies to their waiters and claims its asynchronous ones
// from the pending table (marking them for delivery), in one round under the mutex.
void dispatch_batch_locked(Core *core, Batch *batch) REQUIRES(core->mutex) {
  for (Batch::Frame &frame : batch->frames) {
    const guint8 *body = batch->bytes.data() + frame.offset;
    if (is_sync_tag(frame.tag)) {
      deliver_sync_locked(core, frame.tag, body, frame.length);
      continue;
    }
    AsyncRequest *request = core->async_pending.find(frame.tag);
    if (request == nullptr) continue;  // not asked for on this connection
    frame.caller_tag = request->tag;
    frame.deliver = true;
    core->async_pending.erase(request);
    core->outstanding--;
  }
}

// Runs the reply callback for each claimed reply of the batch, with no lock held.
void deliver_batch(Core *core, const Batch &batch, PtzSocketClientReplyFunc callback,
                   PtzSocketClient *owner) {
  for (const Batch::Frame &frame : batch.frames) {
    if (!frame.deliver) continue;
    delivering_core = core;
    delivering_tag = frame.caller_tag;
    // The callback may send on the client, or even drop the last reference to it: the
    // thread then finds stopping set and ends without touching the object.
    if (callback != nullptr)
      callback(owner, frame.length > 0 ? batch.bytes.data() + frame.offset : nullptr,
               static_cast<gint>(frame.length));
    delivering_core = nullptr;
    delivering_tag = nullptr;
  }
}

// Every outstanding request whose deadline has passed is reported lost; its reply, should
// it come later, finds no request and is dropped.
void expire_locked(Core *core) REQUIRES(core->mutex) {
  AsyncRequest *oldest = core->async_pending.oldest();
  if (oldest == nullptr) return;
  const gint64 now = now_us();
  while (oldest != nullptr && oldest->deadline <= now) {
    // Requests outstanding are all on the current connection: a break fails those of its
    // connection at once.
    core->async_failed.push_back(FailedRequest{oldest->tag, oldest->wire_tag, core->conn});
    core->async_pending.erase(oldest);
    oldest = core->async_pending.oldest();
  }
}

gint64 next_deadline_locked(Core *core) REQUIRES(core->mutex) {
  AsyncRequest *oldest = core->async_pending.oldest();
  return oldest != nullptr ? oldest->deadline : kNoDeadline;
}

gpointer reader_main(gpointer data) {
  CoreHold hold(static_cast<Core *>(data));
  Core *core = hold.get();
  CoreLocker locker(core);
  Batch batch;
  for (;;) {
    expire_locked(core);
    // Replies already received go first, then the requests that lost theirs; both are
    // drained also when the client is stopping, so that every async request is answered or
    // failed exactly once before dispose returns.
    if (!core->async_queue.empty()) {
      AsyncReply reply = std::move(core->async_queue.front());
      core->async_queue.pop_front();
      core->outstanding--;
      PtzSocketClientReplyFunc callback = core->callback;
      PtzSocketClient *owner = core->owner;
      locker.unlock();
      const guint8 *bytes = reply.body.get();
      const gsize length = reply.length;
      // The callback may send on the client, or even drop the last reference to it: the
      // thread then finds stopping set and ends without touching the object.
      delivering_core = core;
      delivering_tag = reply.tag;
      if (callback != nullptr) callback(owner, bytes, static_cast<gint>(length));
      delivering_core = nullptr;
      delivering_tag = nullptr;
      reply.body.reset();
      locker.lock();
      continue;
    }
    if (!core->async_failed.empty()) {
      if (core->async_failed.front().conn->writers.load(std::memory_order_acquire) > 0) {
        // A sender on that connection is still finishing its write (which does not wait):
        // it may take its request back.
        locker.unlock();
        std::this_thread::yield();
        locker.lock();
        continue;
      }
      gpointer tag = core->async_failed.front().tag;
      core->async_failed.pop_front();
      core->outstanding--;
      PtzSocketClientFailureFunc failure = core->failure_callback;
      PtzSocketClient *owner = core->owner;
      locker.unlock();
      if (failure != nullptr) failure(owner, tag);
      locker.lock();
      continue;
    }
    if (core->stopping) break;
    ConnectionPtr conn = core->conn && !core->conn->broken ? core->conn : nullptr;
    const gint64 deadline = next_deadline_locked(core);
    // Reads while asynchronous replies are outstanding or synchronous callers sleep waiting
    // for theirs, and nobody else reads; writes the outbox while it holds anything;
    // otherwise waits for work or the next deadline.
    const bool read =
        conn && !core->reader_busy && (!core->async_pending.empty() || has_sleeper_locked(core));
    const bool write = conn && conn->outbox_waiting.load(std::memory_order_relaxed);
    if (!read && !write) {
      core->reader_waiting = true;
      if (deadline == kNoDeadline)
        core->mutex.wait(&core->reader_cond);
      else
        core->mutex.wait_until(&core->reader_cond, deadline);
      core->reader_waiting = false;
      continue;
    }
    if (read) core->reader_busy = true;
    // What this thread holds of the inbox is its own while it holds the token.
    const bool buffered = read && conn->inbox_start != conn->inbox_end;
    core->reader_polling = !buffered;
    core->reader_polls_in = read;
    core->reader_polls_out = write;
    core->reader_poll_deadline = deadline;
    core->reader_kicked = false;
    locker.unlock();

    // While replies stream in, the next ones are usually there already: one receive
    // without waiting first, and poll() only when it finds nothing (not while the outbox
    // waits, which the poll round writes).
    Io early = Io::kTimeout;
    if (read && !buffered && !write) early = fill_inbox_now(*conn);
    short revents = 0;
    if (!buffered && early == Io::kTimeout)
      revents = wait_connection(*conn, core->wake_fd.get(),
                                static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)),
                                deadline);
    Io flushed = Io::kOk;
    if (write && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) flushed = flush_outbox(*conn);
    Io io = Io::kTimeout;  // nothing to read (yet)
    if (read && flushed != Io::kError) {
      if (buffered)
        io = Io::kOk;
      else if (early != Io::kTimeout)
        io = early;
      else if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0)
        io = fill_inbox(*conn, now_us());
    }
    if (!read || io != Io::kOk) {
      locker.lock();
      core->reader_polling = false;
      if (read) core->reader_busy = false;
      if (flushed == Io::kError || (read && io != Io::kTimeout)) break_locked(core, conn);
      if (read) pass_token_locked(core);
      continue;
    }

    // Whole frames already received are taken out of the inbox together and dispatched in
    // one round under the mutex; anything else (a frame that has begun but not arrived
    // whole, an over-long one) goes through the frame-by-frame reading.
    if (take_whole_frames(*conn, &batch)) {
      locker.lock();
      core->reader_polling = false;
      core->reader_busy = false;
      dispatch_batch_locked(core, &batch);
      pass_token_locked(core);
      PtzSocketClientReplyFunc callback = core->callback;
      PtzSocketClient *owner = core->owner;
      locker.unlock();
      deliver_batch(core, batch, callback, owner);
      locker.lock();
      continue;
    }
    FrameHeader header;
    gint64 frame_deadline = 0;
    guint8 *body = nullptr;
    FrameRead got = read_header(core, *conn, kNoDeadline, false, &header, &frame_deadline);
    if (got == FrameRead::kFrame) got = read_body_block(*conn, header, frame_deadline, &body);
    locker.lock();
    core->reader_polling = false;
    core->reader_busy = false;
    if (got == FrameRead::kFrame)
      dispatch_locked(core, header, body);
    else if (got == FrameRead::kBroken)
      break_locked(core, conn);
    pass_token_locked(core);
  }
  return nullptr;
}

}  // namespace

// Starts the reader thread on first use.
bool ensure_reader_locked(Core *core) REQUIRES(core->mutex) {
  if (core->reader != nullptr) return true;
  if (!core->wake_fd.valid()) core->wake_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!core->wake_fd.valid()) return false;
  core_ref(core);
  core->reader = g_thread_try_new("ptz-socket-reader", reader_main, core, nullptr);
  if (core->reader == nullptr) {
    // The thread never ran, so its reference is still ours to drop; refs stay above zero.
    g_atomic_ref_count_dec(&core->refs);
    return false;
  }
  return true;
}

// Makes the reader thread's poll() return, once per poll.
void kick_reader_locked(Core *core) REQUIRES(core->mutex) {
  if (!core->reader_polling || core->reader_kicked) return;
  core->reader_kicked = true;
  eventfd_write(core->wake_fd.get(), 1);
}

}  // namespace ptz_client
