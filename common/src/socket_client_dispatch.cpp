// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket client: handing each frame read to its owner, and breaking a connection.
// Every function here runs with the core's mutex held.
#include <string.h>
#include <sys/socket.h>

#include "socket_client_core.h"

namespace ptz_client {

namespace {

// Every async request still waiting on conn will get no reply: the reader thread reports
// each one to the failure callback (once), after the replies already received.
void fail_async_locked(Core *core, const ConnectionPtr &conn) REQUIRES(core->mutex) {
  // The lambda runs inside this call, with the mutex held.
  core->async_pending.take_all(
      conn.get(), [core, &conn](const AsyncRequest &request) NO_THREAD_SAFETY_ANALYSIS {
        core->async_failed.push_back(FailedRequest{request.tag, request.wire_tag, conn});
      });
}

}  // namespace

// Marks conn broken (if it is still the current connection), shuts it down so that every
// thread blocked on it wakes, fails the synchronous waiters and forgets outstanding
// asynchronous replies.
void break_locked(Core *core, const ConnectionPtr &conn) REQUIRES(core->mutex) {
  if (!conn || conn != core->conn || conn->broken) return;
  conn->broken = true;
  core->connected.store(false, std::memory_order_release);
  shutdown(conn->fd.get(), SHUT_RDWR);
  fail_waiters_locked(core, PTZ_SOCKET_ERR_IO);
  fail_async_locked(core, conn);
  wake_reader_locked(core);
}

// After the read token has been released: sleeping synchronous callers are served by the
// reader thread, which reads on and hands each reply to its caller (the caller wakes with
// its reply, which costs one wake-up as a reply on a connection of its own would; passing
// the token to a sleeping caller instead leaves the socket unread until that caller has
// woken). A caller takes the token over only when the reader thread cannot be started.
// The reader thread is also woken when asynchronous replies are outstanding.
void pass_token_locked(Core *core) REQUIRES(core->mutex) {
  // A caller spinning for its reply takes the token over without any system call.
  for (Waiter *waiter : core->waiters) {
    const guint32 word = waiter->word.load(std::memory_order_relaxed);
    if ((word & Waiter::kSpinning) == 0 || (word & Waiter::kNudged) != 0) continue;
    waiter->word.fetch_or(Waiter::kNudged, std::memory_order_release);
    if (!core->async_pending.empty()) wake_reader_locked(core);
    return;
  }
  if (has_sleeper_locked(core)) {
    if (!core->stopping && ensure_reader_locked(core)) {
      wake_reader_locked(core);
      return;
    }
    for (Waiter *waiter : core->waiters) {
      // A listed waiter is not done; one already nudged will look for itself.
      const guint32 word = waiter->word.load(std::memory_order_relaxed);
      if ((word & Waiter::kSleeping) == 0 || (word & Waiter::kNudged) != 0) continue;
      waiter->word.fetch_or(Waiter::kNudged, std::memory_order_release);
      futex_wake(&waiter->word);
      break;
    }
  }
  if (!core->async_pending.empty()) wake_reader_locked(core);
}

// Hands a frame that its reader does not want itself to its owner. Takes body.
void dispatch_locked(Core *core, const FrameHeader &header, guint8 *body) REQUIRES(core->mutex) {
  velmora::GFreePtr<guint8> owned(body);
  if (is_sync_tag(header.tag)) {
    deliver_sync_locked(core, header.tag, body, header.length);
    return;
  }
  AsyncRequest *request = core->async_pending.find(header.tag);
  if (request == nullptr) return;  // not asked for on this connection
  core->async_queue.push_back(AsyncReply{std::move(owned), header.length, request->tag});
  core->async_pending.erase(request);
  wake_reader_locked(core);
}

// Makes sure there is a usable connection, connecting (again) when allowed.
gint ensure_connected_locked(Core *core) REQUIRES(core->mutex) {
  if (core->stopping) return PTZ_SOCKET_ERR_NOT_CONNECTED;
  if (core->conn && !core->conn->broken) return PTZ_SOCKET_OK;
  if (core->conn && !core->reconnect) return PTZ_SOCKET_ERR_NOT_CONNECTED;
  int fd = connect_path(core->path.get(), core->timeout_us);
  if (fd < 0) return PTZ_SOCKET_ERR_NOT_CONNECTED;
  core->conn = std::make_shared<Connection>(fd);
  core->connected.store(true, std::memory_order_release);
  return PTZ_SOCKET_OK;
}

// For a synchronous caller reading as the token holder: hands every whole frame in the
// inbox to its owner in one round under the mutex, straight from the inbox (the token keeps
// it ours): replies of synchronous callers (the leader's own included) into their buffers,
// asynchronous replies copied to the reader thread's queue.
void dispatch_inbox_locked(Core *core, Connection &conn) REQUIRES(core->mutex) {
  // The lambda runs inside walk_whole_frames, with the mutex held.
  auto dispatch = [core](guint32 tag, const guint8 *body,
                         guint32 length) NO_THREAD_SAFETY_ANALYSIS {
    if (is_sync_tag(tag)) {
      deliver_sync_locked(core, tag, body, length);
      return;
    }
    AsyncRequest *request = core->async_pending.find(tag);
    if (request == nullptr) return;  // not asked for on this connection
    velmora::GFreePtr<guint8> copy(length > 0 ? static_cast<guint8 *>(g_memdup2(body, length))
                                              : nullptr);
    core->async_queue.push_back(AsyncReply{std::move(copy), length, request->tag});
    core->async_pending.erase(request);
    wake_reader_locked(core);
  };
  conn.inbox_start = walk_whole_frames(conn, dispatch);
}

guint32 take_tag_locked(Core *core, bool sync) REQUIRES(core->mutex) {
  for (;;) {
    guint32 tag;
    if (sync) {
      tag = (core->next_sync << 1) | 1u;
      core->next_sync = (core->next_sync + 1) & VELMORA_FRAME_TAG_MASK;
      if (find_waiter_locked(core, tag) == nullptr) return tag;
    } else {
      tag = core->next_async << 1;
      core->next_async = (core->next_async + 1) & VELMORA_FRAME_TAG_MASK;
      if (core->async_pending.usable_for_next(tag)) return tag;
    }
  }
}

}  // namespace ptz_client
