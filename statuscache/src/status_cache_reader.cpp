// Status cache reader: lock-free, syscall-free reads of a read-only shared mapping.
//
// The process maps the cache once, on the first read, and keeps that mapping until the
// writer marks the file as replaced. Each read of a group copies the group's key slots into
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

// One mapping of a cache file. Structs are never freed, only reused: a reader that loaded
// the pointer just before the mapping was retired may still touch `active` (never the mapped
// bytes, see ReadGuard::Enter).
struct Mapping {
  const void *base = nullptr;  // PROT_READ, sc::kFileSize bytes
  // For a file already marked replaced when mapped: when to look for its successor again.
  std::atomic<gint64> next_check_us{0};
  std::atomic<int> active{0};  // reads in progress on this mapping
  // Set each time the struct is made current; tells a resolution made on an earlier file
  // (ScGroupRef) from one made on this one.
  std::atomic<uint32_t> generation{0};
  Mapping *next = nullptr;     // link in the retired or the spare list
};

std::atomic<Mapping *> current_mapping{nullptr};

// Guards opening a mapping, publishing it in current_mapping and the retired list. Taken
// only when there is no usable mapping (first read, cache missing, cache replaced), never
// on the read path of a mapped cache. A std::mutex rather than a GMutex: GLib's futex-based
// mutex is invisible to ThreadSanitizer.
std::mutex map_lock;
Mapping *retired_mappings = nullptr;  // guarded by map_lock: waiting for their readers
Mapping *spare_mappings = nullptr;    // guarded by map_lock: unmapped, ready for reuse
uint32_t last_generation = 0;         // guarded by map_lock: of the newest mapping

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

// Unmaps retired mappings that no read uses any more. Caller holds map_lock.
void sweep_retired_locked() {
  Mapping **link = &retired_mappings;
  while (*link != nullptr) {
    Mapping *m = *link;
    if (m->active.load(std::memory_order_seq_cst) == 0) {
      munmap(const_cast<void *>(m->base), sc::kFileSize);
      m->base = nullptr;
      *link = m->next;
      m->next = spare_mappings;
      spare_mappings = m;
    } else {
      link = &m->next;
    }
  }
}

// Takes current out of service. Caller holds map_lock.
void retire_locked(Mapping *m) {
  Mapping *expected = m;
  if (!current_mapping.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst))
    return;  // already retired by another thread
  m->next = retired_mappings;
  retired_mappings = m;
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

