/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Internals of the command socket client (ptz_socket_client.cpp describes the design): the
// state its modules share and the functions one module offers the others.
#ifndef VELMORA_COMMON_SOCKET_CLIENT_CORE_H
#define VELMORA_COMMON_SOCKET_CLIENT_CORE_H

#include <glib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "socket_pending_table.h"
#include "socket_wire.h"
#include "velmora_common/mutex.h"
#include "velmora_common/ownership.h"
#include "velmora_common/ptz_socket_client.h"
#include "velmora_common/spin_lock.h"

namespace ptz_client {

using ptz_wire::get_u32;
using ptz_wire::kHeaderSize;
using ptz_wire::put_u32;
constexpr gint64 kNoDeadline = -1;
// Frames up to this size, header included, are copied into one buffer before they are sent.
constexpr gsize kSmallFrame = 512;
// An asynchronous sender whose frames join a waiting outbox tries to write it every this
// many bytes queued (a few dozen small frames per send).
constexpr guint64 kSenderFlushBytes = 4096;

// One connection to the server. The descriptor is closed only when the last user lets go,
// so a thread still polling it after a break never reads from a reused descriptor number.
struct Connection {
  // The gaps keep the fields a sender writes for every frame off the cache lines of the ones
  // the reader thread touches in every round, and off the reference count in front of the
  // object (which every round of the reader thread changes). Gaps rather than alignment:
  // an over-aligned object would come from the aligned allocator, which leaves fragments of
  // the heap behind on every reconnection.
  char gap_before_[64] = {};
  const velmora::UniqueFd fd;
  // Set once (under Core::mutex) when the connection breaks; it is then shut down.
  bool broken = false;
  // Held while a frame is written on fd, so that every frame goes out whole. Taken with
  // Core::mutex released (never the other way round), and only for writes that do not wait:
  // a writer waits for room with it released.
  // Held across a non-blocking send: senders meet on it when several threads share the
  // connection, so it is taken spinning first (WriteLocker).
  GMutex write_mutex_storage{};
  velmora::Mutex write_mutex{&write_mutex_storage};
  // What the socket has not taken yet, in order: the rest of a frame begun, then whole
  // asynchronous frames. Every writer writes it out before a frame of its own; the reader
  // thread writes it as the peer reads.
  std::vector<guint8> outbox GUARDED_BY(write_mutex);
  gsize outbox_start GUARDED_BY(write_mutex) = 0;
  // Bytes ever put into the outbox and ever written from it: a writer whose frame's rest is
  // queued is done once written has passed the end it was given.
  guint64 outbox_queued GUARDED_BY(write_mutex) = 0;
  guint64 outbox_written GUARDED_BY(write_mutex) = 0;
  // The outbox_queued mark at which an asynchronous sender next tries to write the outbox
  // itself (write_frame_now).
  guint64 sender_flush_at GUARDED_BY(write_mutex) = 0;
  // Asynchronous sends between listing their request (under Core::mutex) and the end of
  // their write. Failures of requests on this connection are reported only once it is 0, so
  // that a sender whose write failed can still take its request back and report the
  // failure by its result instead.
  std::atomic<int> writers{0};
  char gap_after_writers_[64] = {};
  // The outbox holds bytes; read by the reader thread without write_mutex in every round,
  // written only when the outbox fills or empties: a line of its own.
  std::atomic<bool> outbox_waiting{false};
  char gap_after_waiting_[64] = {};
  // Bytes received but not yet consumed: one recv usually brings a reply's header and body
  // together. Used only by the thread holding the read token (Core::reader_busy), which is
  // handed over under Core::mutex.
  gsize inbox_start = 0;
  gsize inbox_end = 0;
  // 16 KiB: a reader thread takes in a whole window of pipelined replies per receive.
  guint8 inbox[16384];

