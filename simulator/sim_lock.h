// Scoped GMutex lock. GLib's GMutex waits on a futex that ThreadSanitizer cannot see, so
// under TSan the order each lock gives is announced to it as well.
#ifndef VELMORA_SIM_SIM_LOCK_H
#define VELMORA_SIM_SIM_LOCK_H

#include <glib.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace velmora_sim {

class Locker {
 public:
  explicit Locker(GMutex *mutex) : mutex_(mutex) {
    g_mutex_lock(mutex_);
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(mutex_);
#endif
  }
  ~Locker() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(mutex_);
#endif
    g_mutex_unlock(mutex_);
  }
  Locker(const Locker &) = delete;
  Locker &operator=(const Locker &) = delete;

 private:
  GMutex *mutex_;
};

}  // namespace velmora_sim

#endif
