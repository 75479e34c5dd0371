// SPDX-License-Identifier: LGPL-2.1-or-later
// Status cache writer: creates the cache file and updates its groups under their sequence
// counters.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <velmora_common/mutex.h>
#include <velmora_common/ownership.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "sc_layout.h"
#include "status_cache.h"

using velmora::UniqueFd;
using velmora::UniqueMapping;

struct _ScWriter {
  // Guards the members below: one set_group at a time through this writer. Taken before
  // the file's flock (FileLock), never while another process-level lock is held.
  velmora::Mutex lock;
  // The cache file, read-write; flock()ed around every update.
  UniqueFd fd GUARDED_BY(lock);
  // Read-write shared mapping of sc::kFileSize bytes, and its address.
  UniqueMapping mapping GUARDED_BY(lock);
  void *base GUARDED_BY(lock);
  // Where the cache lives, to follow a replacement; fixed once made.
  velmora::GFreePtr<gchar> path;
};

namespace {

using sc::GroupSlot;
using sc::KeySlot;

gboolean set_errno_error(GError **error, int err, const char *what, const char *path) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "%s %s: %s", what, path,
              g_strerror(err));
  return FALSE;
}

gboolean set_inval_error(GError **error, const char *message) {
  g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, message);
  return FALSE;
}

UniqueMapping map_shared(const UniqueFd &fd) {
  return UniqueMapping(
      mmap(nullptr, sc::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), sc::kFileSize);
}

// Not yet shared with any other thread, so its members are set without the lock.
ScWriter *writer_from(UniqueFd fd, UniqueMapping mapping,
                      const char *path) NO_THREAD_SAFETY_ANALYSIS {
  auto *w = new ScWriter;
  w->fd = std::move(fd);
  w->mapping = std::move(mapping);
  w->base = w->mapping.get();
  w->path.reset(g_strdup(path));
  return w;
}

// Maps fd read-write when it holds a cache of this layout; holds nothing otherwise.
UniqueMapping map_valid(const UniqueFd &fd) {
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<guint64>(st.st_size) < sc::kFileSize)
    return UniqueMapping();
  UniqueMapping mapping = map_shared(fd);
  if (mapping.valid() &&
      !sc::header_valid(static_cast<sc::FileHeader *>(mapping.get()), sc::kFileSize))
    mapping.reset();
  return mapping;
}

// Holds an exclusive advisory lock on the cache file: writers of several processes take
// turns, and a lock of a dead writer goes away with it.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { flock(fd_, LOCK_UN); }
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

 private:
  int fd_;
};

