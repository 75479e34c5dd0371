// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket client: connecting, and reading and writing frames on a connection.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "socket_client_core.h"

namespace ptz_client {

namespace {

// Milliseconds left until deadline for poll(): -1 without a deadline, 0 once it has passed.
int poll_timeout(gint64 deadline) {
  if (deadline == kNoDeadline) return -1;
  gint64 left = deadline - now_us();
  if (left <= 0) return 0;
  return static_cast<int>(MIN((left + 999) / 1000, gint64{G_MAXINT}));
}

// Waits until fd is ready for events or the deadline passes.
Io wait_fd(int fd, short events, gint64 deadline) {
  for (;;) {
    struct pollfd pfd = {fd, events, 0};
    int rc = poll(&pfd, 1, poll_timeout(deadline));
    if (rc > 0) return Io::kOk;  // errors and hang-ups show up in the following call
    if (rc == 0) return Io::kTimeout;
    if (errno != EINTR) return Io::kError;
  }
}

// Reads exactly length bytes into dst straight from the socket.
Io read_exact(int fd, guint8 *dst, gsize length, gint64 deadline) {
  gsize done = 0;
  while (done < length) {
    ssize_t n = recv(fd, dst + done, length - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<gsize>(n);
      continue;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
    Io waited = wait_fd(fd, POLLIN, deadline);
    if (waited != Io::kOk) return waited;
  }
  return Io::kOk;
}

}  // namespace

// Non-blocking so that the client mutex, held while connecting, is never held across a wait
// for a full listen backlog.
// The connection itself is made non-blocking; the socket is then switched to blocking mode
// with a receive timeout, so that a synchronous caller can wait for its reply in one recv.
// Every other send and receive passes MSG_DONTWAIT.
int connect_path(const gchar *path, gint64 timeout_us) {
  velmora::UniqueFd fd(ptz_wire::connect_unix(path, SOCK_NONBLOCK));
  if (!fd.valid()) return -1;
  struct timeval timeout;
  timeout.tv_sec = static_cast<time_t>(timeout_us / 1000000);
  timeout.tv_usec = static_cast<suseconds_t>(timeout_us % 1000000);
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0)
    return -1;
  return fd.release();
}

// Writes header and body as one frame. *partial tells whether any byte went out.
Io write_frame(Connection &conn, guint32 tag, const guint8 *bytes, guint32 length, gint64 deadline,
               bool *partial) {
  guint8 header[kHeaderSize];
  put_u32(header, length);
  put_u32(header + 4, tag);
  // A small frame is put together on the stack and goes out with send(), which the kernel
  // takes in faster than sendmsg() and its vector; a large one is sent from where it lies.
  guint8 whole[kSmallFrame];
  const bool small = length <= kSmallFrame - kHeaderSize;
  if (small) {
    memcpy(whole, header, kHeaderSize);
    if (length > 0) memcpy(whole + kHeaderSize, bytes, length);
  }
  velmora::MutexLocker locker(conn.write_mutex);
  gsize total = kHeaderSize + length;
  gsize sent = 0;
  *partial = false;
  while (sent < total) {
    ssize_t n;
    if (small) {
      n = send(conn.fd.get(), whole + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      struct iovec iov[2];
      int count = 0;
      if (sent < kHeaderSize) {
        iov[count].iov_base = header + sent;
        iov[count].iov_len = kHeaderSize - sent;
        count++;
      }
      if (length > 0) {
        gsize body_done = sent > kHeaderSize ? sent - kHeaderSize : 0;
        iov[count].iov_base = const_cast<guint8 *>(bytes) + body_done;
        iov[count].iov_len = length - body_done;
        count++;
      }
      struct msghdr msg;
      memset(&msg, 0, sizeof msg);
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      n = sendmsg(conn.fd.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n > 0) {
      sent += static_cast<gsize>(n);
      *partial = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !*partial && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN))
      return Io::kGone;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
    Io waited = wait_fd(conn.fd.get(), POLLOUT, deadline);
    if (waited != Io::kOk) return waited;
  }
  return Io::kOk;
}

// Receives what has arrived into the connection's inbox (at least one byte), waiting until
// the deadline for the first. One system call when the bytes are there already.
// block: the first receive waits in the kernel (bounded by the socket's receive timeout,
// the client's timeout) rather than in poll() first.
Io fill_inbox(Connection &conn, gint64 deadline, bool block) {
  if (conn.inbox_start == conn.inbox_end) conn.inbox_start = conn.inbox_end = 0;
  if (conn.inbox_end == sizeof conn.inbox) {
    // Room at the back only by moving the unread bytes to the front.
    memmove(conn.inbox, conn.inbox + conn.inbox_start, conn.inbox_end - conn.inbox_start);
    conn.inbox_end -= conn.inbox_start;
    conn.inbox_start = 0;
  }
  for (;;) {
    ssize_t n = recv(conn.fd.get(), conn.inbox + conn.inbox_end, sizeof conn.inbox - conn.inbox_end,
                     block ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      conn.inbox_end += static_cast<gsize>(n);
      return Io::kOk;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
    if (block) return Io::kTimeout;  // the receive timeout passed
    Io waited = wait_fd(conn.fd.get(), POLLIN, deadline);
    if (waited != Io::kOk) return waited;
  }
}

// Reads exactly length bytes (into dst, or dropped when dst is NULL): first what the inbox
// holds, then from the socket; a large remainder goes straight to dst without the inbox.
Io read_frame_bytes(Connection &conn, guint8 *dst, gsize length, gint64 deadline) {
  gsize done = 0;
  while (done < length) {
    gsize buffered = conn.inbox_end - conn.inbox_start;
    if (buffered > 0) {
      gsize n = MIN(buffered, length - done);
      if (dst != nullptr) memcpy(dst + done, conn.inbox + conn.inbox_start, n);
      conn.inbox_start += n;
      done += n;
      continue;
    }
    if (dst != nullptr && length - done >= sizeof conn.inbox)
      return read_exact(conn.fd.get(), dst + done, length - done, deadline);
    Io io = fill_inbox(conn, deadline);
    if (io != Io::kOk) return io;
  }
  return Io::kOk;
}

// Reads one frame header. Before its first byte the wait is bounded by first_deadline
// (kNoDeadline: unbounded); once a frame has begun, the rest of it, body included, must
// arrive within the client's timeout from then (*frame_deadline), whatever the reader's own
// deadline, so that a slow large frame does not break a healthy connection and a stalled
// one does. wait_first: the caller knows nothing can be there yet (a reply to a request
// just sent), so it waits before trying to read rather than after a read that must fail.
FrameRead read_header(Core *core, Connection &conn, gint64 first_deadline, bool wait_first,
                      FrameHeader *header, gint64 *frame_deadline) {
  if (conn.inbox_start == conn.inbox_end) {
    Io io = fill_inbox(conn, first_deadline, wait_first);
    if (io == Io::kTimeout) return FrameRead::kQuiet;
    if (io != Io::kOk) return FrameRead::kBroken;
  }
  *frame_deadline = deadline_after(core->timeout_us);
  guint8 bytes[kHeaderSize];
  if (read_frame_bytes(conn, bytes, kHeaderSize, *frame_deadline) != Io::kOk)
    return FrameRead::kBroken;
  header->length = get_u32(bytes);
  header->tag = get_u32(bytes + 4);
  // Checked before anything is allocated for the body.
  if (header->length > PTZ_SOCKET_MAX_FRAME) return FrameRead::kBroken;
  return FrameRead::kFrame;
}

// Reads a body of header.length bytes into a new block (NULL for an empty body).
FrameRead read_body_block(Connection &conn, const FrameHeader &header, gint64 frame_deadline,
                          guint8 **body) {
  *body = nullptr;
  if (header.length == 0) return FrameRead::kFrame;
  velmora::GFreePtr<guint8> block(static_cast<guint8 *>(g_malloc(header.length)));
  if (read_frame_bytes(conn, block.get(), header.length, frame_deadline) != Io::kOk)
    return FrameRead::kBroken;
  *body = block.release();
  return FrameRead::kFrame;
}

}  // namespace ptz_client
