// Status cache reader: lock-free, syscall-free reads of a read-only shared mapping.
//
// The process maps the cache once, on the first read, and keeps that mapping until the
// writer marks the file as replaced; the newer file is then mapped at the same address. Each read of a group copies the group's key slots into
// private memory under the group's sequence counter and delivers from that copy, so a
// caller sees one consistent snapshot and never a half-written one.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <mutex>

#include "sc_layout.h"
#include "status_cache.h"

namespace {

using sc::GroupSlot;
using sc::KeySlot;

// The process's view of the cache: one address range of sc::kFileSize bytes, reserved on
// the first read that finds a cache and never unmapped. A newer file is mapped over it in
// place (MAP_FIXED, atomic for the threads that touch it), so a read never needs to tell
// the other threads that it is using the range, and a read that overlaps a swap only has to
// notice it: region_seq is odd while a swap is under way and moves on by 2 with each one.
// When there is no usable file the range holds zero pages.
std::atomic<void *> region{nullptr};
std::atomic<uint32_t> region_seq{0};
// 1 while the range holds a usable cache file, else the result of the last open (0 no
// file, -1 unusable).
std::atomic<int> region_state{0};
// For a file already marked replaced when mapped: when to look for its successor again.
std::atomic<gint64> next_check_us{0};

// Guards swapping what the range holds. Taken only when there is no usable mapping (first
// read, cache missing, cache replaced), never on the read path of a mapped cache. A
// std::mutex rather than a GMutex: GLib's futex-based mutex is invisible to ThreadSanitizer.
std::mutex map_lock;

constexpr int kSpinAttempts = 256;   // writer mid-update: spin briefly
constexpr int kYieldAttempts = 64;   // then give up the CPU
constexpr int kSleepAttempts = 20;   // then sleep; a dead writer costs about 1 ms per read
constexpr int kMaxAttempts = kSpinAttempts + kYieldAttempts + kSleepAttempts;
// A mapping of a marked file is used for this long before the path is opened again, so
// that a stale mark costs an open per interval rather than per read.
constexpr gint64 kMarkedRecheckUs = 10 * 1000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

void back_off(int attempt) {
  if (attempt < kSpinAttempts) {
    cpu_relax();
  } else if (attempt < kSpinAttempts + kYieldAttempts) {
    sched_yield();
  } else {
    struct timespec ts = {0, 50 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// TRUE when the folder may hold a cache we trust: a folder that anyone can write lets anyone
// put a file there, unless the sticky bit keeps them from replacing one they do not own.
bool folder_trusted(const char *dir, bool *shared_sticky) {
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *shared_sticky = (st.st_mode & S_IWOTH) != 0;
  return (st.st_mode & S_IWOTH) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// TRUE when only its owner's side can change the file: a regular file that nobody else may
// write. In a shared sticky folder anyone may have made it, so there it must be ours or
// root's.
bool file_trusted(const struct stat &st, bool shared_sticky) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWOTH) != 0) return false;
  return !shared_sticky || st.st_uid == 0 || st.st_uid == geteuid();
}

// Opens the file at path when it is a trusted cache of this layout. Returns 1 with *fd_out
// set, 0 when there is no file, -1 when it cannot or must not be used.
int open_file(const char *dir, const char *path, int *fd_out) {
  bool shared_sticky = false;
  if (!folder_trusted(dir, &shared_sticky)) {
    struct stat st;
    return stat(dir, &st) != 0 && errno == ENOENT ? 0 : -1;
  }
  // No symbolic link is followed and nothing blocks: the path must name the file itself.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  // Sizes are checked here, when the file is mapped. Only the writer's side can change a
  // trusted file, and our writers never shrink a live file: they build a new one, rename it
  // into place and raise `replaced` in the old one, after which readers map the new one
  // over it before they read any group again (see docs/status-cache.md).
  struct stat st;
  sc::FileHeader header;
  if (fstat(fd, &st) != 0 || !file_trusted(st, shared_sticky) ||
      static_cast<guint64>(st.st_size) < sc::kFileSize ||
      pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      !sc::header_valid(&header, sc::kFileSize)) {
    close(fd);
    return -1;
  }
  *fd_out = fd;
  return 1;
}

bool is_marked_replaced(const void *base) {
  return __atomic_load_n(&static_cast<const sc::FileHeader *>(base)->replaced,
                         __ATOMIC_ACQUIRE) != 0;
}

// Puts fd's file (or zero pages, fd < 0) in the range and records state. Caller holds
// map_lock. Readers in the middle of a read see region_seq change and read again.
void swap_locked(int fd, int state) {
  void *base = region.load(std::memory_order_relaxed);
  if (base == nullptr && fd < 0) {  // nothing mapped yet, nothing to map
    region_state.store(state, std::memory_order_release);
    return;
  }
  const uint32_t seq = region_seq.load(std::memory_order_relaxed);
  region_seq.store(seq + 1, std::memory_order_seq_cst);
  void *addr = MAP_FAILED;
  const int fixed = base != nullptr ? MAP_FIXED : 0;
  if (fd >= 0) addr = mmap(base, sc::kFileSize, PROT_READ, MAP_SHARED | fixed, fd, 0);
  if (addr == MAP_FAILED) {
    addr = mmap(base, sc::kFileSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | fixed, -1, 0);
    if (state == 1) state = -1;
  }
  if (addr == MAP_FAILED) abort();  // the range itself is gone: nothing sound is left
  region.store(addr, std::memory_order_relaxed);
  next_check_us.store(state == 1 && is_marked_replaced(addr)
                          ? g_get_monotonic_time() + kMarkedRecheckUs
                          : 0,
                      std::memory_order_relaxed);
  region_state.store(state, std::memory_order_relaxed);
  region_seq.store(seq + 2, std::memory_order_release);
}

// Maps the cache file now at the path into the range. Returns 1 when mapped, 0 when the
// file does not exist, -1 when it cannot be used. Caller holds map_lock.
int open_locked() {
  const char *dir = sc::resolve_dir(nullptr);
  g_autofree gchar *path = g_build_filename(dir, sc::kFileName, nullptr);
  int rc = -1;
  for (int attempt = 0; attempt < 4; attempt++) {
    int fd = -1;
    rc = open_file(dir, path, &fd);
    if (rc <= 0) break;
    swap_locked(fd, 1);
    close(fd);
    // A file already marked replaced lost a race with a newer writer, and the path holds
    // the newer file by now: open again. Writers that keep racing us (or a marked file put
    // back in place by hand) leave us with a marked file; see kMarkedRecheckUs.
    if (!is_marked_replaced(region.load(std::memory_order_relaxed))) return 1;
  }
  if (rc <= 0) swap_locked(-1, rc);
  return region_state.load(std::memory_order_relaxed) == 1 ? 1 : rc;
}

// Maps the file at the path when the range holds none (anew), or when the file it holds
// has been replaced (seen_seq: the region_seq of the read that found out).
int open_mapping(bool anew, uint32_t seen_seq) {
  std::lock_guard<std::mutex> locker(map_lock);
  const uint32_t seq = region_seq.load(std::memory_order_relaxed);
  const int state = region_state.load(std::memory_order_relaxed);
  // Another thread got there first.
  if (anew ? state == 1 : seq != seen_seq) return state == 1 ? 1 : state;
  return open_locked();
}

// TRUE when the reader should move to the file now at the path. Costs one load unless the
// file is marked.
bool is_replaced(const void *base) {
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
int with_cache(Read &&read) {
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
const GroupSlot *find_group(const void *base, const char *group) {
  uint32_t hash = 2166136261u;  // sc::name_hash, fused with the length check
  size_t len = 0;
  for (; len < sc::kNameSize && group[len] != '\0'; len++) {
    hash ^= static_cast<uint8_t>(group[len]);
    hash *= 16777619u;
  }
  if (len == 0 || len == sc::kNameSize) return nullptr;
  uint32_t home = hash % sc::kMaxGroups;
  for (uint32_t probe = 0; probe < sc::kMaxGroups; probe++) {
    const GroupSlot *slot =
        sc::group_at(const_cast<void *>(base), (home + probe) % sc::kMaxGroups);
    uint32_t state = __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE);
    if (state == sc::kSlotEmpty) return nullptr;  // groups are never removed
    if (state != sc::kSlotUsed) continue;
    alignas(8) char name[sc::kNameSize];
    sc::load_words_fixed<sizeof(name)>(name, slot->name);
    if (name_equals(name, group)) return slot;
  }
  return nullptr;
}

// Private copy of a group's keys.
struct Snapshot {
  uint32_t n_keys;
  KeySlot keys[sc::kMaxKeys];
};

constexpr size_t kKeyHeadBytes = offsetof(KeySlot, value);  // key, size, reserved

// Copies the group under its sequence counter: per key its name and size, and as many
// value words as the size needs. FALSE when no consistent copy could be taken within the
// attempt budget (a writer busy or dead mid-update).
bool take_snapshot(const GroupSlot *slot, Snapshot *out) {
  for (int attempt = 0; attempt < kMaxAttempts; attempt++) {
    uint32_t before = __atomic_load_n(&slot->seq, __ATOMIC_ACQUIRE);
    if ((before & 1u) == 0) {
      uint32_t n = __atomic_load_n(&slot->n_keys, __ATOMIC_ACQUIRE);
      if (n > sc::kMaxKeys) n = sc::kMaxKeys;  // damaged count: never read past the slot
      for (uint32_t i = 0; i < n; i++) {
        KeySlot &k = out->keys[i];
        sc::load_words_fixed<kKeyHeadBytes>(&k, &slot->keys[i]);
        // A size torn by a concurrent update is caught by the counter check below; a
        // damaged one is clamped, so the copy stays inside the slot either way.
        size_t value_bytes = k.size < sc::kValueSize ? k.size : sc::kValueSize;
        sc::load_words(k.value, slot->keys[i].value, (value_bytes + 7) & ~size_t{7});
      }
      sc::load_fence();
      uint32_t after = __atomic_load_n(&slot->seq, __ATOMIC_RELAXED);
      if (before == after) {
        out->n_keys = n;
        return true;
      }
    }
    back_off(attempt);
  }
  return false;
}

// A slot key (NUL-padded, possibly unterminated in a damaged file) equals key of len bytes.
inline bool key_equals(const KeySlot &slot, const char *key, size_t len) {
  return memcmp(slot.key, key, len + 1) == 0;  // len < kNameSize: includes the NUL
}

// Index of key (len bytes) in the snapshot, or -1. The search starts at hint and wraps:
// callers ask for keys in the order the writer stored them, often a subset of them, so the
// slot after the previous match is where the next key usually is.
int find_key(const Snapshot &snap, const char *key, size_t len, uint32_t hint) {
  const uint32_t n = snap.n_keys;
  if (n == 0) return -1;
  uint32_t i = hint < n ? hint : 0;
  for (uint32_t tried = 0; tried < n; tried++) {
    if (key_equals(snap.keys[i], key, len)) return static_cast<int>(i);
    if (++i == n) i = 0;
  }
  return -1;
}

// Reads the snapshot of group. Returns 1 with *snap filled, 0 when the cache or the group
// is missing, -1 when the cache is unusable or the group torn.
int read_group(const char *group, Snapshot *snap) {
  return with_cache([&](const ReadGuard &guard) {
    const GroupSlot *slot = find_group(guard.base(), group);
    if (slot == nullptr) return 0;
    return take_snapshot(slot, snap) ? 1 : -1;
  });
}

// ---- Prepared reads ----

// A key as 64-bit words, NUL-padded: compared with a slot's key word by word.
constexpr uint32_t kNameWords = sc::kNameSize / 8;

inline uint64_t load_word(const void *p) {
#if defined(__SANITIZE_THREAD__)
  return __atomic_load_n(static_cast<const uint64_t *>(p), __ATOMIC_ACQUIRE);
#else
  return __atomic_load_n(static_cast<const uint64_t *>(p), __ATOMIC_RELAXED);
#endif
}

// group_hint: the mapping generation in the high half, kHintValid and the slot index below.
constexpr uint64_t kHintValid = 1u << 31;

}  // namespace

struct _ScPlan {
  struct Field {
    uint64_t name[kNameWords];  // the key, NUL-padded
    uint32_t size;
    size_t offset;
  };
  int n_fields;
  Field fields[sc::kMaxKeys];
};

namespace {

// The key slot holds field's key with field's size: the whole NUL-padded key compared as
// four words and the size, without a branch per word.
inline bool slot_holds(const KeySlot &slot, const _ScPlan::Field &field) {
  const char *key = reinterpret_cast<const char *>(slot.key);
  uint64_t differ = (load_word(key) ^ field.name[0]) | (load_word(key + 8) ^ field.name[1]) |
                    (load_word(key + 16) ^ field.name[2]) |
                    (load_word(key + 24) ^ field.name[3]);
  // size is the low half of the word after the key (little endian, sc_layout.h).
  differ |= static_cast<uint32_t>(load_word(&slot.size)) ^ field.size;
  return differ == 0;
}

// The group's slot in the held mapping: the ref's hint when it was made on this mapping,
// else a lookup by name, remembered in the ref.
const GroupSlot *resolve_group(ScGroupRef *ref, const ReadGuard &guard) {
  const uint64_t generation = guard.generation();
  uint64_t hint = __atomic_load_n(&ref->group_hint, __ATOMIC_RELAXED);
  if ((hint >> 32) == generation && (hint & kHintValid) != 0)
    return sc::group_at(const_cast<void *>(guard.base()),
                        static_cast<uint32_t>(hint & (kHintValid - 1)));
  const GroupSlot *slot = find_group(guard.base(), ref->group);
  if (slot == nullptr) return nullptr;
  const uint64_t index = static_cast<uint64_t>(
      (reinterpret_cast<const char *>(slot) - static_cast<const char *>(guard.base()) -
       sc::kGroupsOffset) /
      sizeof(GroupSlot));
  __atomic_store_n(&ref->group_hint, (generation << 32) | kHintValid | index,
                   __ATOMIC_RELAXED);
  return slot;
}

// Copies the plan's fields from the group into record within one seqlock round, checking
// each key at its hinted slot and looking for it among the group's keys when it is not
// there. Returns the fields delivered, or -1 when no consistent round could be had.
// Copies one value of field's size from value into out.
inline void copy_value(char *out, const uint8_t *value, uint32_t size) {
  // Fixed-size copies for the common sizes compile to single moves.
  if (size == 4) {
    uint64_t word = load_word(value);
    memcpy(out, &word, 4);
  } else if (size == 8) {
    uint64_t word = load_word(value);
    memcpy(out, &word, 8);
  } else {
    alignas(8) uint8_t bytes[sc::kValueSize];
    sc::load_words(bytes, value, (size + 7) & ~7u);
    memcpy(out, bytes, size);
  }
}

// A key hint: the slot where a field's key was found, tagged with the file generation and
// the group's layout generation (low 24 bits) it was found under. Stored only after the
// round that found it proved consistent, so a hint whose tag matches is right.
inline uint64_t key_tag(uint32_t generation, uint32_t layout) {
  return (static_cast<uint64_t>(generation) << 24) | (layout & 0xffffffu);
}

int read_plan(const GroupSlot *slot, uint32_t generation, ScGroupRef *ref, const ScPlan *plan,
              void *record) {
  auto *out = static_cast<char *>(record);
  const int n_fields = plan->n_fields;
  for (int attempt = 0; attempt < kMaxAttempts; attempt++) {
    uint32_t before = __atomic_load_n(&slot->seq, __ATOMIC_ACQUIRE);
    if ((before & 1u) != 0) {
      back_off(attempt);
      continue;
    }
    uint32_t n = __atomic_load_n(&slot->n_keys, __ATOMIC_ACQUIRE);
    if (n > sc::kMaxKeys) n = sc::kMaxKeys;  // damaged count: never read past the slot
    const uint32_t layout = __atomic_load_n(&slot->layout, __ATOMIC_ACQUIRE);
    // Layout 0: a file from a writer that keeps no layout generation; check every key.
    const uint64_t tag = layout != 0 ? key_tag(generation, layout) : ~uint64_t{0};
    int delivered = 0;
    uint8_t found[sc::kMaxKeys];
    uint32_t to_remember = 0;  // bit i: field i found by a search, its hint to store
    for (int i = 0; i < n_fields; i++) {
      const _ScPlan::Field &field = plan->fields[i];
      const uint64_t hint = __atomic_load_n(&ref->key_hints[i], __ATOMIC_RELAXED);
      uint32_t k = static_cast<uint32_t>(hint & 0xff);
      // A hint of this file and layout is right: the value is read without the key.
      if ((hint >> 8) != tag || k >= n) {
        if (k >= n || !slot_holds(slot->keys[k], field)) {
          for (k = 0; k < n && !slot_holds(slot->keys[k], field); k++) {
          }
          if (k == n) continue;  // not in the group (or torn: the round is checked below)
        }
        found[i] = static_cast<uint8_t>(k);
        to_remember |= 1u << i;
      }
      copy_value(out + field.offset, slot->keys[k].value, field.size);
      delivered++;
    }
    sc::load_fence();
    if (__atomic_load_n(&slot->seq, __ATOMIC_RELAXED) != before) {
      back_off(attempt);
      continue;
    }
    if (layout != 0) {
      for (int i = 0; to_remember != 0; i++, to_remember >>= 1)
        if (to_remember & 1u)
          __atomic_store_n(&ref->key_hints[i], (tag << 8) | found[i], __ATOMIC_RELAXED);
    }
    return delivered;
  }
  return -1;
}

}  // namespace

extern "C" {

ScPlan *sc_plan_new(const ScField *fields, int n_fields) {
  g_return_val_if_fail(fields != NULL, NULL);
  g_return_val_if_fail(n_fields >= 1 && n_fields <= SC_MAX_KEYS, NULL);
  auto *plan = g_new0(ScPlan, 1);
  plan->n_fields = n_fields;
  for (int i = 0; i < n_fields; i++) {
    const ScField &f = fields[i];
    size_t len = f.key != nullptr ? strnlen(f.key, sc::kNameSize) : 0;
    if (len == 0 || len == sc::kNameSize || f.size <= 0 ||
        static_cast<uint32_t>(f.size) > sc::kValueSize) {
      g_return_if_fail_warning(nullptr, G_STRFUNC, "a key of 1 to 31 bytes, a size of 1 to 32");
      g_free(plan);
      return nullptr;
    }
    _ScPlan::Field &out = plan->fields[i];
    memcpy(out.name, f.key, len);  // the rest stays zero: the NUL padding
    out.size = static_cast<uint32_t>(f.size);
    out.offset = f.offset;
  }
  return plan;
}

void sc_plan_free(ScPlan *plan) { g_free(plan); }

void sc_group_ref_init(ScGroupRef *ref, const char *group) {
  g_return_if_fail(ref != NULL);
  g_return_if_fail(group != NULL);
  memset(ref, 0, sizeof(*ref));
  // An over-long name is kept unterminated in the last byte's place, so it finds nothing.
  size_t len = strnlen(group, sizeof(ref->group));
  memcpy(ref->group, group, len < sizeof(ref->group) ? len : sizeof(ref->group) - 1);
  if (len >= sizeof(ref->group)) ref->group[0] = '\0';
}

int sc_read_fields(ScGroupRef *ref, const ScPlan *plan, void *record) {
  g_return_val_if_fail(ref != NULL && plan != NULL && record != NULL, -1);
  return with_cache([&](const ReadGuard &guard) {
    const GroupSlot *slot = resolve_group(ref, guard);
    if (slot == nullptr) return 0;
    return read_plan(slot, guard.generation(), ref, plan, record);
  });
}


int sc_get_group(const char *group, StatusCacheEntry **entries, int flags) {
  if (group == nullptr || entries == nullptr || flags != 0) return -1;
  Snapshot snap;
  int rc = read_group(group, &snap);
  if (rc <= 0) return rc;
  // Destinations are written only from the consistent copy.
  int delivered = 0;
  uint32_t hint = 0;
  for (uint32_t i = 0; entries[i] != nullptr; i++) {
    StatusCacheEntry *e = entries[i];
    if (e->key == nullptr || e->destination == nullptr || e->size <= 0 ||
        static_cast<uint32_t>(e->size) > sc::kValueSize)
      continue;
    size_t len = strnlen(e->key, sc::kNameSize);
    if (len == 0 || len == sc::kNameSize) continue;  // no such key can be stored
    int k = find_key(snap, e->key, len, hint);
    if (k < 0) continue;
    hint = static_cast<uint32_t>(k) + 1;
    if (snap.keys[k].size != static_cast<uint32_t>(e->size)) continue;
    // Fixed-size copies for the common sizes compile to single moves.
    if (e->size == 4)
      memcpy(e->destination, snap.keys[k].value, 4);
    else if (e->size == 8)
      memcpy(e->destination, snap.keys[k].value, 8);
    else
      memcpy(e->destination, snap.keys[k].value, snap.keys[k].size);
    delivered++;
  }
  return delivered;
}

int sc_read_group_items(const char *group, ScItem *items, int max_items) {
  if (group == nullptr || (items == nullptr && max_items > 0)) return -1;
  Snapshot snap;
  int rc = read_group(group, &snap);
  if (rc <= 0) return rc;
  int n = 0;
  for (uint32_t i = 0; i < snap.n_keys && n < max_items; i++) {
    const KeySlot &k = snap.keys[i];
    if (k.size == 0 || k.size > sc::kValueSize || k.key[0] == '\0') continue;
    memcpy(items[n].key, k.key, SC_NAME_MAX);
    items[n].key[SC_NAME_MAX] = '\0';
    items[n].size = static_cast<gint32>(k.size);
    memcpy(items[n].value, k.value, k.size);
    n++;
  }
  return n;
}

int sc_list_groups(char (*names)[SC_NAME_MAX + 1], int max_names) {
  if (names == nullptr && max_names > 0) return -1;
  return with_cache([&](const ReadGuard &guard) {
    int n = 0;
    for (uint32_t i = 0; i < sc::kMaxGroups; i++) {
      const GroupSlot *slot = sc::group_at(const_cast<void *>(guard.base()), i);
      if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != sc::kSlotUsed) continue;
      if (n < max_names) {
        alignas(8) char name[sc::kNameSize];
        sc::load_words(name, slot->name, sizeof(name));
        memcpy(names[n], name, SC_NAME_MAX);
        names[n][SC_NAME_MAX] = '\0';
      }
      n++;
    }
    return n;
  });
}

void sc_reader_reset(void) {
  std::lock_guard<std::mutex> locker(map_lock);
  swap_locked(-1, 0);
}

}  // extern "C"
