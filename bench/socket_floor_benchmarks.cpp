// SPDX-License-Identifier: LGPL-2.1-or-later
// Floor pass: the socket channel against the floor-speed peer (floor_peer.h), next to the
// raw transport on the same peer in the same run. Blocks of library and raw work alternate;
// each figure is the median over the blocks of the per-block ratio library / raw (a time
// ratio, or a throughput ratio for the pipelined and threaded paths), so that noise from
// other work on the machine falls on both sides of a ratio alike.
#include <velmora.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "benchmarks.h"
#include "floor_peer.h"
#include "paths.h"

namespace bench {

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Seconds that `calls` runs of one take; negative when one failed.
double TimeCalls(int calls, const std::function<bool()> &one) {
  const std::int64_t start = NowNs();
  for (int i = 0; i < calls; i++)
    if (!one()) return -1;
  return (NowNs() - start) / 1e9;
}

// Calls after an idle gap: library and raw calls alternate, each after its own pause of
// gap_ms (not counted), so that both sides meet the same machine state (CPU frequency,
// idle states, other work). Returns the ratio of the median library call to the median
// raw call; negative when one failed. Medians, because a single late wake-up of either
// thread would otherwise decide a block.
double IdleRatio(int calls, int gap_ms, const std::function<bool()> &lib,
                 const std::function<bool()> &raw) {
  std::vector<double> lib_ns, raw_ns;
  for (int i = 0; i < 2 * calls; i++) {
    // Which side goes first alternates too.
    const bool library_turn = (i % 2 == 0) == ((i / 2) % 2 == 0);
    g_usleep(static_cast<gulong>(gap_ms) * 1000);
    const std::int64_t start = NowNs();
    if (!(library_turn ? lib() : raw())) return -1;
    (library_turn ? lib_ns : raw_ns).push_back(double(NowNs() - start));
  }
  const double bare = Median(raw_ns);
  return bare > 0 ? Median(lib_ns) / bare : -1;
}

// Seconds for `threads` threads doing `calls` each, all started together.
double TimeThreads(int threads, int calls, const std::function<std::function<bool()>()> &make) {
  std::vector<std::function<bool()>> ones;
  for (int t = 0; t < threads; t++) ones.push_back(make());
  std::vector<std::thread> running;
  std::atomic<bool> failed{false};
  const std::int64_t start = NowNs();
  for (int t = 0; t < threads; t++)
    running.emplace_back([&, t] {
      for (int i = 0; i < calls && !failed; i++)
        if (!ones[t]()) failed = true;
    });
  for (auto &thread : running) thread.join();
  return failed ? -1 : (NowNs() - start) / 1e9;
}

struct Row {
  std::string path, target;
  double median = 0, low = 0, high = 0;
  bool higher_is_better = false;
  double bound = 0;
  std::string unit;
  bool met() const { return higher_is_better ? median >= bound : median <= bound; }
};

Row RatioRow(const char *path, const char *target, bool higher_is_better, double bound,
             const std::vector<double> &ratios) {
  Row row{path, target, Median(ratios), 0, 0, higher_is_better, bound, "x"};
  if (!ratios.empty()) {
    row.low = *std::min_element(ratios.begin(), ratios.end());
    row.high = *std::max_element(ratios.begin(), ratios.end());
  }
  return row;
}

}  // namespace

