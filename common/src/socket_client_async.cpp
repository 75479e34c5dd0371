// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket client: the asynchronous path. A request is listed as outstanding before
// it is written; its reply or its loss reaches the reader thread's callbacks.
#include <algorithm>

#include "socket_client_core.h"

namespace ptz_client {

gint async_send(Core *core, const guint8 *bytes, guint32 length, gpointer caller_tag) {
  CoreLocker locker(core);
  gint rc = ensure_connected_locked(core);
  if (rc != PTZ_SOCKET_OK) return rc;
  if (!ensure_reader_locked(core)) return PTZ_SOCKET_ERR_IO;
  ConnectionPtr conn = core->conn;
  guint32 tag = take_tag_locked(core, false);
  // Outstanding before the request goes out: its reply may come before the write returns.
  // A break while the write runs fails it like any other outstanding request, so a written
  // request needs no second look under the mutex; a failed write takes it back (the
  // failure of requests on conn waits for conn->writers to drop to 0).
  core->async_pending.insert(tag, caller_tag, conn.get());
  conn->writers.fetch_add(1, std::memory_order_relaxed);
  wake_reader_locked(core);
  gint64 deadline = deadline_after(core->timeout_us);

  locker.unlock();
  bool partial = false;
  Io written = write_frame(*conn, tag, bytes, length, deadline, &partial);
  if (written == Io::kOk) {
    conn->writers.fetch_sub(1, std::memory_order_release);
    return PTZ_SOCKET_OK;
  }
  locker.lock();
  // The caller learns of this request's failure from the result, not from the callback.
  if (AsyncRequest *request = core->async_pending.find(tag)) {
    core->async_pending.erase(request);
  } else {
    // A break meanwhile has listed it among the failed ones; its report waits for us.
    auto failed = std::find_if(
        core->async_failed.begin(), core->async_failed.end(),
        [&](const FailedRequest &lost) { return lost.wire_tag == tag && lost.conn == conn; });
    if (failed != core->async_failed.end()) core->async_failed.erase(failed);
  }
  bool breaks = written != Io::kTimeout || partial;
  if (breaks) break_locked(core, conn);
  conn->writers.fetch_sub(1, std::memory_order_release);
  if (written == Io::kGone) return PTZ_SOCKET_ERR_NOT_CONNECTED;
  return breaks ? PTZ_SOCKET_ERR_IO : PTZ_SOCKET_ERR_TIMEOUT;
}

}  // namespace ptz_client
