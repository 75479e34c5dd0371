// SPDX-License-Identifier: LGPL-2.1-or-later
// velmora_status_bench: the status queries against a floor reader of the same mapped cache
// file, in the same run, on both kinds of cache file: groups with a layout generation (as
// the statuscache writer keeps it) and groups whose layout word is 0 (a writer that keeps
// none).
//
// The floor reader is what a status read cannot go below: it has the group's slot and each
// key's slot looked up once, beforehand, and per read only checks each key's name at its
// slot and copies the value under the group's sequence counter. No allocation, no channel
// check, no error handling.
//
// Timing: blocks of kBatch library calls and kBatch floor calls, in alternating order from
// block to block; a block's ratio is its library time over its floor time, and the figure is
// the median of the per-block ratios (p10 and p90 beside it), so that the machine's load,
// which moves absolute times, cancels out. Then: allocations per call (counting allocator),
// torn reads while a writer updates the group at 1 kHz (for layout 0, a writer of the bench's
// own that updates in place and leaves the word 0), and a replaced cache file picked up on
// the next query.
//
//   velmora_status_bench [--blocks=N] [--markdown]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <velmora.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "sc_layout.h"
#include "status_cache.h"
#include "velmora_common/wire.h"

namespace {

constexpr int kBatch = 64;
constexpr int kChannel = 1;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- The cache the queries read ----

const char *const kStatusKeys[17] = {
    VELMORA_SC_KEY_PAN_DEG,      VELMORA_SC_KEY_PAN_STATUS,       VELMORA_SC_KEY_TILT_DEG,
    VELMORA_SC_KEY_TILT_STATUS,  VELMORA_SC_KEY_ZOOM_ORVEX,       VELMORA_SC_KEY_ZOOM_STATUS,
    VELMORA_SC_KEY_ZOOM_MAG,     VELMORA_SC_KEY_ZOOM_HFOV,        VELMORA_SC_KEY_ZOOM_VFOV,
    VELMORA_SC_KEY_IRIS_ORVEX,   VELMORA_SC_KEY_IRIS_STATUS,      VELMORA_SC_KEY_FOCUS_ORVEX,
    VELMORA_SC_KEY_FOCUS_STATUS, VELMORA_SC_KEY_BRIGHTNESS_ORVEX, VELMORA_SC_KEY_BRIGHTNESS_STATUS,
    VELMORA_SC_KEY_UPDATE_RATE,  VELMORA_SC_KEY_TIME_VAL};
const char *const kLimitKeys[14] = {
    VELMORA_SC_KEY_MIN_PAN,         VELMORA_SC_KEY_MAX_PAN,        VELMORA_SC_KEY_MIN_TILT,
    VELMORA_SC_KEY_MAX_TILT,        VELMORA_SC_KEY_MIN_ZOOM,       VELMORA_SC_KEY_MAX_ZOOM,
    VELMORA_SC_KEY_MIN_IRIS,        VELMORA_SC_KEY_MAX_IRIS,       VELMORA_SC_KEY_MIN_FOCUS,
    VELMORA_SC_KEY_MAX_FOCUS,       VELMORA_SC_KEY_MIN_BRIGHTNESS, VELMORA_SC_KEY_MAX_BRIGHTNESS,
    VELMORA_SC_KEY_MIN_FIELD_ANGLE, VELMORA_SC_KEY_MAX_FIELD_ANGLE};
const char *const kMovingKeys[6] = {VELMORA_SC_KEY_PAN_STATUS,   VELMORA_SC_KEY_TILT_STATUS,
                                    VELMORA_SC_KEY_ZOOM_STATUS,  VELMORA_SC_KEY_IRIS_STATUS,
                                    VELMORA_SC_KEY_FOCUS_STATUS, VELMORA_SC_KEY_BRIGHTNESS_STATUS};

// The groups of channel 1.
std::string ChannelGroup(const char *format) {
  g_autofree gchar *name = g_strdup_printf(format, 1);
  return name;
}
const std::string kPositionGroup = ChannelGroup(VELMORA_SC_POSITION_GROUP_FORMAT);
const std::string kLimitGroup = ChannelGroup(VELMORA_SC_LIMIT_GROUP_FORMAT);

// Writes the position group (as the simulator lays it out) with every 4-byte value v and
// TIME_VAL {v, v}: a reader that sees two different values has read a torn record.
bool WritePosition(ScWriter *w, gint32 v) {
  gint32 time_val[2] = {v, v};
  ScValue values[17];
  for (int i = 0; i < 16; i++) values[i] = ScValue{kStatusKeys[i], 4, &v};
  values[16] = ScValue{kStatusKeys[16], 8, time_val};
  return sc_writer_set_group(w, kPositionGroup.c_str(), values, 17, nullptr);
}

bool WriteLimits(ScWriter *w, gint32 v) {
  ScValue values[14];
  for (int i = 0; i < 14; i++) values[i] = ScValue{kLimitKeys[i], 4, &v};
  return sc_writer_set_group(w, kLimitGroup.c_str(), values, 14, nullptr);
}

// A writer that keeps no layout generation: it updates the groups of the cache file in
// place, under each group's sequence counter as the statuscache writer does, and leaves
// their layout words at 0.
class NoLayoutWriter {
 public:
  explicit NoLayoutWriter(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void *base = mmap(nullptr, sc::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base != MAP_FAILED) base_ = base;
  }
  ~NoLayoutWriter() {
    if (base_ != nullptr) munmap(base_, sc::kFileSize);
  }
  bool ok() const { return base_ != nullptr; }

