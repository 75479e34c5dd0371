// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket client: connecting, and reading and writing frames on a connection.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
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

void futex_wait_until(std::atomic<guint32> *word, guint32 expected, gint64 deadline) {
  static_assert(sizeof(std::atomic<guint32>) == sizeof(guint32), "a futex is a plain word");
  const gint64 left = deadline - now_us();
  if (left <= 0) return;
  struct timespec timeout;
  timeout.tv_sec = static_cast<time_t>(left / 1000000);
  timeout.tv_nsec = static_cast<long>(left % 1000000) * 1000;
  // Returns at once when word no longer holds expected; EINTR and spurious wakes return too
  // (the caller looks again).
  syscall(SYS_futex, reinterpret_cast<guint32 *>(word), FUTEX_WAIT_PRIVATE, expected, &timeout,
          nullptr, 0);
}

void futex_wake(std::atomic<guint32> *word) {
  syscall(SYS_futex, reinterpret_cast<guint32 *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Makes a connected socket ready for the client: close-on-exec, blocking, with the receive
// timeout. FALSE when fd is not a connected Unix stream socket.
bool prepare_socket(int fd, gint64 timeout_us) {
  int type = 0;
  socklen_t type_length = sizeof type;
  struct sockaddr_un peer;
  socklen_t peer_length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) < 0 || type != SOCK_STREAM ||
      getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_length) < 0 ||
      peer.sun_family != AF_UNIX)
    return false;
  struct timeval timeout;
  timeout.tv_sec = static_cast<time_t>(timeout_us / 1000000);
  timeout.tv_usec = static_cast<suseconds_t>(timeout_us % 1000000);
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

// Non-blocking so that the client mutex, held while connecting, is never held across a wait
// for a full listen backlog.
// The connection itself is made non-blocking; the socket is then switched to blocking mode
// with a receive timeout, so that a synchronous caller can wait for its reply in one recv.
// Every other send and receive passes MSG_DONTWAIT.
int connect_path(const gchar *path, gint64 timeout_us) {
  velmora::UniqueFd fd(ptz_wire::connect_unix(path, SOCK_NONBLOCK));
  if (!fd.valid() || !prepare_socket(fd.get(), timeout_us)) return -1;
  return fd.release();
}

namespace {

// One frame's header and body, and how much of it has gone out.
struct OutFrame {
  guint8 header[kHeaderSize];
  const guint8 *bytes;
  guint32 length;
  gsize sent = 0;
  gsize total() const { return kHeaderSize + length; }

