// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket client: the synchronous path. The caller takes the read token when it is
// free and reads until its own reply has come; otherwise it sleeps until the token holder
// has handed the reply over or passes the token on.
//
// While several callers share the connection, each reply read by the token holder would
// cost two wake-ups in a row: the holder's, woken by the peer, then the owner's, woken by
// the holder. So a caller waiting behind the token spins on its word for up to a round
// trip's time first, and a holder that reads for others polls the socket without sleeping
// for as long: a reply handed over then costs no system call at all. A lone caller never
// spins. At most half the processors (less one) spin at a time in the process, none on a
// machine of three or fewer; VELMORA_SOCKET_SPINNERS sets another bound (0: never spin).
#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>

#include "socket_client_core.h"
#include "velmora_common/spin_lock.h"

namespace ptz_client {

namespace {

// How long a caller spins before it sleeps: longer than a round trip to a busy peer.
constexpr gint64 kSpinBudgetUs = 100;

int spin_slots() {
  static const int slots = [] {
    int fallback = MAX(0, static_cast<int>(g_get_num_processors()) / 2 - 1);
    // Like every setting from the environment, not taken from it in set-uid programs.
    const char *setting = secure_getenv("VELMORA_SOCKET_SPINNERS");
    if (setting == nullptr) return fallback;
    gchar *end = nullptr;
    errno = 0;
    gint64 value = g_ascii_strtoll(setting, &end, 10);
    if (errno != 0 || end == setting || *end != '\0' || value < 0 || value > 1024) {
      g_warning("VELMORA_SOCKET_SPINNERS=\"%s\" is not a count from 0 to 1024; using %d", setting,
                fallback);
      return fallback;
    }
    return static_cast<int>(value);
  }();
  return slots;
}

// Threads of the process spinning right now.
std::atomic<int> spinning{0};

// A spin slot for the caller, when one is free.
bool take_spin_slot() {
  const int slots = spin_slots();
  int now = spinning.load(std::memory_order_relaxed);
  while (now < slots)
    if (spinning.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  return false;
}

void give_spin_slot() { spinning.fetch_sub(1, std::memory_order_relaxed); }

// Receives without sleeping until something arrives or until passes (kTimeout: nothing
// did).
Io fill_inbox_spinning(Connection &conn, gint64 until) {
  for (;;) {
    Io io = fill_inbox_now(conn);
    if (io != Io::kTimeout || now_us() >= until) return io;
    for (int i = 0; i < 16; i++) velmora::cpu_relax();
  }
}

// Spins until the waiter is finished or nudged, or until passes; returns its word then.
guint32 spin_on(const Waiter &waiter, gint64 until) {
  for (unsigned i = 1;; i++) {
    const guint32 word = waiter.word.load(std::memory_order_acquire);
    if ((word & (Waiter::kDone | Waiter::kNudged)) != 0) return word;
    velmora::cpu_relax();
    if ((i & 31) == 0 && now_us() >= until) return word;
  }
}

// Reads frames as the token holder until the waiter's own reply has come, its deadline has
// passed with the socket quiet, or the connection breaks. Called and returns with the mutex
// held and the token taken; leaves the token taken.
void lead_locked(Core *core, const ConnectionPtr &conn, Waiter *waiter, gint64 deadline)
    REQUIRES(core->mutex) {
  // The first read comes right after the request went out: its reply cannot be there yet.
  bool wait_first = true;
  while (waiter->result == 0) {
    // Others wait for replies on this connection too: poll without sleeping for a while.
    const bool spin =
        core->waiters.size() > 1 && conn->inbox_start == conn->inbox_end && take_spin_slot();
    core->unlock();
    Io io = Io::kOk;
    if (spin) {
      io = fill_inbox_spinning(*conn, MIN(now_us() + kSpinBudgetUs, deadline));
      give_spin_slot();
      if (io == Io::kTimeout) io = fill_inbox(*conn, deadline, wait_first);
    } else if (conn->inbox_start == conn->inbox_end) {
      io = fill_inbox(*conn, deadline, wait_first);
    }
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

  bool may_spin = true;  // once per call: a caller that spun in vain sleeps next
  bool gave_up = false;
  while (waiter.result == 0) {
    if (now_us() >= deadline) {
      waiter.result = PTZ_SOCKET_ERR_TIMEOUT;
      gave_up = true;
      break;
    }
    if (!core->reader_busy) {
      core->reader_busy = true;
      lead_locked(core, conn, &waiter, deadline);
      core->reader_busy = false;
      pass_token_locked(core);
      continue;
    }
    if (may_spin && take_spin_slot()) {
      // Spinning is announced under the mutex too: a token passed on from now on nudges
      // this caller rather than waking anyone.
      waiter.word.fetch_or(Waiter::kSpinning, std::memory_order_relaxed);
      locker.unlock();
      const guint32 word = spin_on(waiter, MIN(now_us() + kSpinBudgetUs, deadline));
      give_spin_slot();
      if ((word & Waiter::kDone) != 0) return finished(&waiter, reply_length);
      may_spin = false;
      locker.lock();
      waiter.word.fetch_and(~(Waiter::kSpinning | Waiter::kNudged), std::memory_order_relaxed);
      continue;
    }
    may_spin = false;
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
  // The token may have been passed to this caller as it gave up: on to the next.
  if (gave_up && !core->reader_busy) pass_token_locked(core);
  return finished(&waiter, reply_length);
}

}  // namespace ptz_client