int RunFloorPass(const Plan &plan) {
  FloorPeer peer;
  if (!peer.Start(64)) {
    std::fprintf(stderr,
                 "floor pass: cannot serve or own the socket bus name (is the "
                 "simulator running?)\n");
    return 1;
  }
  velmora_init();
  const int blocks = plan.quick ? 3 : 15;
  // Requests in flight for the pipelined runs, and threads sharing one channel (against as
  // many raw connections, one per thread).
  const int windows[] = {1, 16, 256, 4096};
  const int thread_counts[] = {1, 2, 4, 16};
  constexpr int kWindows = 4, kThreadCounts = 4;
  std::vector<double> sync_ratio, idle_ratio, async_ratio[kWindows], threads_ratio[kThreadCounts];
  std::vector<Row> rows;

  RawQueueClient raw;
  if (!raw.Connect(peer.path()) || !LibraryQueueSync(1)) {
    std::fprintf(stderr, "floor pass: the peer does not answer\n");
    velmora_cleanup();
    return 1;
  }
  const int sync_calls = plan.Scaled(20000);
  const int idle_calls = plan.quick ? 10 : 30;
  const int pipeline = plan.Scaled(100000);
  // Threads times calls stays the same for every thread count.
  const int thread_total = plan.Scaled(40000);
  // The side that runs first alternates from block to block, so that a drift of the
  // machine's load within a block does not always favour the same side.
  auto both = [](int b, const std::function<double()> &library, const std::function<double()> &bare,
                 double *lib_out, double *bare_out) {
    if (b % 2 == 0) {
      *lib_out = library();
      *bare_out = bare();
    } else {
      *bare_out = bare();
      *lib_out = library();
    }
  };
  for (int b = 0; b < blocks; b++) {
    double lib = 0, bare = 0;
    both(
        b, [&] { return TimeCalls(sync_calls, [] { return LibraryQueueSync(1); }); },
        [&] { return TimeCalls(sync_calls, [&] { return raw.Queue(); }); }, &lib, &bare);
    if (lib > 0 && bare > 0) sync_ratio.push_back(lib / bare);

    const double idle = IdleRatio(
        idle_calls, 10, [] { return LibraryQueueSync(1); }, [&] { return raw.Queue(); });
    if (idle > 0) idle_ratio.push_back(idle);

    for (int w = 0; w < kWindows; w++) {
      // A window of one is a round trip per request: fewer of them.
      const int n = windows[w] == 1 ? pipeline / 10 : pipeline;
      both(
          b, [&] { return LibraryPipeline(1, n, windows[w]); },
          [&] { return RawPipeline(peer.path(), n, windows[w]); }, &lib, &bare);
      if (lib > 0 && bare > 0) async_ratio[w].push_back(bare / lib);  // throughput ratio
    }

    for (int t = 0; t < kThreadCounts; t++) {
      const int threads = thread_counts[t];
      const int calls = thread_total / threads;
      both(
          b,
          [&] {
            return TimeThreads(threads, calls, []() -> std::function<bool()> {
              return [] { return LibraryQueueSync(1); };
            });
          },
          [&] {
            return TimeThreads(threads, calls, [&]() -> std::function<bool()> {
              auto client = std::make_shared<RawQueueClient>();
              client->Connect(peer.path());
              return [client] { return client->Queue(); };
            });
          },
          &lib, &bare);
      if (lib > 0 && bare > 0) threads_ratio[t].push_back(bare / lib);
    }
    std::fprintf(stderr, "floor pass: block %d of %d done\n", b + 1, blocks);
  }
  rows.push_back(RatioRow("sync, back to back (time / raw)", "<= 1.3x", false, 1.3, sync_ratio));
  rows.push_back(
      RatioRow("sync, 10 ms idle between calls (time / raw)", "<= 1.15x", false, 1.15, idle_ratio));
  for (int w = 0; w < kWindows; w++) {
    const bool targeted = windows[w] >= 256;
    const std::string path =
        "async pipelined, window " + std::to_string(windows[w]) + " (throughput / raw)";
    rows.push_back(RatioRow(path.c_str(), targeted ? ">= 0.9x" : "-", true, targeted ? 0.9 : 0,
                            async_ratio[w]));
  }
  for (int t = 0; t < kThreadCounts; t++) {
    const bool targeted = thread_counts[t] == 4;
    const std::string path = std::to_string(thread_counts[t]) +
                             (thread_counts[t] == 1 ? " thread" : " threads") +
                             ", one channel (throughput / as many raw connections)";
    rows.push_back(RatioRow(path.c_str(), targeted ? ">= 0.85x" : "-", true, targeted ? 0.85 : 0,
                            threads_ratio[t]));
  }

  if (bench_alloc::Available()) {
    const int n = plan.Scaled(5000);
    bench_alloc::SetCounting(true);
    const std::uint64_t before = bench_alloc::ThreadAllocations();
    for (int i = 0; i < n; i++) LibraryQueueSync(1);
    const double sync_allocs = double(bench_alloc::ThreadAllocations() - before) / n;
    const std::uint64_t process_before = bench_alloc::ProcessAllocations();
    LibraryPipeline(1, n, 64);
    const double async_allocs = double(bench_alloc::ProcessAllocations() - process_before) / n;
    bench_alloc::SetCounting(false);
    rows.push_back(Row{"allocations per sync command", "<= 3", sync_allocs, sync_allocs,
                       sync_allocs, false, 3, ""});
    rows.push_back(Row{"allocations per async command (all threads)", "<= 5", async_allocs,
                       async_allocs, async_allocs, false, 5, ""});
  }
  velmora_cleanup();

  std::printf("\n| Path | Target | Median | Range over %d blocks | Verdict |\n", blocks);
  std::printf("|---|---|---|---|---|\n");
  for (const Row &row : rows)
    std::printf("| %s | %s | %.2f%s | %.2f-%.2f | %s |\n", row.path.c_str(), row.target.c_str(),
                row.median, row.unit.c_str(), row.low, row.high,
                row.target == "-" ? "-"
                : row.met()       ? "met"
                                  : "MISSED");
  return 0;
}

