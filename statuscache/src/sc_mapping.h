/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The reader's view of the cache file, shared by the plain and the prepared reads: the
// address range the process maps the cache into, a read's guard over it, and the lookup of
// a group. What the range holds is swapped in status_cache_mapping.cpp.
#ifndef VELMORA_SC_MAPPING_H
#define VELMORA_SC_MAPPING_H

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "sc_layout.h"
#include "velmora_common/spin_lock.h"

namespace sc {

// The process's view of the cache: one address range of sc::kFileSize bytes, reserved on
// the first read that finds a cache and never unmapped. A newer file is mapped over it in
// place (MAP_FIXED, atomic for the threads that touch it), so a read never needs to tell
// the other threads that it is using the range, and a read that overlaps a swap only has to
// notice it: region_seq is odd while a swap is under way and moves on by 2 with each one.
// When there is no usable file the range holds zero pages.
extern std::atomic<void *> region;
extern std::atomic<uint32_t> region_seq;
// 1 while the range holds a usable cache file, else the result of the last open (0 no
// file, -1 unusable).
extern std::atomic<int> region_state;
// For a file already marked replaced when mapped: when to look for its successor again.
extern std::atomic<gint64> next_check_us;

constexpr int kSpinAttempts = 256;  // writer mid-update: spin briefly
constexpr int kYieldAttempts = 64;  // then give up the CPU
constexpr int kSleepAttempts = 20;  // then sleep; a dead writer costs about 1 ms per read
constexpr int kMaxAttempts = kSpinAttempts + kYieldAttempts + kSleepAttempts;

inline void back_off(int attempt) {
  if (attempt < kSpinAttempts) {
    velmora::cpu_relax();
  } else if (attempt < kSpinAttempts + kYieldAttempts) {
    sched_yield();
  } else {
    struct timespec ts = {0, 50 * 1000};
    nanosleep(&ts, nullptr);
  }
}

inline bool is_marked_replaced(const void *base) {
  return __atomic_load_n(&static_cast<const sc::FileHeader *>(base)->replaced, __ATOMIC_ACQUIRE) !=
         0;
}

// Maps the file at the path when the range holds none (anew), or when the file it holds
// has been replaced (seen_seq: the region_seq of the read that found out). Returns 1 when
// a usable cache is mapped, 0 when there is none, -1 when it cannot be used.
int open_mapping(bool anew, uint32_t seen_seq);

// TRUE when the reader should move to the file now at the path. Costs one load unless the
// file is marked.
inline bool is_replaced(const void *base) {
  if (G_LIKELY(!is_marked_replaced(base))) return false;
  gint64 next = next_check_us.load(std::memory_order_relaxed);
  return next == 0 || g_get_monotonic_time() >= next;
}

// One read of the range: Enter finds a usable cache in it, Still tells whether the range
// held that same file for the whole read (after the read's own loads and acquire fence).
class ReadGuard {
 public:
  // Returns 1 with a usable cache, 0 when there is no cache, -1 when it is unusable.
  int Enter() {
    for (int round = 0; round < kMaxAttempts; round++) {
      seq_ = region_seq.load(std::memory_order_acquire);
      if ((seq_ & 1u) != 0) {  // a swap under way
        back_off(round);
        continue;
      }
      if (region_state.load(std::memory_order_acquire) != 1) {
        int rc = open_mapping(true, seq_);
        if (rc <= 0) return rc;
        continue;
      }
      base_ = region.load(std::memory_order_relaxed);
      if (is_replaced(base_)) {
        int rc = open_mapping(false, seq_);
        if (rc <= 0) return rc;
        continue;
      }
      return 1;
    }
    return -1;
  }

  bool Still() const {
#if defined(__SANITIZE_THREAD__)
    return region_seq.load(std::memory_order_acquire) == seq_;
#else
    return region_seq.load(std::memory_order_relaxed) == seq_;
#endif
  }

  const void *base() const { return base_; }
  // Changes with every file the range holds: tells a resolution made on an earlier file
  // (ScGroupRef) from one made on this one.
  uint32_t generation() const { return seq_; }

 private:
  uint32_t seq_ = 0;
  const void *base_ = nullptr;
};

// Reads with read (a callable taking the guard and returning a result) until it has run
// over one file from start to end. Returns read's result, 0 or a negative value when there
// is no usable cache.
template <typename Read>
inline int with_cache(Read &&read) {
  for (int attempt = 0; attempt < 16; attempt++) {
    ReadGuard guard;
    int rc = guard.Enter();
    if (rc <= 0) return rc;
    int result = read(guard);
    sc::load_fence();
    if (guard.Still()) return result;
  }
  return -1;
}

// A slot name (NUL-padded, possibly unterminated in a damaged file) equals name. Reads name
// only up to its NUL; a name of more than SC_NAME_MAX bytes matches nothing. Inline byte
// compare: the names are short, and a libc call per key would cost more than the compare.
inline bool name_equals(const char *slot_name, const char *name) {
  for (uint32_t i = 0; i < sc::kNameSize; i++) {
    if (slot_name[i] != name[i]) return false;
    if (name[i] == '\0') return true;
  }
  return false;
}

// Finds the slot of group. Group names are final once a slot is used, so no counter is
// needed for them.
inline const GroupSlot *find_group(const void *base, const char *group) {
  uint32_t hash = 2166136261u;  // sc::name_hash, fused with the length check
  size_t len = 0;
  for (; len < sc::kNameSize && group[len] != '\0'; len++) {
    hash ^= static_cast<uint8_t>(group[len]);
    hash *= 16777619u;
  }
  if (len == 0 || len == sc::kNameSize) return nullptr;
  uint32_t home = hash % sc::kMaxGroups;
  for (uint32_t probe = 0; probe < sc::kMaxGroups; probe++) {
    const GroupSlot *slot = sc::group_at(const_cast<void *>(base), (home + probe) % sc::kMaxGroups);
    uint32_t state = __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE);
    if (state == sc::kSlotEmpty) return nullptr;  // groups are never removed
    if (state != sc::kSlotUsed) continue;
    alignas(8) char name[sc::kNameSize];
    sc::load_words_fixed<sizeof(name)>(name, slot->name);
    if (name_equals(name, group)) return slot;
  }
  return nullptr;
}

// A 64-bit word of the mapping; an acquire load under TSan, which does not model fences.
inline uint64_t load_word(const void *p) {
#if defined(__SANITIZE_THREAD__)
  return __atomic_load_n(static_cast<const uint64_t *>(p), __ATOMIC_ACQUIRE);
#else
  return __atomic_load_n(static_cast<const uint64_t *>(p), __ATOMIC_RELAXED);
#endif
}

}  // namespace sc

#endif