  explicit Connection(int socket_fd) : fd(socket_fd) {}
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A synchronous caller waiting for its reply. Lives on the caller's stack; listed in
// Core::waiters until its result is set, and every field but word is read and written
// under its core's mutex while it is listed.
//
// A caller that is not reading the socket itself sleeps on word, a futex, with the mutex
// released. Whoever finishes it (the thread that read its reply, a break, dispose) copies
// the reply, sets result, unlists it and then sets kDone in word as its last touch of the
// waiter: the caller, seeing kDone, returns at once without taking the mutex again, so a
// reply handed over costs the wake-up and nothing else (no condition variable to re-take
// the mutex through, behind the thread that is still handing out the rest of its batch).
struct Waiter {
  static constexpr guint32 kDone = 1;      // result is final; the waiter is unlisted
  static constexpr guint32 kSleeping = 2;  // the caller sleeps (or is about to) on word
  static constexpr guint32 kNudged = 4;    // the read token is free: look again
  static constexpr guint32 kSpinning = 8;  // the caller spins on word (no kSleeping yet)
  guint32 tag = 0;
  guint8 *buffer = nullptr;
  guint32 capacity = 0;
  guint32 length = 0;  // the reply's real length once result is set
  gint result = 0;     // 0 while pending, then PTZ_SOCKET_OK or a PTZ_SOCKET_ERR_*
  std::atomic<guint32> word{0};

  Waiter() = default;
  Waiter(const Waiter &) = delete;
  Waiter &operator=(const Waiter &) = delete;
};

// Sleeps on word while it holds expected, until deadline (monotonic microseconds).
void futex_wait_until(std::atomic<guint32> *word, guint32 expected, gint64 deadline);
// Wakes the thread sleeping on word. Touches only the address: the waiter may be gone.
void futex_wake(std::atomic<guint32> *word);

// An asynchronous request that lost its reply, waiting for the failure callback.
struct FailedRequest {
  gpointer tag;  // the caller's opaque tag
  guint32 wire_tag;
  ConnectionPtr conn;  // the connection it went out on
};

// A received asynchronous reply waiting for the callback.
struct AsyncReply {
  velmora::GFreePtr<guint8> body;  // NULL for an empty body
  guint32 length;
  gpointer tag;  // the caller's opaque tag of the request
};

struct Core {
  gatomicrefcount refs;
  // Fixed at construction.
  velmora::GFreePtr<gchar> path;
  gint64 timeout_us = 0;
  bool reconnect = false;

  // Guards the fields marked GUARDED_BY(mutex) and the Waiters listed in waiters. Lock
  // order: mutex, then nothing; Connection::write_mutex is taken with it released, and no
  // callback runs with it held. Taken with lock() (spinning first), released with unlock().
  // The fields an asynchronous send reads or writes follow it, together on as few cache
  // lines as they fit: the reader thread writes several of them in every round, and each
  // line it has written is a miss for the next send.
  GMutex mutex_storage{};
  velmora::Mutex mutex{&mutex_storage};
  ConnectionPtr conn GUARDED_BY(mutex);     // NULL or broken: a send must connect first
  bool stopping GUARDED_BY(mutex) = false;  // dispose has begun
  // Wakes the reader thread; waited on with mutex, while reader_waiting is set. GLib's
  // g_cond_signal makes a system call even with nobody waiting, so wakers look at the flag.
  bool reader_waiting GUARDED_BY(mutex) = false;
  // The reader thread waits in poll() on the socket and on wake_fd (an eventfd, written to
  // wake it) until the next deadline: polls_in and polls_out say what for, poll_deadline
  // until when. kicked: wake_fd has been written since.
  bool reader_polling GUARDED_BY(mutex) = false;
  bool reader_polls_in GUARDED_BY(mutex) = false;
  bool reader_polls_out GUARDED_BY(mutex) = false;
  bool reader_kicked GUARDED_BY(mutex) = false;
  // The counter behind the even (async) tags; next_sync below is the one behind the odd ones.
  guint32 next_async GUARDED_BY(mutex) = 0;
  gint64 reader_poll_deadline GUARDED_BY(mutex) = 0;
  // Async requests sent and not yet handed to a callback (pending, replied, or failed).
  gsize outstanding GUARDED_BY(mutex) = 0;
  // How long an async request waits for its reply, and how many may wait for a callback.
  gsize max_outstanding GUARDED_BY(mutex) = PTZ_SOCKET_DEFAULT_MAX_OUTSTANDING;
  gint64 async_timeout_us GUARDED_BY(mutex) = 0;
  GThread *reader GUARDED_BY(mutex) = nullptr;
  // Async requests whose reply has not come, by wire tag.
  PendingTable async_pending GUARDED_BY(mutex);