int RunFloorProfile(const std::string &path, int count) {
  FloorPeer peer;
  if (!peer.Start(64)) {
    std::fprintf(stderr, "floor profile: cannot serve or own the socket bus name\n");
    return 1;
  }
  velmora_init();
  const bool library = path.size() > 4 && path.compare(path.size() - 4, 4, "-lib") == 0;
  int rc = 0;
  if (path.rfind("floor-async", 0) == 0) {
    // floor-async<window>-lib / -raw: count requests with at most <window> in flight.
    const int window = std::max(1, std::atoi(path.c_str() + 11));
    const double seconds =
        library ? LibraryPipeline(1, count, window) : RawPipeline(peer.path(), count, window);
    if (seconds < 0) rc = 1;
    std::printf("%s: %d requests, %.0f req/s\n", path.c_str(), count, count / seconds);
  } else if (path.rfind("floor-threads", 0) == 0) {
    // floor-threads<n>-lib / -raw: count synchronous commands shared by n threads.
    const int threads = std::max(1, std::atoi(path.c_str() + 13));
    const double seconds = TimeThreads(threads, count / threads, [&]() -> std::function<bool()> {
      if (library) return [] { return LibraryQueueSync(1); };
      auto client = std::make_shared<RawQueueClient>();
      client->Connect(peer.path());
      return [client] { return client->Queue(); };
    });
    if (seconds < 0) rc = 1;
    std::printf("%s: %d commands, %.0f per second\n", path.c_str(), count, count / seconds);
  } else if (path.rfind("floor-idle", 0) == 0) {
    // floor-idle-lib / -raw: count synchronous commands, each after 10 ms of idleness.
    RawQueueClient raw;
    if (!library && !raw.Connect(peer.path())) rc = 1;
    std::vector<double> ns;
    for (int i = 0; i < count && rc == 0; i++) {
      g_usleep(10000);
      const std::int64_t start = NowNs();
      if (!(library ? LibraryQueueSync(1) : raw.Queue())) rc = 1;
      ns.push_back(double(NowNs() - start));
    }
    std::printf("%s: %d commands after 10 ms, median %.0f ns\n", path.c_str(), count, Median(ns));
  } else {
    std::fprintf(stderr, "floor profile: unknown path \"%s\"\n", path.c_str());
    rc = 2;
  }
  velmora_cleanup();
  return rc;
}

}  // namespace bench
