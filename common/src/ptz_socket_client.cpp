// Command socket client: framed requests and replies over a Unix stream socket.
//
// Reading follows a leader/follower scheme. At most one thread reads the socket at a time:
// whoever holds the "reader busy" token (Core::reader_busy). A synchronous caller takes the
// token itself when it is free and reads until its own reply has come, so the common case
// (one caller at a time) costs no thread switch. Frames it reads for others are handed off:
// replies of other synchronous callers are copied into their buffers, replies of
// asynchronous requests are queued to the reader thread. The reader thread reads only while
// asynchronous replies are outstanding and nobody else reads, and it alone runs the reply
// and failure callbacks, always with no lock held. A leader waits for the reply to its own
// request in one blocking recv (the socket's SO_RCVTIMEO bounds it), not in poll() first.
//
// Every asynchronous request is answered once: its reply goes to the reply callback, or,
// when the connection breaks or the client is released first, its tag to the failure
// callback. A request is outstanding from before its write begins, so a break while the
// write runs fails it like the others and a written request needs no second look under the
// mutex; a sender whose write failed takes its request back and reports the failure by its
// result alone (the failure callbacks of a connection wait until no write on it is running).
//
// The reader thread takes every whole frame the inbox holds in one go: it copies them out,
// dispatches them in one round under the mutex and then runs the callbacks from the copy,
// so that a burst of pipelined replies costs one receive and one lock round.
//
// The state shared by the object, the callers and the reader thread lives in a reference
// counted Core, so that a caller woken by dispose, or the reader thread finishing a callback
// that dropped the last object reference, never touches freed memory.
#include "velmora_common/ptz_socket_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "socket_wire.h"

namespace {

using ptz_wire::get_u32;
using ptz_wire::kHeaderSize;
using ptz_wire::put_u32;
constexpr gint64 kNoDeadline = -1;
// Frames up to this size, header included, are copied into one buffer before they are sent.
constexpr gsize kSmallFrame = 512;

// One connection to the server. The descriptor is closed only when the last user lets go,
// so a thread still polling it after a break never reads from a reused descriptor number.
struct Connection {
  int fd = -1;
  // Set once (under Core::mutex) when the connection breaks; it is then shut down.
  bool broken = false;
  // Guards writing on fd, so that every frame goes out whole.
  std::mutex write_mutex;
  // Asynchronous sends between listing their request (under Core::mutex) and the end of
  // their write. Failures of requests on this connection are reported only once it is 0, so
  // that a sender whose write failed can still take its request back and report the
  // failure by its result instead.
  std::atomic<int> writers{0};
  // Bytes received but not yet consumed: one recv usually brings a reply's header and body
  // together. Used only by the thread holding the read token (Core::reader_busy), which is
  // handed over under Core::mutex.
  // 16 KiB: a reader thread takes in a whole window of pipelined replies per receive.
  guint8 inbox[16384];
  gsize inbox_start = 0;
  gsize inbox_end = 0;

