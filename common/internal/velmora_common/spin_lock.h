/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Taking a velmora::Mutex that is held for a few dozen instructions at a time but met by two
// threads at once (a sender and a reader thread): GMutex sleeps in the kernel at the first
// contention, so the lock is tried a few times, with a processor pause in between, before
// the thread waits.
#ifndef VELMORA_COMMON_SPIN_LOCK_H
#define VELMORA_COMMON_SPIN_LOCK_H

#include <glib.h>

#include "velmora_common/mutex.h"

namespace velmora {

// Tells the processor that this thread is spinning (a pause on x86, a yield hint on Arm):
// the holder, or a thread on the same core, gets on faster.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Takes mutex, a handle on the GMutex raw (Mutex(raw)). The spin reads the lock word before
// it tries (a failed trylock is a locked instruction that takes the cache line away from the
// holder), and it stops at once when the word says that other threads already sleep on the
// lock: this one would queue behind them anyway, and spinning then only burns the
// processor the holder may need. The word is read as a hint only (GLib's futex mutex keeps
// 0 for free, 1 for held, 2 for held with sleepers in it); a mutex that keeps it otherwise is
// simply taken without spinning, never wrongly.
inline void lock_spinning(Mutex &mutex, GMutex *raw) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS {
  for (int attempt = 0; attempt < 100; attempt++) {
    const guint word = __atomic_load_n(&raw->i[0], __ATOMIC_RELAXED);
    if (word == 0 && g_mutex_trylock(raw)) {
#if defined(__SANITIZE_THREAD__)
      __tsan_acquire(raw);
#endif
      return;
    }
    if (word > 1) break;
    cpu_relax();
  }
  mutex.lock();
}

// Holds a Mutex for its scope, taken with lock_spinning; unlock() and lock() release and
// take it again inside the scope, wait() waits on a condition with it.
class SCOPED_CAPABILITY SpinningLocker {
 public:
  SpinningLocker(Mutex &mutex, GMutex *raw) ACQUIRE(mutex) : mutex_(mutex), raw_(raw) {
    lock_spinning(mutex_, raw_);
  }
  ~SpinningLocker() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) mutex_.unlock();
  }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    lock_spinning(mutex_, raw_);
    held_ = true;
  }
  // Waits on cond, which releases the mutex meanwhile and holds it again on return.
  void wait(GCond *cond) NO_THREAD_SAFETY_ANALYSIS { mutex_.wait(cond); }
  SpinningLocker(const SpinningLocker &) = delete;
  SpinningLocker &operator=(const SpinningLocker &) = delete;

 private:
  Mutex &mutex_;
  GMutex *raw_;
  bool held_ = true;
};

}  // namespace velmora

#endif