// Maps the file at path when it is a trusted cache of this layout. Returns 1 with *base
// set, 0 when there is no file, -1 when it cannot or must not be used.
int map_file(const char *dir, const char *path, const void **base) {
  bool shared_sticky = false;
  if (!folder_trusted(dir, &shared_sticky)) {
    struct stat st;
    return stat(dir, &st) != 0 && errno == ENOENT ? 0 : -1;
  }
  // No symbolic link is followed and nothing blocks: the path must name the file itself.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat st;
  void *addr = MAP_FAILED;
  // Sizes are checked here, when the file is mapped. Only the writer's side can change a
  // trusted file, and our writers never shrink a live file: they build a new one, rename it
  // into place and raise `replaced` in the old one, after which readers never touch the
  // old mapping's groups again (see docs/status-cache.md).
  if (fstat(fd, &st) == 0 && file_trusted(st, shared_sticky) &&
      static_cast<guint64>(st.st_size) >= sc::kFileSize)
    addr = mmap(nullptr, sc::kFileSize, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (addr == MAP_FAILED) return -1;
  sc::FileHeader header;
  sc::load_words(&header, addr, sizeof(header));
  if (!sc::header_valid(&header, sc::kFileSize)) {
    munmap(addr, sc::kFileSize);
    return -1;
  }
  *base = addr;
  return 1;
}

bool is_marked_replaced(const void *base) {
  return __atomic_load_n(&static_cast<const sc::FileHeader *>(base)->replaced,
                         __ATOMIC_ACQUIRE) != 0;
}

// Opens and maps the cache file and makes it current. Returns 1 when mapped, 0 when the
// file does not exist, -1 when it cannot be used. Caller holds map_lock.
int open_locked() {
  if (current_mapping.load(std::memory_order_acquire) != nullptr) return 1;
  const char *dir = sc::resolve_dir(nullptr);
  g_autofree gchar *path = g_build_filename(dir, sc::kFileName, nullptr);
  const void *base = nullptr;
  for (int attempt = 0;; attempt++) {
    int rc = map_file(dir, path, &base);
    if (rc <= 0) return rc;
    // A file already marked replaced lost a race with a newer writer, and the path holds
    // the newer file by now: open again. Writers that keep racing us (or a marked file put
    // back in place by hand) leave us with a marked file; see kMarkedRecheckUs.
    if (!is_marked_replaced(base) || attempt == 3) break;
    munmap(const_cast<void *>(base), sc::kFileSize);
  }
  // A reused struct may still see a late reader's increment and decrement of `active`;
  // that reader backs out unless the struct is current again, and then it reads this new
  // mapping, published by the store below.
  Mapping *m = spare_mappings;
  if (m != nullptr)
    spare_mappings = m->next;
  else
    m = new Mapping;
  m->next = nullptr;
  m->base = base;
  if (++last_generation == 0) last_generation = 1;  // 0 marks a ref never resolved
  m->generation.store(last_generation, std::memory_order_relaxed);
  m->next_check_us.store(
      is_marked_replaced(base) ? g_get_monotonic_time() + kMarkedRecheckUs : 0,
      std::memory_order_relaxed);
  current_mapping.store(m, std::memory_order_seq_cst);
  return 1;
}

int open_mapping() {
  std::lock_guard<std::mutex> locker(map_lock);
  sweep_retired_locked();
  return open_locked();
}

// Moves from a mapping whose file has been replaced to the file now in place.
int remap(Mapping *old) {
  std::lock_guard<std::mutex> locker(map_lock);
  retire_locked(old);
  sweep_retired_locked();
  return open_locked();
}

// TRUE when the reader should move to the file now at the path. Costs one load unless the
// file is marked.
bool is_replaced(const Mapping *m) {
  if (G_LIKELY(!is_marked_replaced(m->base))) return false;
  gint64 next = m->next_check_us.load(std::memory_order_relaxed);
  return next == 0 || g_get_monotonic_time() >= next;
}

// Holds a mapping for the duration of one read.
class ReadGuard {
 public:
  ReadGuard() = default;
  ReadGuard(const ReadGuard &) = delete;
  ReadGuard &operator=(const ReadGuard &) = delete;
  ~ReadGuard() { Leave(); }

  // Returns 1 with a usable mapping held, 0 when there is no cache, -1 when it is unusable.
  int Enter() {
    for (int round = 0; round < 4; round++) {
      Mapping *m = current_mapping.load(std::memory_order_acquire);
      if (m == nullptr) {
        int rc = open_mapping();
        if (rc <= 0) return rc;
        continue;
      }
      // Announce the read, then confirm the mapping is still current: a retiring thread
      // stores the new pointer before it looks at `active`, so either it sees this read
      // or this read sees its store and backs out.
      m->active.fetch_add(1, std::memory_order_seq_cst);
      if (current_mapping.load(std::memory_order_seq_cst) != m) {
        m->active.fetch_sub(1, std::memory_order_release);
        continue;
      }
      if (is_replaced(m)) {
        m->active.fetch_sub(1, std::memory_order_release);
        int rc = remap(m);
        if (rc <= 0) return rc;
        continue;
      }
      held_ = m;
      return 1;
    }
    return -1;
  }

  const void *base() const { return held_->base; }
  uint32_t generation() const { return held_->generation.load(std::memory_order_relaxed); }

 private:
  void Leave() {
    if (held_ != nullptr) held_->active.fetch_sub(1, std::memory_order_release);
    held_ = nullptr;
  }
  Mapping *held_ = nullptr;
};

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
  ReadGuard guard;
  int rc = guard.Enter();
  if (rc <= 0) return rc;
  const GroupSlot *slot = find_group(guard.base(), group);
  if (slot == nullptr) return 0;
  return take_snapshot(slot, snap) ? 1 : -1;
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
constexpr uint8_t kNoKeyHint = 0xff;

}  // namespace