// mkdir -p with 0755 for every folder it creates, whatever the umask (readers of other
// users must reach the file); folders that exist keep their mode.
bool make_folder(const char *dir) {
  struct stat st;
  if (stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  g_autofree gchar *parent = g_path_get_dirname(dir);
  if (strcmp(parent, dir) != 0 && !make_folder(parent)) return false;
  if (mkdir(dir, 0755) != 0) return errno == EEXIST;
  return chmod(dir, 0755) == 0;
}

// Builds a fresh cache in a temporary file and renames it into place, then marks the file
// it replaced so that readers move over.
ScWriter *create_cache(const char *dir, GError **error) {
  if (!make_folder(dir)) {
    set_errno_error(error, errno, "Cannot create the status cache folder", dir);
    return nullptr;
  }
  g_autofree gchar *path = g_build_filename(dir, sc::kFileName, nullptr);
  g_autofree gchar *tmp = g_build_filename(dir, ".status.cache.XXXXXX", nullptr);
  UniqueFd fd(g_mkstemp_full(tmp, O_RDWR | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    set_errno_error(error, errno, "Cannot create", tmp);
    return nullptr;
  }
  UniqueMapping mapping;
  // Readers of other users need read access whatever our umask.
  if (fchmod(fd.get(), 0644) != 0 || ftruncate(fd.get(), static_cast<off_t>(sc::kFileSize)) != 0 ||
      !(mapping = map_shared(fd)).valid()) {
    int err = errno;
    g_unlink(tmp);
    set_errno_error(error, err, "Cannot set up", tmp);
    return nullptr;
  }
  // Nobody else sees the file before the rename, so plain stores are enough here.
  sc::fill_header(static_cast<sc::FileHeader *>(mapping.get()));

  // The file being replaced, when readers may have it mapped.
  // Its lock is held across the rename and the mark, so that a writer updating it either
  // finishes first or finds the mark once it has the lock (and moves to the new file).
  // Declared in this order so that the lock goes before the descriptor it was taken on.
  UniqueFd old_fd(open(path, O_RDWR | O_CLOEXEC));
  UniqueMapping old_mapping;
  if (old_fd.valid()) {
    old_mapping = map_valid(old_fd);
    if (!old_mapping.valid()) old_fd.reset();
  }
  std::optional<FileLock> old_lock;
  if (old_fd.valid()) old_lock.emplace(old_fd.get());
  if (rename(tmp, path) != 0) {
    int err = errno;
    g_unlink(tmp);
    set_errno_error(error, err, "Cannot rename the status cache to", path);
    return nullptr;
  }
  // Marked after the rename, so a reader that sees the mark finds the new file in place.
  if (old_mapping.valid())
    __atomic_fetch_add(&static_cast<sc::FileHeader *>(old_mapping.get())->replaced, 1u,
                       __ATOMIC_RELEASE);
  return writer_from(std::move(fd), std::move(mapping), path);
}

bool is_marked(void *base) {
  return __atomic_load_n(&static_cast<sc::FileHeader *>(base)->replaced, __ATOMIC_ACQUIRE) != 0;
}

// When another writer has put a new cache in place of ours, moves to it: readers read only
// the file at the path, so updates to ours would be lost. Caller holds writer->lock.
void follow_replacement(ScWriter *w) REQUIRES(w->lock) {
  if (!is_marked(w->base)) return;
  UniqueFd fd(open(w->path.get(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return;  // nothing to move to: keep our file
  UniqueMapping mapping = map_valid(fd);
  if (!mapping.valid()) return;
  w->mapping = std::move(mapping);
  w->fd = std::move(fd);
  w->base = w->mapping.get();
}

// Finds the slot of group, or claims a free one for it. NULL when the table is full.
GroupSlot *find_or_claim(void *base, const char *group, size_t len) {
  uint32_t home = sc::name_hash(group, len) % sc::kMaxGroups;
  for (uint32_t probe = 0; probe < sc::kMaxGroups; probe++) {
    GroupSlot *slot = sc::group_at(base, (home + probe) % sc::kMaxGroups);
    uint32_t state = __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE);
    if (state == sc::kSlotUsed) {
      if (memcmp(slot->name, group, len) == 0 && slot->name[len] == '\0') return slot;
      continue;
    }
    if (state != sc::kSlotEmpty) continue;  // damaged slot: leave it alone
    // Claim: the name and an empty group first, then the state that publishes them.
    alignas(8) char name[sc::kNameSize] = {};
    memcpy(name, group, len);
    sc::store_words(slot->name, name, sizeof(name));
    __atomic_store_n(&slot->n_keys, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&slot->state, sc::kSlotUsed, __ATOMIC_RELEASE);
    return slot;
  }
  return nullptr;
}

gboolean values_valid(const ScValue *values, gsize n_values, GError **error) {
  if (n_values > sc::kMaxKeys) return set_inval_error(error, "Too many values for one group");
  if (n_values > 0 && values == nullptr) return set_inval_error(error, "No values given");
  for (gsize i = 0; i < n_values; i++) {
    const ScValue &v = values[i];
    size_t len = v.key != nullptr ? strnlen(v.key, sc::kNameSize) : 0;
    if (len == 0 || len >= sc::kNameSize)
      return set_inval_error(error, "A status cache key must have 1 to 31 bytes");
    if (v.size <= 0 || static_cast<guint32>(v.size) > sc::kValueSize || v.value == nullptr)
      return set_inval_error(error, "A status cache value must have 1 to 32 bytes");
    for (gsize j = 0; j < i; j++)
      if (strcmp(values[j].key, v.key) == 0)
        return set_inval_error(error, "A key appears twice in one group");
  }
  return TRUE;
}

}  // namespace

extern "C" {

ScWriter *sc_writer_new(const char *dir, GError **error) {
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);
  return create_cache(sc::resolve_dir(dir), error);
}

ScWriter *sc_writer_open(const char *dir, GError **error) {
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);
  const char *folder = sc::resolve_dir(dir);
  g_autofree gchar *path = g_build_filename(folder, sc::kFileName, nullptr);
  UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
  if (!fd.valid() && errno != ENOENT) {
    set_errno_error(error, errno, "Cannot open", path);
    return nullptr;
  }
  if (fd.valid()) {
    UniqueMapping mapping = map_valid(fd);
    if (mapping.valid()) return writer_from(std::move(fd), std::move(mapping), path);
    // not a cache of this layout: start afresh
  }
  return create_cache(folder, error);
}

gboolean sc_writer_set_group(ScWriter *writer, const char *group, const ScValue *values,
                             gsize n_values, GError **error) {
  g_return_val_if_fail(writer != nullptr, FALSE);
  g_return_val_if_fail(group != nullptr, FALSE);
  size_t len = strnlen(group, sc::kNameSize);
  if (len == 0 || len >= sc::kNameSize)
    return set_inval_error(error, "A status cache group name must have 1 to 31 bytes");
  if (!values_valid(values, n_values, error)) return FALSE;

  // The new contents, fully built before the counter goes odd, so the odd window is short.
  alignas(8) KeySlot keys[sc::kMaxKeys];
  memset(keys, 0, sizeof(KeySlot) * n_values);
  for (gsize i = 0; i < n_values; i++) {
    memcpy(keys[i].key, values[i].key, strlen(values[i].key));
    keys[i].size = static_cast<uint32_t>(values[i].size);
    memcpy(keys[i].value, values[i].value, keys[i].size);
  }

  velmora::MutexLocker locker(writer->lock);
  follow_replacement(writer);
  std::optional<FileLock> file_lock(std::in_place, writer->fd.get());
  if (is_marked(writer->base)) {  // replaced while we waited for the lock
    file_lock.reset();
    follow_replacement(writer);
    file_lock.emplace(writer->fd.get());
  }
  GroupSlot *slot = find_or_claim(writer->base, group, len);
  if (slot == nullptr) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOSPC, "The status cache holds %d groups",
                SC_MAX_GROUPS);
    return FALSE;
  }
  // The layout moves on when the keys differ from the group's current ones (we hold the
  // file lock, so nobody else changes them meanwhile).
  uint32_t layout = __atomic_load_n(&slot->layout, __ATOMIC_RELAXED);
  uint32_t old_n = __atomic_load_n(&slot->n_keys, __ATOMIC_RELAXED);
  bool same = layout != 0 && old_n == n_values;
  for (gsize i = 0; same && i < n_values; i++) {
    alignas(8) KeySlot head;
    sc::load_words(&head, &slot->keys[i], offsetof(KeySlot, value));
    same = memcmp(head.key, keys[i].key, sc::kNameSize) == 0 && head.size == keys[i].size;
  }
  if (!same && ++layout == 0) layout = 1;
  uint32_t seq = __atomic_load_n(&slot->seq, __ATOMIC_RELAXED);
  // An odd counter is left by a writer that died mid-update: finish its round.
  uint32_t odd = (seq & 1u) ? seq : seq + 1;
  __atomic_store_n(&slot->seq, odd, __ATOMIC_RELAXED);
  // Release stores: none of them may become visible before the odd counter above.
  __atomic_store_n(&slot->n_keys, static_cast<uint32_t>(n_values), __ATOMIC_RELEASE);
  __atomic_store_n(&slot->layout, layout, __ATOMIC_RELEASE);
  sc::store_words(slot->keys, keys, sizeof(KeySlot) * n_values);
  __atomic_store_n(&slot->seq, odd + 1, __ATOMIC_RELEASE);
  return TRUE;
}

void sc_writer_free(ScWriter *writer) {
  delete writer;  // its members unmap, close and free
}

}  // extern "C"