  PtzSocketClient *owner GUARDED_BY(mutex) =
      nullptr;  // handed to the callback; cleared by finalize
  // conn is set and not broken, and dispose has not begun. Written under the mutex, read
  // without it by ptz_socket_client_is_connected.
  std::atomic<bool> connected{false};
  bool reader_busy GUARDED_BY(mutex) = false;  // the read token: someone is reading conn
  guint32 next_sync GUARDED_BY(mutex) = 0;     // the counter behind the odd (sync) tags
  // Pending synchronous requests: as many as threads waiting, so a short vector that keeps
  // its storage (no allocation per request) searched by tag.
  std::vector<Waiter *> waiters GUARDED_BY(mutex);
  std::deque<AsyncReply> async_queue GUARDED_BY(mutex);      // async replies for the callback
  std::deque<FailedRequest> async_failed GUARDED_BY(mutex);  // async requests that lost theirs
  GCond reader_cond;
  velmora::UniqueFd wake_fd;
  PtzSocketClientReplyFunc callback GUARDED_BY(mutex) = nullptr;
  gpointer user_data GUARDED_BY(mutex) = nullptr;
  PtzSocketClientFailureFunc failure_callback GUARDED_BY(mutex) = nullptr;

  explicit Core(PtzSocketClient *client) : owner(client) {
    g_atomic_ref_count_init(&refs);
    g_cond_init(&reader_cond);
  }
  ~Core() { g_cond_clear(&reader_cond); }
  void lock() ACQUIRE(mutex) { velmora::lock_spinning(mutex, &mutex_storage); }
  void unlock() RELEASE(mutex) { mutex.unlock(); }
  Core(const Core &) = delete;
  Core &operator=(const Core &) = delete;
};

// The reply being handed to the callback in this thread: its client's core and the caller's
// tag of its request (see ptz_socket_client_get_reply_tag).
extern thread_local const Core *delivering_core;
extern thread_local gpointer delivering_tag;

// Holds a core's mutex for its scope, with unlock() and lock() in between (the core's
// mutex is held for a few dozen instructions at a time, but met by a sender and the reader
// thread at once: see velmora::lock_spinning).
class SCOPED_CAPABILITY CoreLocker {
 public:
  explicit CoreLocker(Core *core) ACQUIRE(core->mutex) : core_(core) { core_->lock(); }
  ~CoreLocker() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) core_->unlock();
  }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    core_->unlock();
    held_ = false;
  }
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    core_->lock();
    held_ = true;
  }
  CoreLocker(const CoreLocker &) = delete;
  CoreLocker &operator=(const CoreLocker &) = delete;

 private:
  Core *core_;
  bool held_ = true;
};

inline Core *core_ref(Core *core) {
  g_atomic_ref_count_inc(&core->refs);
  return core;
}

inline void core_unref(Core *core) {
  if (g_atomic_ref_count_dec(&core->refs)) delete core;
}

struct CoreUnref {
  void operator()(Core *core) const { core_unref(core); }
};
using CoreHold = std::unique_ptr<Core, CoreUnref>;

// Deadlines are microseconds on the monotonic clock (as g_cond_wait_until takes them).
inline gint64 now_us() { return g_get_monotonic_time(); }

inline gint64 deadline_after(gint64 timeout_us) { return now_us() + timeout_us; }

// kGone: the peer had closed the connection before anything was written.
// kFull: an asynchronous frame found no room, and nothing of it was written.
enum class Io { kOk, kTimeout, kClosed, kError, kGone, kFull };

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

inline bool is_sync_tag(guint32 tag) { return (tag & 1u) != 0; }

// Sets the waiter's result, unlists it and wakes it. The waiter may return as soon as kDone
// is set, so nothing of it is touched after that.
inline void finish_waiter_locked(Core *core, Waiter *waiter, gint result) REQUIRES(core->mutex) {
  waiter->result = result;
  auto listed = std::find(core->waiters.begin(), core->waiters.end(), waiter);
  if (listed != core->waiters.end()) core->waiters.erase(listed);
  std::atomic<guint32> *word = &waiter->word;
  if ((word->fetch_or(Waiter::kDone, std::memory_order_acq_rel) & Waiter::kSleeping) != 0)
    futex_wake(word);
}