  // Sets the layout word of every used group to 0, in one update round of each.
  void ClearLayouts() {
    for (uint32_t g = 0; g < sc::kMaxGroups; g++) {
      sc::GroupSlot *slot = sc::group_at(base_, g);
      if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != sc::kSlotUsed) continue;
      Update(slot, [&] { __atomic_store_n(&slot->layout, 0u, __ATOMIC_RELEASE); });
    }
  }

  // Writes v into every value of group (as WritePosition lays it out): 4-byte values v,
  // 8-byte values {v, v}.
  bool Write(const char *group, gint32 v) {
    sc::GroupSlot *slot = Find(group);
    if (slot == nullptr) return false;
    const uint64_t word = static_cast<uint32_t>(v) | (uint64_t{static_cast<uint32_t>(v)} << 32);
    Update(slot, [&] {
      for (uint32_t k = 0; k < slot->n_keys; k++)
        __atomic_store_n(reinterpret_cast<uint64_t *>(slot->keys[k].value), word, __ATOMIC_RELEASE);
    });
    return true;
  }

 private:
  sc::GroupSlot *Find(const char *group) {
    for (uint32_t g = 0; g < sc::kMaxGroups; g++) {
      sc::GroupSlot *slot = sc::group_at(base_, g);
      if (slot->state == sc::kSlotUsed && strcmp(slot->name, group) == 0) return slot;
    }
    return nullptr;
  }
  template <class F>
  void Update(sc::GroupSlot *slot, F &&change) {
    uint32_t seq = __atomic_load_n(&slot->seq, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->seq, seq + 1, __ATOMIC_RELAXED);
    change();  // release stores: none visible before the odd counter
    __atomic_store_n(&slot->seq, seq + 2, __ATOMIC_RELEASE);
  }
  void *base_ = nullptr;
};

// ---- The floor reader ----

class FloorReader {
 public:
  FloorReader(const std::string &path, const char *group, const char *const *keys, int n,
              const gint32 *sizes)
      : n_(n) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void *base = mmap(nullptr, sc::kFileSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED) return;
    base_ = base;
    for (uint32_t g = 0; g < sc::kMaxGroups; g++) {
      const sc::GroupSlot *slot = sc::group_at(base, g);
      if (slot->state == sc::kSlotUsed && strcmp(slot->name, group) == 0) group_ = slot;
    }
    if (group_ == nullptr) return;
    for (int i = 0; i < n; i++) {
      memset(names_[i], 0, sizeof names_[i]);
      memcpy(names_[i], keys[i], strlen(keys[i]));
      sizes_[i] = static_cast<uint32_t>(sizes[i]);
      words_[i] = static_cast<uint32_t>(strlen(keys[i]) / 8 + 1);
      slots_[i] = -1;
      for (uint32_t k = 0; k < group_->n_keys; k++)
        if (strcmp(group_->keys[k].key, keys[i]) == 0) slots_[i] = static_cast<int>(k);
      if (slots_[i] < 0) group_ = nullptr;
    }
  }
  ~FloorReader() {
    if (base_ != nullptr) munmap(base_, sc::kFileSize);
  }
  bool ok() const { return group_ != nullptr; }

  // Copies the values into out (one 8-byte cell per key) under the sequence counter; each
  // key's name is checked at its slot.
  bool Read(uint64_t *out) const {
    for (;;) {
      uint32_t before = __atomic_load_n(&group_->seq, __ATOMIC_ACQUIRE);
      if (before & 1u) continue;
      bool names_ok = true;
      for (int i = 0; i < n_; i++) {
        const sc::KeySlot &k = group_->keys[slots_[i]];
        const uint64_t *key = reinterpret_cast<const uint64_t *>(k.key);
        for (uint32_t w = 0; w < words_[i]; w++)
          names_ok &= __atomic_load_n(&key[w], __ATOMIC_RELAXED) == names_[i][w];
        names_ok &=
            static_cast<uint32_t>(__atomic_load_n(reinterpret_cast<const uint64_t *>(&k.size),
                                                  __ATOMIC_RELAXED)) == sizes_[i];
        out[i] = __atomic_load_n(reinterpret_cast<const uint64_t *>(k.value), __ATOMIC_RELAXED);
      }
      __atomic_thread_fence(__ATOMIC_ACQUIRE);
      if (__atomic_load_n(&group_->seq, __ATOMIC_RELAXED) == before) return names_ok;
    }
  }

 private:
  void *base_ = nullptr;
  const sc::GroupSlot *group_ = nullptr;
  int n_;
  uint64_t names_[sc::kMaxKeys][sc::kNameSize / 8];
  uint32_t sizes_[sc::kMaxKeys];
  uint32_t words_[sc::kMaxKeys];  // 8-byte words that hold the key and its NUL
  int slots_[sc::kMaxKeys];
};

