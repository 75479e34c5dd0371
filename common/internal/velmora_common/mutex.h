/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The tree's one mutex type, with clang's thread-safety annotations.
//
// velmora::Mutex is a GMutex: its own, or one that must stay a plain GMutex object (the
// socket layer's G_LOCK_DEFINE locks are exported data). Data a mutex guards is declared
// GUARDED_BY it and functions that expect it held REQUIRES it, so that clang's
// -Wthread-safety turns a missing lock into a compile error; on GCC the macros expand to
// nothing. GLib's GMutex waits on a futex that ThreadSanitizer cannot see, so under TSan
// each lock and unlock is announced to it as well.
#ifndef VELMORA_COMMON_MUTEX_H
#define VELMORA_COMMON_MUTEX_H

#include <glib.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#if defined(__clang__)
#define VELMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMORA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELMORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELMORA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELMORA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELMORA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VELMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VELMORA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velmora {

class CAPABILITY("mutex") Mutex {
 public:
  // A mutex of its own. Zero-filled GMutex storage is an initialised, unlocked mutex, so a
  // Mutex at namespace scope is ready before any code runs and needs no destruction (no
  // exit-time teardown that another thread could still be using).
  constexpr Mutex() : own_{}, mutex_(&own_) {}
  // A handle on a GMutex that lives elsewhere (for example G_LOCK_NAME(name) of a
  // G_LOCK_DEFINE): both name the same lock.
  constexpr explicit Mutex(GMutex *external) : own_{}, mutex_(external) {}
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void lock() ACQUIRE() {
    g_mutex_lock(mutex_);
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(mutex_);
#endif
  }

  void unlock() RELEASE() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(mutex_);
#endif
    g_mutex_unlock(mutex_);
  }

  // Waits on cond, which releases the mutex meanwhile and holds it again on return.
  void wait(GCond *cond) REQUIRES(this) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(mutex_);
#endif
    g_cond_wait(cond, mutex_);
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(mutex_);
#endif
  }

  // As wait, up to the monotonic time end_time; FALSE when that time passed.
  gboolean wait_until(GCond *cond, gint64 end_time) REQUIRES(this) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(mutex_);
#endif
    gboolean signalled = g_cond_wait_until(cond, mutex_, end_time);
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(mutex_);
#endif
    return signalled;
  }

 private:
  GMutex own_;
  GMutex *mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLocker {
 public:
  explicit MutexLocker(Mutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLocker() RELEASE() { mutex_.unlock(); }
  MutexLocker(const MutexLocker &) = delete;
  MutexLocker &operator=(const MutexLocker &) = delete;

 private:
  Mutex &mutex_;
};

}  // namespace velmora

#endif
