// SPDX-License-Identifier: LGPL-2.1-or-later
// Allocation pass (allocations per call of each query and command) and memory pass
// (resident memory and heap after velmora_init and with 64 channels connected).
#include <velmora.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "alloc_counter.h"
#include "benchmarks.h"
#include "paths.h"

namespace bench {

namespace {

// Measures what library calls cost in heap allocations and resident memory, and runs single call
// paths in a plain loop for profilers. In the allocation pass a callable goes through Count, which
// warms it up and reads the process's allocation counters around n calls; Row and Pair turn the
// averages into figures, beside a raw equivalent where there is one. The shared section string has
// to be set before the first Row, which files its figure under it. The memory pass takes snapshots
// between connection steps and subtracts them, so its step order is part of the measurement. It
// calls velmora_init itself, while main does so before the other two.
constexpr int kChannel = 1;
// The raw event probe gets a channel of its own, apart from the one the library's probe and the
// other measurements use.
constexpr int kRawEventChannel = 2;

// Averages over one Count run. ok turns false at the first failing call, warm-up included, and
// stays false; the averages are filled in even then, so a reader has to look at ok before trusting
// them.
struct PerCall {
  double thread = NAN;   // allocations of the calling thread per call
  double process = NAN;  // allocations of every thread per call
  bool ok = true;
};

// Averages the allocations of n calls, where n must not be zero because it is the divisor. The
// callable returns whether it succeeded, and it runs n + 20 times in all.
template <class F>
PerCall Count(int n, F &&call) {
  PerCall result;
  // Twenty uncounted calls first, so that one-time work such as connecting or filling caches stays
  // out of the average. call() stands to the left of && on purpose: the other way round, one
  // failure would stop all later calls from being made.
  for (int i = 0; i < 20; i++) result.ok = call() && result.ok;
  // Let the signals of earlier motion commands arrive first, so that the other threads'
  // work for them is not counted against this call.
  g_usleep(60 * 1000);
  // Sleeping dispatches nothing, so whatever became ready on the main context during the pause is
  // run here, while counting is still off.
  DrainMainContext();
  bench_alloc::SetCounting(true);
  // The counters are never reset, so only differences mean anything. With n = 2000, a rise of 4000
  // gives 2.0 allocations per call.
  std::uint64_t thread = bench_alloc::ThreadAllocations();
  std::uint64_t process = bench_alloc::ProcessAllocations();
  // The measured loop adds only the call itself and a flag update, neither of which allocates, so
  // the difference belongs to the callable and, for the process figure, to other threads active
  // meanwhile.
  for (int i = 0; i < n; i++) result.ok = call() && result.ok;
  result.thread = static_cast<double>(bench_alloc::ThreadAllocations() - thread) / n;
  result.process = static_cast<double>(bench_alloc::ProcessAllocations() - process) / n;
  bench_alloc::SetCounting(false);
  return result;
}

std::string section;

// Records one allocs/call figure in the current section. An empty baseline name means there is
// nothing to compare with; the ratio then keeps its default. With value 12 and base 8 the ratio is
// 1.5, and a NaN base fails the >= 1 test, so it yields no ratio either.
void Row(const std::string &name, double value, const std::string &baseline, double base,
         const std::string &target = {}, const std::string &verdict = {}) {
  Figure f;
  f.section = section;
  f.name = name;
  f.unit = "allocs/call";
  f.value = value;
  f.baseline = baseline;
  f.base = base;
  // A ratio to (almost) nothing tells nothing.
  if (!baseline.empty() && base >= 1) f.ratio = value / base;
  f.target = target;
  f.verdict = verdict;
  RecordFigure(f);
}

// Records library against raw. thread_too is false where the calling thread's number is not a
// per-call cost, for example when the work is done by another thread. A failure on either side
// marks every row of the pair, since the comparison needs both.
void Pair(const std::string &name, const PerCall &library, const std::string &baseline,
          const PerCall &raw, bool thread_too) {
  bool ok = library.ok && raw.ok;
  if (thread_too)
    Row(name + " (calling thread)", library.thread, baseline, raw.thread, {}, ok ? "" : "failed");
  Row(name + " (whole process)", library.process, baseline, raw.process, {}, ok ? "" : "failed");
}

// Passes the result through so that it can be chained with &&; a null error is printed as a dash.
bool Check(gboolean result, GError *error, const char *what) {
  if (!result) g_printerr("%s failed: %s\n", what, error != nullptr ? error->message : "-");
  return result;
}

// Every other query and command of the library, library side only (the bus ones ride on the
// same GDBus call as velmora_goto_home above). Operations that change the simulator's state
// are counted in pairs that undo each other.
void OtherCommands(int n) {
  // The lambdas that capture by reference use the locals tag and num, so a Case must not outlive
  // this function. The cases run in the order listed, and the goto cases name the preset that the
  // case just before them sets.
  struct Case {
    const char *name;
    std::function<bool()> call;
  };
  const char *tag = kCallerTag;
  const int num = kCallerNumber;
  const std::vector<Case> cases = {
      {"velmora_move_ptz_orvex (relative 0)",
       [&] {
         g_autoptr(GError) e = nullptr;
         return Check(velmora_move_ptz_orvex(TRUE, kChannel, tag, num, 0.0, 1, 0.0, 1, 0, 1, 100,
                                             nullptr, nullptr, &e),
                      e, "velmora_move_ptz_orvex");
       }},
      {"velmora_set_preset_number",
       [&] {
         g_autoptr(GError) e = nullptr;
         return Check(velmora_set_preset_number(kChannel, tag, num, 1, TRUE, &e), e,
                      "velmora_set_preset_number");
       }},
      {"velmora_goto_preset_number",
       [&] {
         g_autoptr(GError) e = nullptr;
         return Check(
             velmora_goto_preset_number(TRUE, kChannel, tag, num, 1, 100, nullptr, nullptr, &e), e,
             "velmora_goto_preset_number");
       }},
      {"velmora_set_preset_name",
       [&] {
         g_autoptr(GError) e = nullptr;
         return Check(velmora_set_preset_name(kChannel, tag, num, "bench", TRUE, &e), e,
                      "velmora_set_preset_name");
       }},
      {"velmora_goto_preset_name",
       [&] {
         g_autoptr(GError) e = nullptr;
         return Check(
             velmora_goto_preset_name(TRUE, kChannel, tag, num, "bench", 100, nullptr, nullptr, &e),
             e, "velmora_goto_preset_name");
       }},
      {"velmora_query_presets (list freed)", [] { return LibraryTouchBus(kChannel); }},
      {"velmora_create_preset_name + velmora_remove_preset_name (pair)",
       [&] {
         g_autoptr(GError) e = nullptr;
         // The counts of a pair cover both calls together and are not halved. The removal runs
         // only if the creation succeeded, so a failed creation shows up as one failure and leaves
         // the second call out.
         gint number = -1;
         return Check(velmora_create_preset_name(kChannel, tag, num, "bench-new", &number, &e), e,
                      "velmora_create_preset_name") &&
                Check(velmora_remove_preset_name(kChannel, tag, num, "bench-new", &e), e,
                      "velmora_remove_preset_name");
       }},
      {"velmora_set_preset_number + velmora_remove_preset_number (pair)",
       [&] {
         g_autoptr(GError) e = nullptr;
         return Check(velmora_set_preset_number(kChannel, tag, num, 9, TRUE, &e), e,
                      "velmora_set_preset_number") &&
                Check(velmora_remove_preset_number(kChannel, tag, num, 9, &e), e,
                      "velmora_remove_preset_number");
       }},
      {"velmora_get_ptz_driver_capabilities",
       [] {
         g_autoptr(GError) e = nullptr;
         PTZDriverCapabilities *caps = nullptr;
         bool ok = Check(velmora_get_ptz_driver_capabilities(kChannel, &caps, &e), e,
                         "velmora_get_ptz_driver_capabilities");
         // caps is still null if the query did not fill it in, and g_free accepts null. The free
         // is inside the measured call but adds nothing, as only allocations are counted.
         g_free(caps);
         return ok;
       }},
      {"velmora_add_user_group + velmora_remove_user_group (pair)",
       [] {
         g_autoptr(GError) e = nullptr;
         // The index filled in by the add call is what the remove call needs, so the pair works
         // without assuming which slot is free.
         gint index = -1;
         return Check(velmora_add_user_group("bench", TRUE, 1, 2, 3, &index, &e), e,
                      "velmora_add_user_group") &&
                Check(velmora_remove_user_group(index, &e), e, "velmora_remove_user_group");
       }},
      {"velmora_subscribe_event_ptz_moving + velmora_unsubscribe_event (pair)",
       [] {
         g_autoptr(GError) e = nullptr;
         // The callback is empty because only subscribing and unsubscribing are measured. An id of
         // 0 means failure, and unsubscribing is then skipped.
         guint id = velmora_subscribe_event_ptz_moving(
             kChannel, [](GVariant *, gpointer) {}, nullptr, &e);
         return Check(id != 0, e, "velmora_subscribe_event_ptz_moving") &&
                Check(velmora_unsubscribe_event(id, &e), e, "velmora_unsubscribe_event");
       }},
      {"velmora_move_ptz_ext sync=1 (mode 0)",
       [] {
         g_autoptr(GError) e = nullptr;
         return Check(velmora_move_ptz_ext(1, kChannel, kCallerTag, kCallerNumber, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, nullptr, nullptr, &e),
                      e, "velmora_move_ptz_ext");
       }},
      {"velmora_image sync=1",
       [] {
         g_autoptr(GError) e = nullptr;
         return Check(velmora_image(1, kChannel, kCallerTag, kCallerNumber, 1, 2, 3, 4, nullptr,
                                    nullptr, &e),
                      e, "velmora_image");
       }},
      {"velmora_auxiliary sync=1",
       [] {
         g_autoptr(GError) e = nullptr;
         return Check(velmora_auxiliary(1, kChannel, kCallerTag, kCallerNumber, "bench", nullptr,
                                        nullptr, &e),
                      e, "velmora_auxiliary");
       }},
  };
  for (const Case &c : cases) {
    PerCall count = Count(n, c.call);
    Row(std::string(c.name) + " (calling thread)", count.thread, "", NAN, {},
        count.ok ? "" : "failed");
    Row(std::string(c.name) + " (whole process)", count.process, "", NAN, {},
        count.ok ? "" : "failed");
  }
}

}  // namespace

int RunAllocationPass(const Plan &plan) {
  if (!bench_alloc::Available()) {
    g_printerr("allocation pass: no counting allocator in a sanitizer build\n");
    return 1;
  }
  // G_SLICE may hold several comma-separated options, hence the substring search. The value only
  // selects the section title, so that figures with and without slice allocations are never listed
  // under one heading.
  const char *slice = std::getenv("G_SLICE");
  const bool all_malloc =
      slice != nullptr && std::string(slice).find("always-malloc") != std::string::npos;
  section = all_malloc ? "Allocations per call (G_SLICE=always-malloc)"
                       : "Allocations per call (GSlice magazines not counted)";
  const int queries = plan.Scaled(2000), commands = plan.Scaled(1000);

  // Built before the first Count, so that setting up the readers is not charged to their reads.
  BareRead status_bare(BareRead::kStatus, kChannel), limits_bare(BareRead::kLimits, kChannel),
      moving_bare(BareRead::kMoving, kChannel);
  PerCall status = Count(queries, [] { return LibraryStatus(kChannel); });
  PerCall limits = Count(queries, [] { return LibraryLimits(kChannel); });
  PerCall moving = Count(queries, [] { return LibraryMoving(kChannel); });
  PerCall status_raw = Count(queries, [&] { return status_bare.Read(); });
  PerCall limits_raw = Count(queries, [&] { return limits_bare.Read(); });
  PerCall moving_raw = Count(queries, [&] { return moving_bare.Read(); });
  // The comparison with 1.0 is exact: over 2000 calls a single additional allocation gives 1.0005
  // and misses the target. A failed call overrides the verdict, because a failing query may well
  // allocate a different number of times.
  Row("velmora_get_ptz_status", status.thread, "sc_get_group", status_raw.thread, "exactly 1",
      !status.ok ? "failed" : Verdict(status.thread == 1.0));
  Row("velmora_get_ptz_limits", limits.thread, "sc_get_group", limits_raw.thread, "exactly 1",
      !limits.ok ? "failed" : Verdict(limits.thread == 1.0));
  Row("velmora_is_ptz_moving", moving.thread, "sc_get_group", moving_raw.thread, "none",
      !moving.ok ? "failed" : Verdict(moving.thread == 0.0));

  PerCall bus = Count(commands, [] { return LibraryGotoHome(kChannel); });
  PerCall bus_raw = Count(commands, [] { return RawGotoHome(kChannel); });
  Pair("velmora_goto_home", bus, "g_dbus_connection_call_sync", bus_raw, true);

  RawQueueClient raw_client;
  // If the connection fails, connected && keeps Queue from being called and makes each raw call
  // count as failed, so the pair is marked instead of the pass being aborted.
  bool connected = raw_client.Connect(kChannel);
  PerCall sync = Count(commands, [] { return LibraryQueueSync(kChannel); });
  PerCall sync_raw = Count(commands, [&] { return connected && raw_client.Queue(); });
  Pair("velmora_queue sync=1", sync, "write()/read()", sync_raw, true);

  // Per request, over a pipelined run (the reply is handled in the client's reader thread).
  std::string path = RawGetSocketPath(kChannel);
  const int pipelined = plan.Scaled(5000);
  // One call is a whole run of pipelined requests, so Count gets n = 1 and its process figure is
  // per run. Dividing by the request count gives the cost per request: 10000 allocations over 5000
  // requests become 2. The thread figure is not divided and therefore not shown. The twenty
  // warm-up calls are whole runs too.
  PerCall async = Count(1, [&] { return LibraryPipeline(kChannel, pipelined, kWindow) > 0; });
  PerCall async_raw = Count(1, [&] { return RawPipeline(path, pipelined, kWindow) > 0; });
  async.process /= pipelined;
  async_raw.process /= pipelined;
  Pair("velmora_queue with callback, per request", async, "raw pipelined", async_raw, false);

  // Nothing earlier in this pass has used the second channel, so it gets one library call over the
  // bus before the raw probe is created on it.
  LibraryTouchBus(kRawEventChannel);
  {
    // Both probes live in this block only, so they are destroyed before OtherCommands starts
    // counting.
    EventProbe library(true, kChannel);
    EventProbe raw(false, kRawEventChannel);
    PerCall event = Count(commands, [&] { return library.RoundTrip(); });
    PerCall event_raw = Count(commands, [&] { return raw.RoundTrip(); });
    Pair("PtzAction round trip (EmitPtzAction + delivery)", event,
         "g_dbus_connection_signal_subscribe", event_raw, false);
  }
  OtherCommands(plan.Scaled(300));
  // Missed targets and failed calls are reported through the verdicts of the rows, not through the
  // return value.
  return 0;
}

// Runs one named path count times and prints the mean time per call. Returns 1 as soon as a call
// fails and 2 for an unknown name. The locals declared first are captured by reference, so they
// have to stay outside the branches to outlive the loop.
int RunProfilePath(const std::string &path, int count) {
  std::function<bool()> call;
  RawQueueClient raw_client;
  std::string socket_path;
  std::unique_ptr<BareRead> bare;
  std::unique_ptr<EventProbe> probe;
  if (path == "bus-lib") {
    call = [] { return LibraryGotoHome(kChannel); };
  } else if (path == "bus-raw") {
    call = [] { return RawGotoHome(kChannel); };
  } else if (path == "sync-lib") {
    call = [] { return LibraryQueueSync(kChannel); };
  } else if (path == "sync-raw") {
    if (!raw_client.Connect(kChannel)) return 1;
    call = [&] { return raw_client.Queue(); };
  } else if (path == "async-lib") {
    call = [] { return LibraryPipeline(kChannel, 1000, kWindow) > 0; };
    // One call covers 1000 requests, so count is scaled down: 10000 becomes 10 runs, and anything
    // below 1000 still gives one full run. The printed time is per run of 1000, not per request.
    count = std::max(1, count / 1000);
  } else if (path == "async-raw") {
    socket_path = RawGetSocketPath(kChannel);
    call = [&] { return RawPipeline(socket_path, 1000, kWindow) > 0; };
    count = std::max(1, count / 1000);
  } else if (path == "threads16-lib") {
    // 16 threads issuing synchronous commands on channel 1 at once; count is per thread.
    call = [count] {
      std::vector<std::thread> threads;
      std::atomic<bool> ok{true};
      for (int t = 0; t < 16; t++)
        threads.emplace_back([&] {
          for (int i = 0; i < count; i++)
            if (!LibraryQueueSync(kChannel)) ok = false;
        });
      for (auto &t : threads) t.join();
      return ok.load();
    };
    count = 1;
  } else if (path == "status-lib") {
    call = [] { return LibraryStatus(kChannel); };
  } else if (path == "moving-lib") {
    call = [] { return LibraryMoving(kChannel); };
  } else if (path == "status-bare" || path == "moving-bare") {
    bare = std::make_unique<BareRead>(path == "status-bare" ? BareRead::kStatus : BareRead::kMoving,
                                      kChannel);
    call = [&] { return bare->Read(); };
  } else if (path == "event-lib" || path == "event-raw") {
    bool library = path == "event-lib";
    LibraryTouchBus(library ? kChannel : kRawEventChannel);
    probe = std::make_unique<EventProbe>(library, library ? kChannel : kRawEventChannel);
    call = [&] { return probe->RoundTrip(); };
  } else {
    g_printerr("unknown path \"%s\"\n", path.c_str());
    return 2;
  }
  std::int64_t start = NowNs();
  for (int i = 0; i < count; i++)
    if (!call()) return 1;
  g_print("%s: %d calls, %.3f us each\n", path.c_str(), count, (NowNs() - start) / 1e3 / count);
  return 0;
}

// Takes all snapshots first and records the rows only at the end, since recording stores figures
// on the heap and would add to the next difference.
int RunMemoryPass() {
  // Counting from the start, so that the heap figures cover everything the library keeps.
  bench_alloc::SetCounting(true);
  section = "Memory";
  auto rss_row = [](const std::string &name, long kib, const std::string &baseline, long base) {
    Figure f;
    f.section = "Memory";
    f.name = name;
    f.unit = "KiB";
    f.value = kib;
    f.baseline = baseline;
    if (!baseline.empty()) {
      f.base = base;
      f.ratio = static_cast<double>(kib) / base;
    }
    RecordFigure(f);
  };
  auto heap_row = [](const std::string &name, double bytes) {
    Figure f;
    f.section = "Memory";
    f.name = name;
    f.unit = "bytes";
    f.value = bytes;
    RecordFigure(f);
  };
  // Brings up channels from..to in stages: a bus call, a synchronous command over the socket, and
  // with async also one callback command. Stops at the first failure.
  auto connect = [](int from, int to, bool async) {
    for (int c = from; c <= to; c++) {
      if (!LibraryTouchBus(c) || !LibraryQueueSync(c)) return false;
      if (async && LibraryPipeline(c, 1, 1) < 0) return false;
    }
    return true;
  };

  // The process's own bus connection is up before the first figure, as in an application
  // that uses D-Bus anyway.
  SystemBus();
  // The heap figure counts only since counting was turned on and may include unrelated blocks, so
  // it is used only as the start of a difference.
  long rss0 = ResidentKiB();
  std::int64_t heap0 = bench_alloc::LiveBytes();
  velmora_init();
  long rss1 = ResidentKiB();
  std::int64_t heap1 = bench_alloc::LiveBytes();
  const int channels = velmora_get_num_video_channels();
  if (channels < 64) {
    g_printerr("memory pass: %d channels configured, 64 needed\n", channels);
    return 1;
  }
  // Channel 1 is connected alone, so that one-time costs of the first connection fall between
  // these snapshots and do not distort the per-channel average taken over the remaining ones.
  if (!connect(1, 1, false)) return 1;
  long rss2 = ResidentKiB();
  std::int64_t heap2 = bench_alloc::LiveBytes();
  if (!connect(2, 64, false)) return 1;
  long rss3 = ResidentKiB();
  std::int64_t heap3 = bench_alloc::LiveBytes();
  // All 64 channels already have their proxy and socket here, so what this step adds comes from
  // the callback command, chiefly the reader threads.
  if (!connect(1, 64, true)) return 1;
  long rss4 = ResidentKiB();
  std::int64_t heap4 = bench_alloc::LiveBytes();

  rss_row("resident memory before velmora_init", rss0, "", 0);
  rss_row("resident memory after velmora_init", rss1, "before velmora_init", rss0);
  rss_row("1 channel connected (proxy + socket)", rss2, "after velmora_init", rss1);
  rss_row("64 channels connected (proxy + socket)", rss3, "after velmora_init", rss1);
  rss_row("64 channels, after one async command each (reader threads)", rss4, "after velmora_init",
          rss1);
  heap_row("heap kept by velmora_init", static_cast<double>(heap1 - heap0));
  // Divided by 63 because the difference starts after channel 1: channels 2 to 64 are 63 channels.
  // The next row covers all 64.
  heap_row("heap per connected channel (channels 2..64)", static_cast<double>(heap3 - heap2) / 63);
  heap_row("heap per channel for its reader thread", static_cast<double>(heap4 - heap3) / 64);
  bench_alloc::SetCounting(false);
  return 0;
}

}  // namespace bench