// ---- Timing ----

struct Ratios {
  double median, p10, p90, lib_ns, floor_ns;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

template <class L, class F>
Ratios Interleave(int blocks, L &&library, F &&floor) {
  std::vector<double> ratios, lib, flo;
  auto time = [](auto &&call) {
    std::int64_t start = NowNs();
    for (int i = 0; i < kBatch; i++) call();
    return static_cast<double>(NowNs() - start) / kBatch;
  };
  // Warm-up: 100 ms of both, so that caches, predictors and the clock speed settle.
  for (std::int64_t end = NowNs() + 100000000; NowNs() < end;) {
    time(library);
    time(floor);
  }
  for (int b = 0; b < blocks; b++) {
    double l, f;
    if (b & 1) {
      f = time(floor);
      l = time(library);
    } else {
      l = time(library);
      f = time(floor);
    }
    ratios.push_back(l / f);
    lib.push_back(l);
    flo.push_back(f);
  }
  return Ratios{Percentile(ratios, 0.5), Percentile(ratios, 0.1), Percentile(ratios, 0.9),
                Percentile(lib, 0.5), Percentile(flo, 0.5)};
}

volatile uint64_t sink;
// Keeps the compiler from dropping an allocation whose memory is not otherwise used.
inline void benchmark_escape(void *p) { asm volatile("" : : "g"(p) : "memory"); }
bool failed = false;

bool Status() {
  PTZStatus *status = nullptr;
  if (!velmora_get_ptz_status(kChannel, &status, nullptr)) return failed = true, false;
  sink = sink + static_cast<uint64_t>(status->pan_status);
  g_free(status);
  return true;
}
bool Limits() {
  PTZLimits *limits = nullptr;
  if (!velmora_get_ptz_limits(kChannel, &limits, nullptr)) return failed = true, false;
  sink = sink + static_cast<uint64_t>(limits->max_pan);
  g_free(limits);
  return true;
}
bool Moving() {
  gboolean moving = FALSE;
  if (!velmora_is_ptz_moving(kChannel, &moving, nullptr)) return failed = true, false;
  sink = sink + static_cast<uint64_t>(moving);
  return true;
}

template <class F>
double AllocationsPerCall(F &&call) {
  if (!bench_alloc::Available()) return -1;
  constexpr int kCalls = 1000;
  bench_alloc::SetCounting(true);
  std::uint64_t before = bench_alloc::ThreadAllocations();
  for (int i = 0; i < kCalls; i++) call();
  std::uint64_t after = bench_alloc::ThreadAllocations();
  bench_alloc::SetCounting(false);
  return static_cast<double>(after - before) / kCalls;
}

// Reads the status while a writer updates the group at 1 kHz for duration_ms; counts the
// records whose values are not all from one update.
struct TornCheck {
  long reads = 0, torn = 0, failed = 0, updates = 0;
};
template <class W>
TornCheck CheckTornReads(W &&write, int duration_ms) {
  TornCheck result;
  std::atomic<bool> stop{false};
  std::atomic<long> updates{0};
  std::thread writing([&] {
    gint32 v = 1000;
    while (!stop) {
      if (write(++v)) updates++;
      std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
  });
  std::int64_t end = NowNs() + std::int64_t{duration_ms} * 1000000;
  while (NowNs() < end) {
    PTZStatus *s = nullptr;
    if (!velmora_get_ptz_status(kChannel, &s, nullptr)) {
      result.failed++;
      continue;
    }
    result.reads++;
    const gint32 *words = reinterpret_cast<const gint32 *>(s);
    for (size_t i = 1; i < sizeof(PTZStatus) / 4; i++) {
      // The float fields hold the integer's bit pattern, so every word must match.
      if (words[i] != words[0]) {
        result.torn++;
        break;
      }
    }
    g_free(s);
  }
  stop = true;
  writing.join();
  result.updates = updates;
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  int blocks = 20000;
  bool markdown = false;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--blocks=", 9) == 0) blocks = atoi(argv[i] + 9);
    if (strcmp(argv[i], "--markdown") == 0) markdown = true;
  }
  g_autofree gchar *dir = g_dir_make_tmp("velmora-status-bench-XXXXXX", nullptr);
  g_autofree gchar *conf = g_build_filename(dir, "framework.conf", nullptr);
  g_file_set_contents(conf,
                      "[" VELMORA_CONF_GROUP_PTZ "]\n" VELMORA_CONF_KEY_CHANNELS
                      "=1\n" VELMORA_CONF_KEY_MAX_PRESETS "=8\n",
                      -1, nullptr);
  g_setenv("VELMORA_FRAMEWORK_CONF", conf, TRUE);
  g_setenv(STATUS_CACHE_DIR_ENV, dir, TRUE);

  ScWriter *writer = sc_writer_new(dir, nullptr);
  // Every 4-byte value as the same bit pattern: the float fields carry it too.
  if (writer == nullptr || !WritePosition(writer, 1) || !WriteLimits(writer, 2)) {
    fprintf(stderr, "cannot write the status cache in %s\n", dir);
    return 1;
  }
  velmora_init();
  g_autofree gchar *path = g_build_filename(dir, sc::kFileName, nullptr);

  gint32 status_sizes[17], limit_sizes[14], moving_sizes[6];
  for (gint32 &s : status_sizes) s = 4;
  status_sizes[16] = 8;
  for (gint32 &s : limit_sizes) s = 4;
  for (gint32 &s : moving_sizes) s = 4;
  FloorReader status_floor(path, kPositionGroup.c_str(), kStatusKeys, 17, status_sizes);
  FloorReader limits_floor(path, kLimitGroup.c_str(), kLimitKeys, 14, limit_sizes);
  FloorReader moving_floor(path, kPositionGroup.c_str(), kMovingKeys, 6, moving_sizes);
  NoLayoutWriter no_layout(path);
  if (no_layout.ok()) no_layout.ClearLayouts();
  if (!status_floor.ok() || !limits_floor.ok() || !moving_floor.ok() || !no_layout.ok()) {
    fprintf(stderr, "floor reader: groups not found\n");
    return 1;
  }
  uint64_t cells[sc::kMaxKeys];
  auto floor_of = [&cells](const FloorReader &r) {
    return [&r, &cells] {
      if (!r.Read(cells)) failed = true;
      sink = sink + cells[0];
    };
  };

  // The same floor reads, each into a record allocated with g_malloc and released with
  // g_free as the caller of the library does: what the one allocation costs.
  auto floor_with_record = [&cells](const FloorReader &r, gsize size) {
    return [&r, &cells, size] {
      void *record = g_malloc(size);
      benchmark_escape(record);
      if (!r.Read(cells)) failed = true;
      memcpy(record, cells, 8);
      sink = sink + cells[0];
      g_free(record);
    };
  };
  struct Row {
    std::string name;
    Ratios ratios;
    double allocations;
    double target_allocations;
    double ratio_with_record;  // against the floor with the record allocated; NAN: none
    // The figure the target applies to: against the floor with the record, where the
    // query hands one back (the floor reader has no record of its own to allocate).
    double figure() const {
      return std::isnan(ratio_with_record) ? ratios.median : ratio_with_record;
    }
  };
  std::vector<Row> rows;
  auto measure = [&](const char *layout) {
    auto name = [layout](const char *query) { return std::string(query) + ", " + layout; };
    rows.push_back(
        {name("velmora_get_ptz_status (17 fields)"),
         Interleave(blocks, Status, floor_of(status_floor)), AllocationsPerCall(Status), 1,
         Interleave(blocks, Status, floor_with_record(status_floor, sizeof(PTZStatus))).median});
    rows.push_back(
        {name("velmora_get_ptz_limits (14 fields)"),
         Interleave(blocks, Limits, floor_of(limits_floor)), AllocationsPerCall(Limits), 1,
         Interleave(blocks, Limits, floor_with_record(limits_floor, sizeof(PTZLimits))).median});
    rows.push_back({name("velmora_is_ptz_moving (6 fields)"),
                    Interleave(blocks, Moving, floor_of(moving_floor)), AllocationsPerCall(Moving),
                    0, NAN});
  };

  // First the file with every layout word 0 (a writer that keeps none), before the library
  // has read it, so that no slot is known from an earlier layout; updated in place by the
  // bench's own writer, which leaves the word 0.
  measure("layout 0");
  TornCheck torn[2];
  torn[0] =
      CheckTornReads([&](gint32 v) { return no_layout.Write(kPositionGroup.c_str(), v); }, 2000);
  // Then the statuscache writer's groups, which carry a layout generation (1 from the first
  // update that finds 0).
  if (!WritePosition(writer, 1) || !WriteLimits(writer, 2)) {
    fprintf(stderr, "cannot write the status cache in %s\n", dir);
    return 1;
  }
  measure("layout 1");
  torn[1] = CheckTornReads([&](gint32 v) { return WritePosition(writer, v); }, 2000);

  // A replaced file (a restarted writer builds a new one) is read by the next query.
  sc_writer_free(writer);
  writer = sc_writer_new(dir, nullptr);
  bool replaced_ok = writer != nullptr && WritePosition(writer, 4242);
  PTZStatus *after = nullptr;
  replaced_ok =
      replaced_ok && velmora_get_ptz_status(kChannel, &after, nullptr) && after->pan_status == 4242;
  g_free(after);

  bool all_met = !failed && replaced_ok;
  for (const TornCheck &t : torn) all_met = all_met && t.torn == 0 && t.failed == 0;
  constexpr double kTarget = 1.2;
  if (markdown) {
    printf(
        "| Query, cache layout word | library ns/call (median) | floor ns/call (median) | "
        "per-block ratio: median (p10, p90) | ratio to the floor with the record allocated | "
        "target | verdict | allocations/call |\n|---|---|---|---|---|---|---|---|\n");
  }
  for (const Row &r : rows) {
    bool met =
        r.figure() <= kTarget && (r.allocations < 0 || r.allocations == r.target_allocations);
    all_met = all_met && met;
    char with_record[16] = "-";
    if (!std::isnan(r.ratio_with_record))
      g_snprintf(with_record, sizeof with_record, "%.2f", r.ratio_with_record);
    if (markdown)
      printf("| `%s` | %.1f | %.1f | %.2f (%.2f, %.2f) | %s | <= %.1fx, %.0f alloc | %s | %.2f |\n",
             r.name.c_str(), r.ratios.lib_ns, r.ratios.floor_ns, r.ratios.median, r.ratios.p10,
             r.ratios.p90, with_record, kTarget, r.target_allocations, met ? "met" : "missed",
             r.allocations);
    else
      printf(
          "%-48s lib %7.1f ns  floor %7.1f ns  ratio %.2f (p10 %.2f, p90 %.2f; %s with the "
          "record allocated)  allocs/call %.2f  %s\n",
          r.name.c_str(), r.ratios.lib_ns, r.ratios.floor_ns, r.ratios.median, r.ratios.p10,
          r.ratios.p90, with_record, r.allocations, met ? "met" : "MISSED");
  }
  const char *layouts[2] = {"layout 0, in-place writer", "layout 1, the statuscache writer"};
  for (int i = 0; i < 2; i++)
    printf(
        "%storn reads with a 1 kHz writer (%s): %ld of %ld reads (%ld updates, %ld failed "
        "reads)\n",
        markdown ? "\n" : "", layouts[i], torn[i].torn, torn[i].reads, torn[i].updates,
        torn[i].failed);
  printf("%sreplaced cache file picked up on the next query: %s\n", markdown ? "\n" : "",
         replaced_ok ? "yes" : "NO");

  velmora_cleanup();
  sc_writer_free(writer);
  g_autofree gchar *command = g_strdup_printf("rm -rf '%s'", dir);
  if (system(command) != 0) return 1;
  return all_met ? 0 : 1;
}