// Fails every listed waiter with result.
inline void fail_waiters_locked(Core *core, gint result) REQUIRES(core->mutex) {
  while (!core->waiters.empty()) finish_waiter_locked(core, core->waiters.back(), result);
}

// Makes the reader thread's poll() return, once per poll.
void kick_reader_locked(Core *core) REQUIRES(core->mutex);

// Wakes the reader thread if it waits, or if it polls without reading (it looks at its work
// again before waiting anew). A reader already reading needs no wake for a new request: it
// wakes for its reply or for the earlier deadline it waits for.
inline void wake_reader_locked(Core *core) REQUIRES(core->mutex) {
  if (core->reader_waiting)
    g_cond_signal(&core->reader_cond);
  else if (core->reader_polling && !core->reader_polls_in)
    kick_reader_locked(core);
}

// A synchronous caller sleeps waiting for someone else to read its reply.
inline bool has_sleeper_locked(Core *core) REQUIRES(core->mutex) {
  for (Waiter *waiter : core->waiters)
    if ((waiter->word.load(std::memory_order_relaxed) & Waiter::kSleeping) != 0) return true;
  return false;
}

inline Waiter *find_waiter_locked(Core *core, guint32 tag) REQUIRES(core->mutex) {
  for (Waiter *waiter : core->waiters)
    if (waiter->tag == tag) return waiter;
  return nullptr;
}

// Copies a synchronous reply into the buffer of the caller waiting for it (one that does
// not fit is dropped and reported as such) and wakes the caller. A reply that no caller
// waits for any more (a late one after a timeout) is dropped.
inline void deliver_sync_locked(Core *core, guint32 tag, const guint8 *body, guint32 length)
    REQUIRES(core->mutex) {
  Waiter *waiter = find_waiter_locked(core, tag);
  if (waiter == nullptr || waiter->result != 0) return;
  waiter->length = length;
  if (length <= waiter->capacity) {
    if (length > 0) memcpy(waiter->buffer, body, length);
    finish_waiter_locked(core, waiter, PTZ_SOCKET_OK);
  } else {
    finish_waiter_locked(core, waiter, PTZ_SOCKET_ERR_TOO_LONG);
  }
}

// Calls frame(tag, body, length) for each whole frame at the front of the inbox and returns
// the inbox offset after the last one. Stops before a frame that is not whole or declares a
// length above the maximum: the frame-by-frame reading deals with those.
template <typename Frame>
inline gsize walk_whole_frames(const Connection &conn, Frame frame) {
  gsize at = conn.inbox_start;
  while (conn.inbox_end - at >= kHeaderSize) {
    const guint32 length = get_u32(conn.inbox + at);
    if (length > PTZ_SOCKET_MAX_FRAME || conn.inbox_end - at - kHeaderSize < length) break;
    frame(get_u32(conn.inbox + at + 4), conn.inbox + at + kHeaderSize, length);
    at += kHeaderSize + length;
  }
  return at;
}

inline bool has_whole_frame(const Connection &conn) {
  return walk_whole_frames(conn, [](guint32, const guint8 *, guint32) {}) != conn.inbox_start;
}

// ---- Reading and writing the socket (socket_client_io.cpp) ----

// Non-blocking so that the client mutex, held while connecting, is never held across a wait
// for a full listen backlog.
// The connection itself is made non-blocking; the socket is then switched to blocking mode
// with a receive timeout, so that a synchronous caller can wait for its reply in one recv.
// Every other send and receive passes MSG_DONTWAIT.
int connect_path(const gchar *path, gint64 timeout_us);

// Makes a connected socket ready for the client: close-on-exec, blocking, with the receive
// timeout. FALSE when fd is not a connected Unix stream socket.
bool prepare_socket(int fd, gint64 timeout_us);

// Writes header and body as one frame for a synchronous request, waiting for room (with
// write_mutex released) until the deadline. *partial tells whether any byte went out.
Io write_frame(Connection &conn, guint32 tag, const guint8 *bytes, guint32 length, gint64 deadline,
               bool *partial);

