// SPDX-License-Identifier: LGPL-2.1-or-later
// What the reader's address range holds: the trust checks on the cache file, and the
// mapping of a newer file (or of zero pages) over the range.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <velmora_common/mutex.h>
#include <velmora_common/ownership.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "sc_mapping.h"
#include "status_cache.h"

namespace sc {

// See sc_mapping.h.
std::atomic<void *> region{nullptr};
std::atomic<uint32_t> region_seq{0};
// 1 while the range holds a usable cache file, else the result of the last open (0 no
// file, -1 unusable).
std::atomic<int> region_state{0};
// For a file already marked replaced when mapped: when to look for its successor again.
std::atomic<gint64> next_check_us{0};

}  // namespace sc

using sc::next_check_us;
using sc::region;
using sc::region_seq;
using sc::region_state;

namespace {

// Guards swapping what the range holds (the writes of region, region_seq, region_state and
// next_check_us; reads load them atomically without it). Taken only when there is no
// usable mapping (first read, cache missing, cache replaced), never on the read path of a
// mapped cache. A leaf lock: nothing else is taken while it is held.
velmora::Mutex map_lock;

// A mapping of a marked file is used for this long before the path is opened again, so
// that a stale mark costs an open per interval rather than per read.
constexpr gint64 kMarkedRecheckUs = 10 * 1000;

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
// holding it, 0 when there is no file, -1 when it cannot or must not be used.
int open_file(const char *dir, const char *path, velmora::UniqueFd *fd_out) {
  bool shared_sticky = false;
  if (!folder_trusted(dir, &shared_sticky)) {
    struct stat st;
    return stat(dir, &st) != 0 && errno == ENOENT ? 0 : -1;
  }
  // No symbolic link is followed and nothing blocks: the path must name the file itself.
  velmora::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? 0 : -1;
  // Sizes are checked here, when the file is mapped. Only the writer's side can change a
  // trusted file, and our writers never shrink a live file: they build a new one, rename it
  // into place and raise `replaced` in the old one, after which readers map the new one
  // over it before they read any group again (see docs/status-cache.md).
  struct stat st;
  sc::FileHeader header;
  if (fstat(fd.get(), &st) != 0 || !file_trusted(st, shared_sticky) ||
      static_cast<guint64>(st.st_size) < sc::kFileSize ||
      pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      !sc::header_valid(&header, sc::kFileSize))
    return -1;
  *fd_out = std::move(fd);
  return 1;
}

// Puts fd's file (or zero pages, fd < 0) in the range and records state. Readers in the
// middle of a read see region_seq change and read again.
void swap_locked(int fd, int state) REQUIRES(map_lock) {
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
  next_check_us.store(
      state == 1 && sc::is_marked_replaced(addr) ? g_get_monotonic_time() + kMarkedRecheckUs : 0,
      std::memory_order_relaxed);
  region_state.store(state, std::memory_order_relaxed);
  region_seq.store(seq + 2, std::memory_order_release);
}

// Maps the cache file now at the path into the range. Returns 1 when mapped, 0 when the
// file does not exist, -1 when it cannot be used.
int open_locked() REQUIRES(map_lock) {
  const char *dir = sc::resolve_dir(nullptr);
  g_autofree gchar *path = g_build_filename(dir, sc::kFileName, nullptr);
  int rc = -1;
  for (int attempt = 0; attempt < 4; attempt++) {
    velmora::UniqueFd fd;
    rc = open_file(dir, path, &fd);
    if (rc <= 0) break;
    swap_locked(fd.get(), 1);  // the mapping keeps the file; the descriptor can go
    // A file already marked replaced lost a race with a newer writer, and the path holds
    // the newer file by now: open again. Writers that keep racing us (or a marked file put
    // back in place by hand) leave us with a marked file; see kMarkedRecheckUs.
    if (!sc::is_marked_replaced(region.load(std::memory_order_relaxed))) return 1;
  }
  if (rc <= 0) swap_locked(-1, rc);
  return region_state.load(std::memory_order_relaxed) == 1 ? 1 : rc;
}

}  // namespace

int sc::open_mapping(bool anew, uint32_t seen_seq) {
  velmora::MutexLocker locker(map_lock);
  const uint32_t seq = region_seq.load(std::memory_order_relaxed);
  const int state = region_state.load(std::memory_order_relaxed);
  // Another thread got there first.
  if (anew ? state == 1 : seq != seen_seq) return state == 1 ? 1 : state;
  return open_locked();
}

extern "C" void sc_reader_reset(void) {
  velmora::MutexLocker locker(map_lock);
  swap_locked(-1, 0);
}