struct _ScPlan {
  struct Field {
    uint64_t name[kNameWords];  // the key, NUL-padded
    uint32_t name_words;        // words that hold the key and its NUL
    uint32_t size;
    size_t offset;
  };
  int n_fields;
  Field fields[sc::kMaxKeys];
};

namespace {

// The key slot holds field's key with field's size. Reads only the words the key needs.
inline bool slot_holds(const KeySlot &slot, const _ScPlan::Field &field) {
  for (uint32_t w = 0; w < field.name_words; w++)
    if (load_word(reinterpret_cast<const char *>(slot.key) + 8 * w) != field.name[w])
      return false;
  // size is the low half of the word after the key (little endian, sc_layout.h).
  return static_cast<uint32_t>(load_word(&slot.size)) == field.size;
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
int read_plan(const GroupSlot *slot, ScGroupRef *ref, const ScPlan *plan, void *record) {
  auto *out = static_cast<char *>(record);
  for (int attempt = 0; attempt < kMaxAttempts; attempt++) {
    uint32_t before = __atomic_load_n(&slot->seq, __ATOMIC_ACQUIRE);
    if ((before & 1u) == 0) {
      uint32_t n = __atomic_load_n(&slot->n_keys, __ATOMIC_ACQUIRE);
      if (n > sc::kMaxKeys) n = sc::kMaxKeys;  // damaged count: never read past the slot
      int delivered = 0;
      for (int i = 0; i < plan->n_fields; i++) {
        const _ScPlan::Field &field = plan->fields[i];
        uint32_t k = __atomic_load_n(&ref->key_hints[i], __ATOMIC_RELAXED);
        if (k >= n || !slot_holds(slot->keys[k], field)) {
          for (k = 0; k < n && !slot_holds(slot->keys[k], field); k++) {
          }
          if (k == n) continue;  // not in the group (or torn: the round is checked below)
          __atomic_store_n(&ref->key_hints[i], static_cast<uint8_t>(k), __ATOMIC_RELAXED);
        }
        const uint8_t *value = slot->keys[k].value;
        // Fixed-size copies for the common sizes compile to single moves.
        if (field.size == 4) {
          uint64_t word = load_word(value);
          memcpy(out + field.offset, &word, 4);
        } else if (field.size == 8) {
          uint64_t word = load_word(value);
          memcpy(out + field.offset, &word, 8);
        } else {
          alignas(8) uint8_t bytes[sc::kValueSize];
          sc::load_words(bytes, value, (field.size + 7) & ~7u);
          memcpy(out + field.offset, bytes, field.size);
        }
        delivered++;
      }
      sc::load_fence();
      if (__atomic_load_n(&slot->seq, __ATOMIC_RELAXED) == before) return delivered;
    }
    back_off(attempt);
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
    out.name_words = static_cast<uint32_t>(len / 8 + 1);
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
  memset(ref->key_hints, kNoKeyHint, sizeof(ref->key_hints));
}

int sc_read_fields(ScGroupRef *ref, const ScPlan *plan, void *record) {
  g_return_val_if_fail(ref != NULL && plan != NULL && record != NULL, -1);
  ReadGuard guard;
  int rc = guard.Enter();
  if (rc <= 0) return rc;
  const GroupSlot *slot = resolve_group(ref, guard);
  if (slot == nullptr) return 0;
  return read_plan(slot, ref, plan, record);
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
  ReadGuard guard;
  int rc = guard.Enter();
  if (rc <= 0) return rc;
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
}

void sc_reader_reset(void) {
  std::lock_guard<std::mutex> locker(map_lock);
  Mapping *m = current_mapping.load(std::memory_order_acquire);
  if (m != nullptr) retire_locked(m);
  sweep_retired_locked();
}

}  // extern "C"
