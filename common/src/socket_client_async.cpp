// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket client: the asynchronous path. A request is listed as outstanding before
// it is written; its reply or its loss reaches the reader thread's callbacks. The send never
// waits for the peer: what the socket does not take waits in the outbox for the reader
// thread, and a request that no reply answers by its deadline is reported lost.
#include <algorithm>

#include "socket_client_core.h"

namespace ptz_client {

gint async_send(Core *core, const guint8 *bytes, guint32 length, gpointer caller_tag) {
  CoreLocker locker(core);
  gint rc = ensure_connected_locked(core);
  if (rc != PTZ_SOCKET_OK) return rc;
  // Refused before anything is listed or written: the caller may try again later.
  if (core->outstanding >= core->max_outstanding) return PTZ_SOCKET_ERR_BUSY;
  if (!ensure_reader_locked(core)) return PTZ_SOCKET_ERR_IO;
  ConnectionPtr conn = core->conn;
  guint32 tag = take_tag_locked(core, false);
  // Outstanding before the request goes out: its reply may come before the write returns.
  // A break while the write runs fails it like any other outstanding request, so a written
  // request needs no second look under the mutex; a failed write takes it back (the
  // failure of requests on conn waits for conn->writers to drop to 0).
  const gint64 deadline = deadline_after(core->async_timeout_us);
  core->async_pending.insert(tag, caller_tag, conn.get(), deadline);
  core->outstanding++;
  conn->writers.fetch_add(1, std::memory_order_relaxed);
  // A reader that polls for an earlier deadline needs no wake; one that waits for another
  // reason, or until a later deadline (the timeout was shortened), does.
  if (core->reader_polling && core->reader_polls_in && deadline < core->reader_poll_deadline)
    kick_reader_locked(core);
  else
    wake_reader_locked(core);

  locker.unlock();
  bool queued = false;
  Io written = write_frame_now(*conn, tag, bytes, length, &queued);
  if (written == Io::kOk) {
    conn->writers.fetch_sub(1, std::memory_order_release);
    if (queued) {
      // The reader thread writes the outbox as the peer reads (a synchronous writer that
      // queued the rest of its frame may have left it there, so every queued frame makes
      // sure the reader thread knows).
      locker.lock();
      if (core->reader_waiting)
        g_cond_signal(&core->reader_cond);
      else if (core->reader_polling && !core->reader_polls_out)
        kick_reader_locked(core);
    }
    return PTZ_SOCKET_OK;
  }
  locker.lock();
  // The caller learns of this request's failure from the result, not from the callback.
  if (AsyncRequest *request = core->async_pending.find(tag)) {
    core->async_pending.erase(request);
    core->outstanding--;
  } else {
    // A break (or its deadline) meanwhile has listed it among the failed ones; its report
    // waits for us.
    auto failed = std::find_if(
        core->async_failed.begin(), core->async_failed.end(),
        [&](const FailedRequest &lost) { return lost.wire_tag == tag && lost.conn == conn; });
    if (failed != core->async_failed.end()) {
      core->async_failed.erase(failed);
      core->outstanding--;
    }
  }
  // A full outbox leaves the stream as it was; a closed peer or a failed write breaks it.
  if (written != Io::kFull) break_locked(core, conn);
  conn->writers.fetch_sub(1, std::memory_order_release);
  if (written == Io::kGone) return PTZ_SOCKET_ERR_NOT_CONNECTED;
  if (written == Io::kFull) return PTZ_SOCKET_ERR_BUSY;
  return PTZ_SOCKET_ERR_IO;
}

}  // namespace ptz_client