// Writes a frame for an asynchronous request without waiting: what the socket does not take
// goes to the outbox (*queued set), and so does the whole frame while the outbox holds
// anything (no system call: it goes out with the outbox). kFull: the outbox cannot take it,
// nothing was written.
Io write_frame_now(Connection &conn, guint32 tag, const guint8 *bytes, guint32 length,
                   bool *queued);

// Writes what it can of the outbox without waiting (the reader thread).
Io flush_outbox(Connection &conn);

// Waits in poll() until the socket is ready for events, wake_fd has been written or the
// deadline passes (kNoDeadline: none); returns the socket's revents (0 on a timeout).
short wait_connection(const Connection &conn, int wake_fd, short events, gint64 deadline);

// Receives what has arrived into the connection's inbox (at least one byte), waiting until
// the deadline for the first. One system call when the bytes are there already.
// block: the first receive waits in the kernel (bounded by the socket's receive timeout,
// the client's timeout) rather than in poll() first.
Io fill_inbox(Connection &conn, gint64 deadline, bool block = false);

// Receives what has arrived into the inbox without waiting: kTimeout when nothing has.
Io fill_inbox_now(Connection &conn);

// Reads exactly length bytes (into dst, or dropped when dst is NULL): first what the inbox
// holds, then from the socket; a large remainder goes straight to dst without the inbox.
Io read_frame_bytes(Connection &conn, guint8 *dst, gsize length, gint64 deadline);

// Reads one frame header. Before its first byte the wait is bounded by first_deadline
// (kNoDeadline: unbounded); once a frame has begun, the rest of it, body included, must
// arrive within the client's timeout from then (*frame_deadline), whatever the reader's own
// deadline, so that a slow large frame does not break a healthy connection and a stalled
// one does. wait_first: the caller knows nothing can be there yet (a reply to a request
// just sent), so it waits before trying to read rather than after a read that must fail.
FrameRead read_header(Core *core, Connection &conn, gint64 first_deadline, bool wait_first,
                      FrameHeader *header, gint64 *frame_deadline);

// Reads a body of header.length bytes into a new block (NULL for an empty body).
FrameRead read_body_block(Connection &conn, const FrameHeader &header, gint64 frame_deadline,
                          guint8 **body);

// ---- Handing frames to their owners (socket_client_dispatch.cpp); the mutex is held ----

// Marks conn broken (if it is still the current connection), shuts it down so that every
// thread blocked on it wakes, fails the synchronous waiters and forgets outstanding
// asynchronous replies.
void break_locked(Core *core, const ConnectionPtr &conn) REQUIRES(core->mutex);

// After the read token has been released: has the reader thread serve the sleeping
// synchronous callers (or lets one take the token over), and wakes the reader thread if
// asynchronous replies are outstanding.
void pass_token_locked(Core *core) REQUIRES(core->mutex);

// Hands a frame that its reader does not want itself to its owner. Takes body.
void dispatch_locked(Core *core, const FrameHeader &header, guint8 *body) REQUIRES(core->mutex);

// Makes sure there is a usable connection, connecting (again) when allowed.
gint ensure_connected_locked(Core *core) REQUIRES(core->mutex);

// For a synchronous caller reading as the token holder: hands every whole frame in the
// inbox to its owner in one round under the mutex, straight from the inbox (the token keeps
// it ours): replies of synchronous callers (the leader's own included) into their buffers,
// asynchronous replies copied to the reader thread's queue.
void dispatch_inbox_locked(Core *core, Connection &conn) REQUIRES(core->mutex);

// A new tag for a request, odd for a synchronous one and even for an asynchronous one, that
// no outstanding request of the core carries.
guint32 take_tag_locked(Core *core, bool sync) REQUIRES(core->mutex);

// ---- The reader thread (socket_client_reader.cpp) ----

// Starts the reader thread on first use; FALSE when it cannot be started.
bool ensure_reader_locked(Core *core) REQUIRES(core->mutex);

// ---- The two send paths (socket_client_sync.cpp, socket_client_async.cpp) ----

gint sync_send(Core *core, const guint8 *bytes, guint32 length, guint8 *reply,
               guint32 *reply_length) EXCLUDES(core->mutex);
gint async_send(Core *core, const guint8 *bytes, guint32 length, gpointer caller_tag)
    EXCLUDES(core->mutex);

}  // namespace ptz_client

#endif