  OutFrame(guint32 tag, const guint8 *body, guint32 body_length)
      : bytes(body), length(body_length) {
    put_u32(header, body_length);
    put_u32(header + 4, tag);
  }
  // Appends what has not gone out to out.
  void append_rest(std::vector<guint8> *out) const {
    if (sent < kHeaderSize) out->insert(out->end(), header + sent, header + kHeaderSize);
    gsize body_done = sent > kHeaderSize ? sent - kHeaderSize : 0;
    if (length > body_done) out->insert(out->end(), bytes + body_done, bytes + length);
  }
};

// Sends what the socket takes of the frame without waiting. kOk: all of it; kTimeout: the
// socket is full; kGone: the peer had closed the connection and nothing of it went out.
Io send_frame_now(int fd, OutFrame *frame) {
  // A small frame is put together on the stack and goes out with send(), which the kernel
  // takes in faster than sendmsg() and its vector; a large one is sent from where it lies.
  guint8 whole[kSmallFrame];
  const bool small = frame->length <= kSmallFrame - kHeaderSize;
  if (small) {
    memcpy(whole, frame->header, kHeaderSize);
    if (frame->length > 0) memcpy(whole + kHeaderSize, frame->bytes, frame->length);
  }
  const gsize total = frame->total();
  while (frame->sent < total) {
    ssize_t n;
    if (small) {
      n = send(fd, whole + frame->sent, total - frame->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      struct iovec iov[2];
      int count = 0;
      if (frame->sent < kHeaderSize) {
        iov[count].iov_base = frame->header + frame->sent;
        iov[count].iov_len = kHeaderSize - frame->sent;
        count++;
      }
      if (frame->length > 0) {
        gsize body_done = frame->sent > kHeaderSize ? frame->sent - kHeaderSize : 0;
        iov[count].iov_base = const_cast<guint8 *>(frame->bytes) + body_done;
        iov[count].iov_len = frame->length - body_done;
        count++;
      }
      struct msghdr msg;
      memset(&msg, 0, sizeof msg);
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n > 0) {
      frame->sent += static_cast<gsize>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && frame->sent == 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN))
      return Io::kGone;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::kTimeout;
    return Io::kError;
  }
  return Io::kOk;
}

// Writes what the socket takes of the outbox without waiting. kOk: it is empty; kTimeout:
// the socket is full; kError: the connection failed (a frame in it had begun).
Io flush_outbox_locked(Connection &conn) REQUIRES(conn.write_mutex) {
  while (conn.outbox_start < conn.outbox.size()) {
    ssize_t n = send(conn.fd.get(), conn.outbox.data() + conn.outbox_start,
                     conn.outbox.size() - conn.outbox_start, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      conn.outbox_start += static_cast<gsize>(n);
      conn.outbox_written += static_cast<guint64>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::kTimeout;
    return Io::kError;
  }
  conn.outbox.clear();
  conn.outbox_start = 0;
  conn.outbox_waiting.store(false, std::memory_order_relaxed);
  return Io::kOk;
}

// Queues what has not gone out of frame; returns the outbox end it reaches.
guint64 queue_rest_locked(Connection &conn, const OutFrame &frame) REQUIRES(conn.write_mutex) {
  if (conn.outbox_start > 0 && conn.outbox_start * 2 >= conn.outbox.size()) {
    conn.outbox.erase(conn.outbox.begin(),
                      conn.outbox.begin() + static_cast<std::ptrdiff_t>(conn.outbox_start));
    conn.outbox_start = 0;
  }
  const gsize before = conn.outbox.size();
  frame.append_rest(&conn.outbox);
  conn.outbox_queued += conn.outbox.size() - before;
  conn.outbox_waiting.store(true, std::memory_order_relaxed);
  return conn.outbox_queued;
}

}  // namespace

// Writes header and body as one frame for a synchronous request, waiting for room (with
// write_mutex released) until the deadline. *partial tells whether any byte went out.
Io write_frame(Connection &conn, guint32 tag, const guint8 *bytes, guint32 length, gint64 deadline,
               bool *partial) {
  OutFrame frame(tag, bytes, length);
  *partial = false;
  guint64 end = 0;  // once the frame's rest is queued: the outbox end it reaches
  for (;;) {
    {
      velmora::SpinningLocker locker(conn.write_mutex, &conn.write_mutex_storage);
      Io flushed = flush_outbox_locked(conn);
      if (flushed == Io::kError) return Io::kError;
      if (*partial) {
        if (conn.outbox_written >= end) return Io::kOk;
      } else if (flushed == Io::kOk) {
        // Nothing waits before this frame: it goes out directly, and what the socket does
        // not take is queued so that no later frame overtakes it.
        Io io = send_frame_now(conn.fd.get(), &frame);
        *partial = frame.sent > 0;
        if (io == Io::kOk || io == Io::kGone || io == Io::kError) return io;
        if (*partial) end = queue_rest_locked(conn, frame);
      }
    }
    Io waited = wait_fd(conn.fd.get(), POLLOUT, deadline);
    if (waited != Io::kOk) return waited;
  }
}

// Writes a frame for an asynchronous request without waiting: what the socket does not take
// goes to the outbox (*queued set). kFull: the outbox cannot take it, nothing was written.
Io write_frame_now(Connection &conn, guint32 tag, const guint8 *bytes, guint32 length,
                   bool *queued) {
  OutFrame frame(tag, bytes, length);
  *queued = false;
  velmora::SpinningLocker locker(conn.write_mutex, &conn.write_mutex_storage);
  if (conn.outbox_start == conn.outbox.size()) {
    // Nothing waits: the frame goes out at once, and only what the socket does not take
    // waits in the outbox.
    Io io = send_frame_now(conn.fd.get(), &frame);
    if (io != Io::kTimeout) return io;
    queue_rest_locked(conn, frame);
    conn.sender_flush_at = conn.outbox_queued + kSenderFlushBytes;
    *queued = true;
    return Io::kOk;
  }
  if (conn.outbox.size() - conn.outbox_start + frame.total() > PTZ_SOCKET_MAX_QUEUED_BYTES)
    return Io::kFull;
  // Frames behind a waiting outbox join it without a system call: the socket had no room
  // for it a moment ago, and the reader thread writes everything that accumulated with one
  // send as the peer reads. Every kSenderFlushBytes queued, the sender tries a send of the
  // outbox itself, so that a sender that keeps the socket full writes while the reader
  // thread reads, instead of the reader thread doing both in turn.
  queue_rest_locked(conn, frame);
  *queued = true;
  if (conn.outbox_queued >= conn.sender_flush_at) {
    conn.sender_flush_at = conn.outbox_queued + kSenderFlushBytes;
    // A failed connection is found by the reader thread, which flushes and reads it next.
    if (flush_outbox_locked(conn) == Io::kOk) *queued = false;
  }
  return Io::kOk;
}

// Writes what it can of the outbox without waiting (the reader thread).
Io flush_outbox(Connection &conn) {
  velmora::SpinningLocker locker(conn.write_mutex, &conn.write_mutex_storage);
  return flush_outbox_locked(conn);
}

// Waits in poll() until the socket is ready for events, wake_fd has been written or the
// deadline passes (kNoDeadline: none); returns the socket's revents (0 on a timeout).
short wait_connection(const Connection &conn, int wake_fd, short events, gint64 deadline) {
  struct pollfd fds[2] = {{conn.fd.get(), events, 0}, {wake_fd, POLLIN, 0}};
  while (poll(fds, 2, poll_timeout(deadline)) < 0 && errno == EINTR) {
  }
  if ((fds[1].revents & POLLIN) != 0) {
    eventfd_t count;
    eventfd_read(wake_fd, &count);
  }
  return fds[0].revents;
}

namespace {

// One receive into the inbox (making room at its back first): kOk with at least one byte,
// kClosed, kError, or kTimeout when nothing was there (EAGAIN: non-blocking, or a blocking
// receive whose timeout passed).
Io receive_into_inbox(Connection &conn, int flags) {
  if (conn.inbox_start == conn.inbox_end) conn.inbox_start = conn.inbox_end = 0;
  if (conn.inbox_end == sizeof conn.inbox) {
    // Room at the back only by moving the unread bytes to the front.
    memmove(conn.inbox, conn.inbox + conn.inbox_start, conn.inbox_end - conn.inbox_start);
    conn.inbox_end -= conn.inbox_start;
    conn.inbox_start = 0;
  }
  for (;;) {
    ssize_t n =
        recv(conn.fd.get(), conn.inbox + conn.inbox_end, sizeof conn.inbox - conn.inbox_end, flags);
    if (n > 0) {
      conn.inbox_end += static_cast<gsize>(n);
      return Io::kOk;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kTimeout;
    return Io::kError;
  }
}

}  // namespace

// Receives what has arrived into the connection's inbox (at least one byte), waiting until
// the deadline for the first. One system call when the bytes are there already.
// block: the first receive waits in the kernel (bounded by the socket's receive timeout,
// the client's timeout) rather than in poll() first.
Io fill_inbox(Connection &conn, gint64 deadline, bool block) {
  for (;;) {
    Io received = receive_into_inbox(conn, block ? 0 : MSG_DONTWAIT);
    if (received != Io::kTimeout || block) return received;
    Io waited = wait_fd(conn.fd.get(), POLLIN, deadline);
    if (waited != Io::kOk) return waited;
  }
}

// Receives what has arrived into the inbox without waiting: kTimeout when nothing has.
Io fill_inbox_now(Connection &conn) { return receive_into_inbox(conn, MSG_DONTWAIT); }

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