  explicit Connection(int socket_fd) : fd(socket_fd) {}
  ~Connection() {
    if (fd >= 0) close(fd);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A synchronous caller waiting for its reply. Lives on the caller's stack.
struct Waiter {
  guint32 tag = 0;
  guint8 *buffer = nullptr;
  guint32 capacity = 0;
  guint32 length = 0;  // the reply's real length once result is set
  gint result = 0;     // 0 while pending, then PTZ_SOCKET_OK or a PTZ_SOCKET_ERR_*
  bool sleeping = false;
  std::condition_variable cond;

  Waiter() = default;
  Waiter(const Waiter &) = delete;
  Waiter &operator=(const Waiter &) = delete;
};

// An asynchronous request whose reply has not come.
struct AsyncRequest {
  guint32 wire_tag = 0;
  bool used = false;
  gpointer tag = nullptr;           // the caller's opaque tag
  const Connection *conn = nullptr;  // the connection it went out on (identity only)
};

// The asynchronous requests whose reply has not come, by wire tag. Wire tags are issued in
// sequence, so a table indexed by the tag modulo its size finds each in one step and holds
// a window of outstanding requests without an allocation per request. The table is kept at
// most half full (it grows with the number outstanding, never with the distance between
// tags), and a tag whose slot is still taken by a request from a turn of the table ago is
// skipped when tags are issued (usable_for_next), so a request that is never answered
// costs one slot, not a table that doubles each time the tags come round to it.
class PendingTable {
 public:
  PendingTable() : slots_(64) {}
  bool empty() const { return count_ == 0; }
  AsyncRequest *find(guint32 wire_tag) {
    AsyncRequest &slot = slot_of(wire_tag);
    return slot.used && slot.wire_tag == wire_tag ? &slot : nullptr;
  }
  // Makes room for one more request; then TRUE when wire_tag can be issued for it.
  bool usable_for_next(guint32 wire_tag) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    return !slot_of(wire_tag).used;
  }
  // wire_tag passed usable_for_next.
  void insert(guint32 wire_tag, gpointer tag, const Connection *conn) {
    slot_of(wire_tag) = AsyncRequest{wire_tag, true, tag, conn};
    count_++;
  }
  void erase(AsyncRequest *request) {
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
};

// An asynchronous request that lost its reply, waiting for the failure callback.
struct FailedRequest {
  gpointer tag;         // the caller's opaque tag
  guint32 wire_tag;
  ConnectionPtr conn;   // the connection it went out on
};

// A received asynchronous reply waiting for the callback.
struct AsyncReply {
  guint8 *body;    // g_malloc'd, NULL for an empty body
  guint32 length;
  gpointer tag;  // the caller's opaque tag of the request
};

struct Core {
  gatomicrefcount refs;
  // Fixed at construction.
  gchar *path = nullptr;
  gint64 timeout_us = 0;
  bool reconnect = false;

  // Guards every field below.
  std::mutex mutex;
  PtzSocketClient *owner = nullptr;  // handed to the callback; cleared by finalize
  ConnectionPtr conn;                // NULL or broken: a send must connect first
  // conn is set and not broken, and dispose has not begun. Written under the mutex, read
  // without it by ptz_socket_client_is_connected.
  std::atomic<bool> connected{false};
  bool reader_busy = false;          // the read token: someone is reading conn
  bool stopping = false;             // dispose has begun
  guint32 next_sync = 0;             // counters behind the odd (sync) and even (async) tags
  guint32 next_async = 0;
  // Pending synchronous requests: as many as threads waiting, so a short vector that keeps
  // its storage (no allocation per request) searched by tag.
  std::vector<Waiter *> waiters;
  // Async requests whose reply has not come, by wire tag.
  PendingTable async_pending;
  std::deque<AsyncReply> async_queue;  // async reply bodies for the callback
  std::deque<FailedRequest> async_failed;  // async requests that lost their reply
  GThread *reader = nullptr;
  std::condition_variable reader_cond;  // wakes the reader thread
  PtzSocketClientReplyFunc callback = nullptr;
  gpointer user_data = nullptr;
  PtzSocketClientFailureFunc failure_callback = nullptr;

  Core() { g_atomic_ref_count_init(&refs); }
  ~Core() {
    for (AsyncReply &reply : async_queue) g_free(reply.body);
    g_free(path);
  }
  Core(const Core &) = delete;
  Core &operator=(const Core &) = delete;
};

// The reply being handed to the callback in this thread: its client's core and the caller's
// tag of its request (see ptz_socket_client_get_reply_tag).
thread_local const Core *delivering_core = nullptr;
thread_local gpointer delivering_tag = nullptr;

// Takes a lock held for a few dozen instructions at a time but met by a sender and the
// reader thread at once: tried a few times, with a processor pause in between, before the
// thread waits in the kernel, which a plain lock does at the first contention.
void lock_spinning(std::unique_lock<std::mutex> &locker) {
  for (int attempt = 0; attempt < 100; attempt++) {
    if (locker.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  locker.lock();
}

Core *core_ref(Core *core) {
  g_atomic_ref_count_inc(&core->refs);
  return core;
}

void core_unref(Core *core) {
  if (g_atomic_ref_count_dec(&core->refs)) delete core;
}

struct CoreUnref {
  void operator()(Core *core) const { core_unref(core); }
};
using CoreHold = std::unique_ptr<Core, CoreUnref>;

// Deadlines are microseconds on the steady clock.
gint64 now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point to_time_point(gint64 deadline) {
  return std::chrono::steady_clock::time_point(std::chrono::microseconds(deadline));
}

gint64 deadline_after(gint64 timeout_us) { return now_us() + timeout_us; }

// Milliseconds left until deadline for poll(): -1 without a deadline, 0 once it has passed.
int poll_timeout(gint64 deadline) {
  if (deadline == kNoDeadline) return -1;
  gint64 left = deadline - now_us();
  if (left <= 0) return 0;
  return static_cast<int>(MIN((left + 999) / 1000, gint64{G_MAXINT}));
}

// Non-blocking so that the client mutex, held while connecting, is never held across a wait
// for a full listen backlog.
// The connection itself is made non-blocking; the socket is then switched to blocking mode
// with a receive timeout, so that a synchronous caller can wait for its reply in one recv.
// Every other send and receive passes MSG_DONTWAIT.
int connect_path(const gchar *path, gint64 timeout_us) {
  int fd = ptz_wire::connect_unix(path, SOCK_NONBLOCK);
  if (fd < 0) return -1;
  struct timeval timeout;
  timeout.tv_sec = static_cast<time_t>(timeout_us / 1000000);
  timeout.tv_usec = static_cast<suseconds_t>(timeout_us % 1000000);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// kGone: the peer had closed the connection before anything was written.
enum class Io { kOk, kTimeout, kClosed, kError, kGone };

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
  std::unique_lock<std::mutex> locker(conn.write_mutex);
  gsize total = kHeaderSize + length;
  gsize sent = 0;
  *partial = false;
  while (sent < total) {
    ssize_t n;
    if (small) {
      n = send(conn.fd, whole + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
      n = sendmsg(conn.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    Io waited = wait_fd(conn.fd, POLLOUT, deadline);
    if (waited != Io::kOk) return waited;
  }
  return Io::kOk;
}

// The outcome of reading one frame.
enum class FrameRead {
  kFrame,   // a whole frame
  kQuiet,   // the deadline passed before any byte of a frame arrived
  kBroken,  // EOF, read error, over-long length or a stall inside the frame
};

struct FrameHeader {
  guint32 length = 0;
  guint32 tag = 0;
};

// Receives what has arrived into the connection's inbox (at least one byte), waiting until
// the deadline for the first. One system call when the bytes are there already.
// block: the first receive waits in the kernel (bounded by the socket's receive timeout,
// the client's timeout) rather than in poll() first.
Io fill_inbox(Connection &conn, gint64 deadline, bool block = false) {
  if (conn.inbox_start == conn.inbox_end) conn.inbox_start = conn.inbox_end = 0;
  if (conn.inbox_end == sizeof conn.inbox) {
    // Room at the back only by moving the unread bytes to the front.
    memmove(conn.inbox, conn.inbox + conn.inbox_start, conn.inbox_end - conn.inbox_start);
    conn.inbox_end -= conn.inbox_start;
    conn.inbox_start = 0;
  }
  for (;;) {
    ssize_t n = recv(conn.fd, conn.inbox + conn.inbox_end, sizeof conn.inbox - conn.inbox_end,
                     block ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      conn.inbox_end += static_cast<gsize>(n);
      return Io::kOk;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
    if (block) return Io::kTimeout;  // the receive timeout passed
    Io waited = wait_fd(conn.fd, POLLIN, deadline);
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
      return read_exact(conn.fd, dst + done, length - done, deadline);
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
  auto *block = static_cast<guint8 *>(g_malloc(header.length));
  if (read_frame_bytes(conn, block, header.length, frame_deadline) != Io::kOk) {
    g_free(block);
    return FrameRead::kBroken;
  }
  *body = block;
  return FrameRead::kFrame;
}

bool is_sync_tag(guint32 tag) { return (tag & 1u) != 0; }

void finish_waiter_locked(Waiter *waiter, gint result) {
  waiter->result = result;
  waiter->cond.notify_one();
}

// Every async request still waiting on conn will get no reply: the reader thread reports
// each one to the failure callback (once), after the replies already received.
void fail_async_locked(Core *core, const ConnectionPtr &conn) {
  core->async_pending.take_all(conn.get(), [core, &conn](const AsyncRequest &request) {
    core->async_failed.push_back(FailedRequest{request.tag, request.wire_tag, conn});
  });
}

// Marks conn broken (if it is still the current connection), shuts it down so that every
// thread blocked on it wakes, fails the synchronous waiters and forgets outstanding
// asynchronous replies.
void break_locked(Core *core, const ConnectionPtr &conn) {
  if (!conn || conn != core->conn || conn->broken) return;
  conn->broken = true;
  core->connected.store(false, std::memory_order_release);
  shutdown(conn->fd, SHUT_RDWR);
  for (Waiter *waiter : core->waiters) {
    if (waiter->result == 0) finish_waiter_locked(waiter, PTZ_SOCKET_ERR_IO);
  }
  fail_async_locked(core, conn);
  core->reader_cond.notify_all();
}

Waiter *find_waiter_locked(Core *core, guint32 tag) {
  for (Waiter *waiter : core->waiters)
    if (waiter->tag == tag) return waiter;
  return nullptr;
}

// After the read token has been released: lets a sleeping synchronous caller take it over,
// and the reader thread if asynchronous replies are outstanding.
void pass_token_locked(Core *core) {
  for (Waiter *waiter : core->waiters) {
    if (waiter->result == 0 && waiter->sleeping) {
      waiter->cond.notify_one();
      break;
    }
  }
  if (!core->async_pending.empty()) core->reader_cond.notify_one();
}

// Copies a reply into its waiting synchronous caller's buffer (one that does not fit is
// dropped and reported as such) and wakes the caller.
void deliver_to_waiter_locked(Waiter *waiter, const guint8 *body, guint32 length) {
  waiter->length = length;
  if (length <= waiter->capacity) {
    if (length > 0) memcpy(waiter->buffer, body, length);
    finish_waiter_locked(waiter, PTZ_SOCKET_OK);
  } else {
    finish_waiter_locked(waiter, PTZ_SOCKET_ERR_TOO_LONG);
  }
}

// Hands a frame that its reader does not want itself to its owner. Takes body.
void dispatch_locked(Core *core, const FrameHeader &header, guint8 *body) {
  if (is_sync_tag(header.tag)) {
    Waiter *waiter = find_waiter_locked(core, header.tag);
    // No pending waiter: a late reply after a timeout, dropped.
    if (waiter != nullptr && waiter->result == 0) deliver_to_waiter_locked(waiter, body, header.length);
    g_free(body);
    return;
  }
  AsyncRequest *request = core->async_pending.find(header.tag);
  if (request == nullptr) {
    g_free(body);  // not asked for on this connection
    return;
  }
  core->async_queue.push_back(AsyncReply{body, header.length, request->tag});
  core->async_pending.erase(request);
  core->reader_cond.notify_one();
}

// Makes sure there is a usable connection, connecting (again) when allowed.
gint ensure_connected_locked(Core *core) {
  if (core->stopping) return PTZ_SOCKET_ERR_NOT_CONNECTED;
  if (core->conn && !core->conn->broken) return PTZ_SOCKET_OK;
  if (core->conn && !core->reconnect) return PTZ_SOCKET_ERR_NOT_CONNECTED;
  int fd = connect_path(core->path, core->timeout_us);
  if (fd < 0) return PTZ_SOCKET_ERR_NOT_CONNECTED;
  core->conn = std::make_shared<Connection>(fd);
  core->connected.store(true, std::memory_order_release);
  return PTZ_SOCKET_OK;
}

// Frames the reader thread took out of the inbox in one go: their bytes, copied out so that
// the inbox is free for the next reader while the callbacks run, and where each lies.
struct Batch {
  struct Frame {
    guint32 tag;     // the wire tag
    gsize offset;    // of the body in bytes
    guint32 length;
    gpointer caller_tag;
    bool deliver;    // an asynchronous reply still outstanding: goes to the callback
  };
  std::vector<guint8> bytes;
  std::vector<Frame> frames;
};

// Calls frame(tag, body, length) for each whole frame at the front of the inbox and returns
// the inbox offset after the last one. Stops before a frame that is not whole or declares a
// length above the maximum: the frame-by-frame reading deals with those.
template <typename Frame>
gsize walk_whole_frames(const Connection &conn, Frame frame) {
  gsize at = conn.inbox_start;
  while (conn.inbox_end - at >= kHeaderSize) {
    const guint32 length = get_u32(conn.inbox + at);
    if (length > PTZ_SOCKET_MAX_FRAME || conn.inbox_end - at - kHeaderSize < length) break;
    frame(get_u32(conn.inbox + at + 4), conn.inbox + at + kHeaderSize, length);
    at += kHeaderSize + length;
  }
  return at;
}

bool has_whole_frame(const Connection &conn) {
  return walk_whole_frames(conn, [](guint32, const guint8 *, guint32) {}) != conn.inbox_start;
}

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

// For a synchronous caller reading as the token holder: hands every whole frame in the
// inbox to its owner in one round under the mutex, straight from the inbox (the token keeps
// it ours): replies of synchronous callers (the leader's own included) into their buffers,
// asynchronous replies copied to the reader thread's queue.
void dispatch_inbox_locked(Core *core, Connection &conn) {
  conn.inbox_start = walk_whole_frames(conn, [core](guint32 tag, const guint8 *body,
                                                    guint32 length) {
    if (is_sync_tag(tag)) {
      Waiter *waiter = find_waiter_locked(core, tag);
      // No pending waiter: a late reply after a timeout, dropped.
      if (waiter != nullptr && waiter->result == 0) deliver_to_waiter_locked(waiter, body, length);
      return;
    }
    AsyncRequest *request = core->async_pending.find(tag);
    if (request == nullptr) return;  // not asked for on this connection
    guint8 *copy = length > 0 ? static_cast<guint8 *>(g_memdup2(body, length)) : nullptr;
    core->async_queue.push_back(AsyncReply{copy, length, request->tag});
    core->async_pending.erase(request);
    core->reader_cond.notify_one();
  });
}

// Hands the batch's synchronous replies to their waiters and claims its asynchronous ones
// from the pending table (marking them for delivery), in one round under the mutex.
void dispatch_batch_locked(Core *core, Batch *batch) {
  for (Batch::Frame &frame : batch->frames) {
    const guint8 *body = batch->bytes.data() + frame.offset;
    if (is_sync_tag(frame.tag)) {
      Waiter *waiter = find_waiter_locked(core, frame.tag);
      if (waiter != nullptr && waiter->result == 0) deliver_to_waiter_locked(waiter, body, frame.length);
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
  CoreHold core(static_cast<Core *>(data));
  std::unique_lock<std::mutex> locker(core->mutex, std::defer_lock);
  lock_spinning(locker);
  Batch batch;
  for (;;) {
    // Replies already received go first, then the requests that lost theirs; both are
    // drained also when the client is stopping, so that every async request is answered or
    // failed exactly once before dispose returns.
    if (!core->async_queue.empty()) {
      AsyncReply reply = core->async_queue.front();
      core->async_queue.pop_front();
      PtzSocketClientReplyFunc callback = core->callback;
      PtzSocketClient *owner = core->owner;
      locker.unlock();
      const guint8 *bytes = reply.body;
      const gsize length = reply.length;
      // The callback may send on the client, or even drop the last reference to it: the
      // thread then finds stopping set and ends without touching the object.
      delivering_core = core.get();
      delivering_tag = reply.tag;
      if (callback != nullptr) callback(owner, bytes, static_cast<gint>(length));
      delivering_core = nullptr;
      delivering_tag = nullptr;
      g_free(reply.body);
      lock_spinning(locker);
      continue;
    }
    if (!core->async_failed.empty()) {
      if (core->async_failed.front().conn->writers.load(std::memory_order_acquire) > 0) {
        // A sender on that connection is still finishing its write (which fails fast on a
        // connection that has been shut down): it may take its request back.
        locker.unlock();
        std::this_thread::yield();
        lock_spinning(locker);
        continue;
      }
      gpointer tag = core->async_failed.front().tag;
      core->async_failed.pop_front();
      PtzSocketClientFailureFunc failure = core->failure_callback;
      PtzSocketClient *owner = core->owner;
      locker.unlock();
      if (failure != nullptr) failure(owner, tag);
      lock_spinning(locker);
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
          lock_spinning(locker);
          core->reader_busy = false;
          pass_token_locked(core.get());
          continue;
        }
        if (io != Io::kOk) {
          lock_spinning(locker);
          core->reader_busy = false;
          break_locked(core.get(), conn);
          pass_token_locked(core.get());
          continue;
        }
      }
      if (take_whole_frames(*conn, &batch)) {
        lock_spinning(locker);
        core->reader_busy = false;
        dispatch_batch_locked(core.get(), &batch);
        pass_token_locked(core.get());
        PtzSocketClientReplyFunc callback = core->callback;
        PtzSocketClient *owner = core->owner;
        locker.unlock();
        deliver_batch(core.get(), batch, callback, owner);
        lock_spinning(locker);
        continue;
      }
      FrameHeader header;
      gint64 frame_deadline = 0;
      guint8 *body = nullptr;
      FrameRead got =
          read_header(core.get(), *conn, kNoDeadline, false, &header, &frame_deadline);
      if (got == FrameRead::kFrame) got = read_body_block(*conn, header, frame_deadline, &body);
      lock_spinning(locker);
      core->reader_busy = false;
      if (got == FrameRead::kFrame)
        dispatch_locked(core.get(), header, body);
      else if (got == FrameRead::kBroken)
        break_locked(core.get(), conn);
      pass_token_locked(core.get());
      continue;
    }
    core->reader_cond.wait(locker);
  }
  return nullptr;
}

// Starts the reader thread on first use.
bool ensure_reader_locked(Core *core) {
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

guint32 take_tag_locked(Core *core, bool sync) {
  for (;;) {
    guint32 tag;
    if (sync) {
      tag = (core->next_sync << 1) | 1u;
      core->next_sync = (core->next_sync + 1) & 0x7FFFFFFFu;
      if (find_waiter_locked(core, tag) == nullptr) return tag;
    } else {
      tag = core->next_async << 1;
      core->next_async = (core->next_async + 1) & 0x7FFFFFFFu;
      if (core->async_pending.usable_for_next(tag)) return tag;
    }
  }
}

// Reads frames as the token holder until the waiter's own reply has come, its deadline has
// passed with the socket quiet, or the connection breaks. Called and returns with the mutex
// held and the token taken; leaves the token taken.
void lead_locked(Core *core, std::unique_lock<std::mutex> &locker, const ConnectionPtr &conn,
                 Waiter *waiter, gint64 deadline) {
  // The first read comes right after the request went out: its reply cannot be there yet.
  bool wait_first = true;
  while (waiter->result == 0) {
    locker.unlock();
    Io io = Io::kOk;
    if (conn->inbox_start == conn->inbox_end) io = fill_inbox(*conn, deadline, wait_first);
    wait_first = false;
    if (io == Io::kOk && has_whole_frame(*conn)) {
      lock_spinning(locker);
      dispatch_inbox_locked(core, *conn);
      if (waiter->result == 0 && now_us() >= deadline) return;
      continue;
    }
    if (io != Io::kOk) {
      lock_spinning(locker);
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
    lock_spinning(locker);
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

gint sync_send(Core *core, const guint8 *bytes, guint32 length, guint8 *reply,
               guint32 *reply_length) {
  std::unique_lock<std::mutex> locker(core->mutex, std::defer_lock);
  lock_spinning(locker);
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
  lock_spinning(locker);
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
      lead_locked(core, locker, conn, &waiter, deadline);
      core->reader_busy = false;
      pass_token_locked(core);
      continue;
    }
    waiter.sleeping = true;
    waiter.cond.wait_until(locker, to_time_point(deadline));
    waiter.sleeping = false;
  }
  core->waiters.erase(std::find(core->waiters.begin(), core->waiters.end(), &waiter));
  // A reply that did not fit has been read and dropped whole: it comes back as an empty one.
  if (waiter.result == PTZ_SOCKET_ERR_TOO_LONG) {
    *reply_length = 0;
    return PTZ_SOCKET_OK;
  }
  if (waiter.result == PTZ_SOCKET_OK) *reply_length = waiter.length;
  return waiter.result;
}

gint async_send(Core *core, const guint8 *bytes, guint32 length, gpointer caller_tag) {
  std::unique_lock<std::mutex> locker(core->mutex, std::defer_lock);
  lock_spinning(locker);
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
  core->reader_cond.notify_one();
  gint64 deadline = deadline_after(core->timeout_us);

  locker.unlock();
  bool partial = false;
  Io written = write_frame(*conn, tag, bytes, length, deadline, &partial);
  if (written == Io::kOk) {
    conn->writers.fetch_sub(1, std::memory_order_release);
    return PTZ_SOCKET_OK;
  }
  lock_spinning(locker);
  // The caller learns of this request's failure from the result, not from the callback.
  if (AsyncRequest *request = core->async_pending.find(tag)) {
    core->async_pending.erase(request);
  } else {
    // A break meanwhile has listed it among the failed ones; its report waits for us.
    auto failed = std::find_if(core->async_failed.begin(), core->async_failed.end(),
                               [&](const FailedRequest &lost) {
                                 return lost.wire_tag == tag && lost.conn == conn;
                               });
    if (failed != core->async_failed.end()) core->async_failed.erase(failed);
  }
  bool breaks = written != Io::kTimeout || partial;
  if (breaks) break_locked(core, conn);
  conn->writers.fetch_sub(1, std::memory_order_release);
  if (written == Io::kGone) return PTZ_SOCKET_ERR_NOT_CONNECTED;
  return breaks ? PTZ_SOCKET_ERR_IO : PTZ_SOCKET_ERR_TIMEOUT;
}

}  // namespace

struct _PtzSocketClient {
  GObject parent_instance;
  Core *core;
};

// The public header keeps the class private: the type is final.
typedef struct {
  GObjectClass parent_class;
} PtzSocketClientClass;

G_DEFINE_FINAL_TYPE(PtzSocketClient, ptz_socket_client, G_TYPE_OBJECT)

static void ptz_socket_client_dispose(GObject *object) {
  auto *self = PTZ_SOCKET_CLIENT(object);
  Core *core = self->core;
  if (core != nullptr) {
    GThread *reader = nullptr;
    {
      std::unique_lock<std::mutex> locker(core->mutex, std::defer_lock);
  lock_spinning(locker);
      core->stopping = true;
      core->connected.store(false, std::memory_order_release);
      break_locked(core, core->conn);
      // Callers still blocked (a misuse, see the header) are failed and woken; they only
      // touch the core, which they hold a reference to.
      for (Waiter *waiter : core->waiters) {
        if (waiter->result == 0) finish_waiter_locked(waiter, PTZ_SOCKET_ERR_IO);
      }
      core->conn.reset();
      reader = core->reader;
      core->reader = nullptr;
      core->reader_cond.notify_all();
    }
    if (reader != nullptr) {
      // From inside the callback the thread cannot wait for itself; it ends on its own once
      // the callback returns, holding its own reference to the core.
      if (reader == g_thread_self())
        g_thread_unref(reader);
      else
        g_thread_join(reader);
    }
  }
  G_OBJECT_CLASS(ptz_socket_client_parent_class)->dispose(object);
}

static void ptz_socket_client_finalize(GObject *object) {
  auto *self = PTZ_SOCKET_CLIENT(object);
  if (self->core != nullptr) {
    {
      std::unique_lock<std::mutex> locker(self->core->mutex);
      self->core->owner = nullptr;
    }
    core_unref(self->core);
    self->core = nullptr;
  }
  G_OBJECT_CLASS(ptz_socket_client_parent_class)->finalize(object);
}

static void ptz_socket_client_class_init(PtzSocketClientClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = ptz_socket_client_dispose;
  object_class->finalize = ptz_socket_client_finalize;
}

static void ptz_socket_client_init(PtzSocketClient *self) {
  self->core = new Core();
  self->core->owner = self;
}

PtzSocketClient *ptz_socket_client_command_new(const gchar *path, gint timeout_ms, gint reconnect) {
  g_return_val_if_fail(path != nullptr, nullptr);
  const gint64 timeout_us =
      gint64{timeout_ms > 0 ? timeout_ms : PTZ_SOCKET_DEFAULT_TIMEOUT_MS} * 1000;
  int fd = connect_path(path, timeout_us);
  if (fd < 0) return nullptr;
  auto *self = static_cast<PtzSocketClient *>(g_object_new(PTZ_TYPE_SOCKET_CLIENT, nullptr));
  Core *core = self->core;
  core->path = g_strdup(path);
  core->timeout_us = timeout_us;
  core->reconnect = reconnect != 0;
  std::unique_lock<std::mutex> locker(core->mutex, std::defer_lock);
  lock_spinning(locker);
  core->conn = std::make_shared<Connection>(fd);
  core->connected.store(true, std::memory_order_release);
  return self;
}

void ptz_socket_client_register_callback(PtzSocketClient *client, PtzSocketClientReplyFunc callback,
                                         gpointer user_data) {
  g_return_if_fail(PTZ_IS_SOCKET_CLIENT(client));
  std::unique_lock<std::mutex> locker(client->core->mutex);
  client->core->callback = callback;
  client->core->user_data = user_data;
}

void ptz_socket_client_register_failure_callback(PtzSocketClient *client,
                                                 PtzSocketClientFailureFunc callback) {
  g_return_if_fail(PTZ_IS_SOCKET_CLIENT(client));
  std::unique_lock<std::mutex> locker(client->core->mutex);
  client->core->failure_callback = callback;
}

gboolean ptz_socket_client_get_reply_tag(PtzSocketClient *client, gpointer *tag) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), FALSE);
  g_return_val_if_fail(tag != nullptr, FALSE);
  if (delivering_core != client->core) return FALSE;
  *tag = delivering_tag;
  return TRUE;
}

gboolean ptz_socket_client_is_connected(PtzSocketClient *client) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), FALSE);
  return client->core->connected.load(std::memory_order_acquire);
}

gpointer ptz_socket_client_get_callback_data(PtzSocketClient *client) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), nullptr);
  std::unique_lock<std::mutex> locker(client->core->mutex);
  return client->core->user_data;
}

gint ptz_socket_client_command_sync_send(PtzSocketClient *client, const guint8 *bytes,
                                         guint32 length, guint8 *reply, guint32 *reply_length) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), PTZ_SOCKET_ERR_INVALID);
  g_return_val_if_fail(bytes != nullptr || length == 0, PTZ_SOCKET_ERR_INVALID);
  g_return_val_if_fail(reply_length != nullptr, PTZ_SOCKET_ERR_INVALID);
  g_return_val_if_fail(reply != nullptr || *reply_length == 0, PTZ_SOCKET_ERR_INVALID);
  if (length > PTZ_SOCKET_MAX_FRAME) return PTZ_SOCKET_ERR_INVALID;
  CoreHold core(core_ref(client->core));
  return sync_send(core.get(), bytes, length, reply, reply_length);
}

gint ptz_socket_client_command_async_send(PtzSocketClient *client, const guint8 *bytes,
                                          guint32 length, gpointer tag) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), PTZ_SOCKET_ERR_INVALID);
  g_return_val_if_fail(bytes != nullptr || length == 0, PTZ_SOCKET_ERR_INVALID);
  if (length > PTZ_SOCKET_MAX_FRAME) return PTZ_SOCKET_ERR_INVALID;
  CoreHold core(core_ref(client->core));
  return async_send(core.get(), bytes, length, tag);
}

const gchar *ptz_socket_client_get_path(PtzSocketClient *client) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), nullptr);
  return client->core->path;
}
