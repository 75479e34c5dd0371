// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket client: the reader thread, which reads while asynchronous replies are
// outstanding and nobody else reads, and runs the reply and failure callbacks.
#include <string.h>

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

gpointer reader_main(gpointer data) {
  CoreHold hold(static_cast<Core *>(data));
  Core *core = hold.get();
  CoreLocker locker(core);
  Batch batch;
  for (;;) {
    // Replies already received go first, then the requests that lost theirs; both are
    // drained also when the client is stopping, so that every async request is answered or
    // failed exactly once before dispose returns.
    if (!core->async_queue.empty()) {
      AsyncReply reply = std::move(core->async_queue.front());
      core->async_queue.pop_front();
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
        // A sender on that connection is still finishing its write (which fails fast on a
        // connection that has been shut down): it may take its request back.
        locker.unlock();
        std::this_thread::yield();
        locker.lock();
        continue;
      }
      gpointer tag = core->async_failed.front().tag;
      core->async_failed.pop_front();
      PtzSocketClientFailureFunc failure = core->failure_callback;
      PtzSocketClient *owner = core->owner;
      locker.unlock();
      if (failure != nullptr) failure(owner, tag);
      locker.lock();
      continue;
    }
    if (core->stopping) break;
    if (!core->reader_busy && core->conn && !core->conn->broken && !core->async_pending.empty()) {
      core->reader_busy = true;
      ConnectionPtr conn = core->conn;
      locker.unlock();
      // Whole frames already received are taken out of the inbox together and dispatched in
      // one round under the mutex; anything else (a frame that has begun but not arrived
      // whole, an over-long one) goes through the frame-by-frame reading.
      if (conn->inbox_start == conn->inbox_end) {
        Io io = fill_inbox(*conn, kNoDeadline, true);
        if (io == Io::kTimeout) {  // quiet for a whole receive timeout: look around again
          locker.lock();
          core->reader_busy = false;
          pass_token_locked(core);
          continue;
        }
        if (io != Io::kOk) {
          locker.lock();
          core->reader_busy = false;
          break_locked(core, conn);
          pass_token_locked(core);
          continue;
        }
      }
      if (take_whole_frames(*conn, &batch)) {
        locker.lock();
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
      core->reader_busy = false;
      if (got == FrameRead::kFrame)
        dispatch_locked(core, header, body);
      else if (got == FrameRead::kBroken)
        break_locked(core, conn);
      pass_token_locked(core);
      continue;
    }
    core->reader_waiting = true;
    core->mutex.wait(&core->reader_cond);
    core->reader_waiting = false;
  }
  return nullptr;
}

}  // namespace

// Starts the reader thread on first use.
bool ensure_reader_locked(Core *core) REQUIRES(core->mutex) {
  if (core->reader != nullptr) return true;
  core_ref(core);
  core->reader = g_thread_try_new("ptz-socket-reader", reader_main, core, nullptr);
  if (core->reader == nullptr) {
    // The thread never ran, so its reference is still ours to drop; refs stay above zero.
    g_atomic_ref_count_dec(&core->refs);
    return false;
  }
  return true;
}

}  // namespace ptz_client
