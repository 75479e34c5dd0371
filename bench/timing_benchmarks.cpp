// Timing pass: each library path next to its raw transport, in the same run, against the
// same simulator.
//
// Library and raw calls alternate within one loop (library first on even iterations, raw
// first on odd ones), so both see the same machine at the same moment and their ratio holds
// on a noisy machine. Every call is timed on its own (manual time); the idle gap of the
// "gap_10ms" cases and the draining of the main context happen outside the timed region.
#include <benchmark/benchmark.h>
#include <velmora.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "benchmarks.h"
#include "paths.h"

namespace bench {

namespace {

constexpr int kChannel = 1;
// The raw subscription listens on another channel than the library's, so that each
// emission reaches exactly one of them.
constexpr int kRawEventChannel = 2;
// Status queries are timed in batches of this many calls (a clock read costs about as much
// as the query itself); a sample is the batch time divided by the batch size.
constexpr int kQueryBatch = 32;

Plan plan;

struct PairSamples {
  std::vector<double> library, raw;  // nanoseconds per call
  bool ok = true;
};

template <class F>
double TimeCall(bool gap, F &&call, bool *ok) {
  DrainMainContext();
  if (gap) SleepGap();
  std::int64_t start = NowNs();
  bool result = call();
  std::int64_t end = NowNs();
  if (!result) *ok = false;
  return static_cast<double>(end - start);
}

// One library call and one raw call per benchmark iteration, in alternating order. The
// iteration's manual time is the library call's.
template <class L, class R>
void RunPair(benchmark::State &state, bool gap, int warmup, L &&library, R &&raw,
             PairSamples *samples, int batch = 1) {
  for (int i = 0; i < warmup; i++) {
    if (!library() || !raw()) {
      samples->ok = false;
      break;
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (!samples->ok) {
      state.SkipWithError("a call failed (see above)");
      break;
    }
    double lt, rt;
    if ((i++ & 1) == 0) {
      lt = TimeCall(gap, library, &samples->ok);
      rt = TimeCall(gap, raw, &samples->ok);
    } else {
      rt = TimeCall(gap, raw, &samples->ok);
      lt = TimeCall(gap, library, &samples->ok);
    }
    lt /= batch;
    rt /= batch;
    samples->library.push_back(lt);
    samples->raw.push_back(rt);
    state.SetIterationTime(lt * 1e-9);
  }
}

enum class Goal { kNone, kRatioAtMost, kMedianBelow };

struct PairSpec {
  std::string section, name, baseline;
  double unit_ns = 1000;  // ns per reported unit
  std::string unit = "us";
  Goal goal = Goal::kNone;
  double limit = 0;
};

// Counters for the console and one figure for the summary.
Figure FinishPair(benchmark::State &state, const PairSpec &spec, const PairSamples &samples) {
  Stats lib = Summarise(samples.library);
  Stats raw = Summarise(samples.raw);
  Figure f;
  f.section = spec.section;
  f.name = spec.name;
  f.unit = spec.unit;
  f.baseline = spec.baseline;
  f.value = lib.median / spec.unit_ns;
  f.value_p99 = lib.p99 / spec.unit_ns;
  f.base = raw.median / spec.unit_ns;
  f.base_p99 = raw.p99 / spec.unit_ns;
  f.ratio = lib.median / raw.median;
  char text[64];
  switch (spec.goal) {
    case Goal::kRatioAtMost:
      g_snprintf(text, sizeof text, "ratio <= %.2f", spec.limit);
      f.target = text;
      f.verdict = Verdict(f.ratio <= spec.limit);
      break;
    case Goal::kMedianBelow:
      g_snprintf(text, sizeof text, "median < %.0f %s", spec.limit, spec.unit.c_str());
      f.target = text;
      f.verdict = Verdict(f.value < spec.limit);
      break;
    case Goal::kNone:
      break;
  }
  if (!samples.ok || samples.library.empty()) f.verdict = "failed";
  state.counters["lib_med"] = f.value;
  state.counters["lib_p99"] = f.value_p99;
  state.counters["raw_med"] = f.base;
  state.counters["raw_p99"] = f.base_p99;
  state.counters["ratio"] = f.ratio;
  state.counters["p99_ratio"] = lib.p99 / raw.p99;
  RecordFigure(f);
  return f;
}

const char *Mode(bool gap) { return gap ? "gap 10 ms" : "back to back"; }

// ---- 4. Status queries ----

void StatusQuery(benchmark::State &state, int kind) {
  const char *names[] = {"velmora_get_ptz_status (17 entries)",
                         "velmora_get_ptz_limits (14 entries)",
                         "velmora_is_ptz_moving (6 entries)"};
  BareRead bare(static_cast<BareRead::Kind>(kind), kChannel);
  auto library = [kind] {
    bool ok = true;
    for (int i = 0; i < kQueryBatch; i++) {
      bool r = kind == BareRead::kStatus   ? LibraryStatus(kChannel)
               : kind == BareRead::kLimits ? LibraryLimits(kChannel)
                                           : LibraryMoving(kChannel);
      ok = ok && r;
    }
    return ok;
  };
  auto raw = [&bare] {
    bool ok = true;
    for (int i = 0; i < kQueryBatch; i++) ok = bare.Read() && ok;
    return ok;
  };
  PairSamples samples;
  RunPair(state, false, 200, library, raw, &samples, kQueryBatch);
  PairSpec spec{"Status queries (status cache)", names[kind], "sc_get_group, same entries", 1,
                "ns"};
  if (kind == BareRead::kStatus) {
    spec.goal = Goal::kMedianBelow;
    spec.limit = 500;
  }
  FinishPair(state, spec, samples);
}

// ---- 1. Bus command ----

void BusCommand(benchmark::State &state, bool gap) {
  PairSamples samples;
  RunPair(state, gap, 50, [] { return LibraryGotoHome(kChannel); },
          [] { return RawGotoHome(kChannel); }, &samples);
  FinishPair(state,
             {"Bus command", std::string("velmora_goto_home, ") + Mode(gap),
              "g_dbus_connection_call_sync GotoHome", 1000, "us", Goal::kRatioAtMost, 1.10},
             samples);
}

// ---- 2. Synchronous socket command ----

void SocketSync(benchmark::State &state, bool gap) {
  RawQueueClient raw;
  PairSamples samples;
  if (!raw.Connect(kChannel)) {
    state.SkipWithError("raw client cannot connect");
    return;
  }
  RunPair(state, gap, 200, [] { return LibraryQueueSync(kChannel); },
          [&raw] { return raw.Queue(); }, &samples);
  FinishPair(state,
             {"Synchronous socket command", std::string("velmora_queue sync=1, ") + Mode(gap),
              "write()/read() on a Unix socket, same bytes", 1000, "us", Goal::kRatioAtMost,
              1.5},
             samples);
}

// ---- 3. Asynchronous socket commands, pipelined ----

void SocketPipelined(benchmark::State &state) {
  const int n = plan.Scaled(20000);
  std::string path = RawGetSocketPath(kChannel);
  if (path.empty() || !LibraryQueueSync(kChannel)) {
    state.SkipWithError("no socket");
    return;
  }
  // Warm-up: the library's reader thread starts with the first asynchronous send.
  if (LibraryPipeline(kChannel, 2000, kWindow) < 0 || RawPipeline(path, 2000, kWindow) < 0) {
    state.SkipWithError("pipelined warm-up failed");
    return;
  }
  std::vector<double> library, raw;  // requests per second, one per round
  std::size_t round = 0;
  for (auto _ : state) {
    double ls, rs;
    if ((round++ & 1) == 0) {
      ls = LibraryPipeline(kChannel, n, kWindow);
      rs = RawPipeline(path, n, kWindow);
    } else {
      rs = RawPipeline(path, n, kWindow);
      ls = LibraryPipeline(kChannel, n, kWindow);
    }
    if (ls <= 0 || rs <= 0) {
      state.SkipWithError("a pipelined run failed");
      return;
    }
    library.push_back(n / ls);
    raw.push_back(n / rs);
    state.SetIterationTime(ls);
  }
  Stats lib = Summarise(library), base = Summarise(raw);
  Figure f;
  f.section = "Asynchronous socket commands, pipelined";
  f.name = "velmora_queue with callback, window 64";
  f.unit = "req/s";
  f.value = lib.median;
  f.baseline = "raw pipelined writer + reader thread";
  f.base = base.median;
  f.ratio = lib.median / base.median;
  f.target = "ratio >= 0.50";
  f.verdict = Verdict(f.ratio >= 0.5);
  state.counters["lib_req_s"] = f.value;
  state.counters["raw_req_s"] = f.base;
  state.counters["ratio"] = f.ratio;
  RecordFigure(f);
}

// ---- 5. "PtzAction" delivery ----

void EventDelivery(benchmark::State &state, bool gap) {
  // Both channels have a library proxy (which listens to its object's signals too), so the
  // two emissions cost the bus the same.
  if (!LibraryTouchBus(kChannel) || !LibraryTouchBus(kRawEventChannel)) {
    state.SkipWithError("no proxies");
    return;
  }
  EventProbe library(true, kChannel);
  EventProbe raw(false, kRawEventChannel);
  if (!library.ok() || !raw.ok()) {
    state.SkipWithError("cannot subscribe");
    return;
  }
  PairSamples samples;
  RunPair(state, gap, 50, [&] { return library.RoundTrip(); }, [&] { return raw.RoundTrip(); },
          &samples);
  FinishPair(state,
             {"Event delivery (PtzAction)",
              std::string("EmitPtzAction -> library callback, ") + Mode(gap),
              "EmitPtzAction -> g_dbus_connection_signal_subscribe callback", 1000, "us",
              Goal::kRatioAtMost, 1.10},
             samples);
}

// ---- 6. Threads issuing socket commands at once ----

struct ThreadRun {
  double seconds = -1;
  std::vector<double> latencies;  // ns
};

// total requests spread over threads; make_call() gives each thread its own call.
template <class MakeCall>
ThreadRun RunThreads(int threads, int total, MakeCall &&make_call) {
  ThreadRun run;
  std::mutex mutex;  // guards run.latencies and failed
  bool failed = false;
  const int each = total / threads;
  std::vector<std::thread> workers;
  std::int64_t start = 0;
  {
    // Threads wait at a start line so that they all run at once.
    std::mutex start_mutex;
    std::condition_variable go;
    bool started = false;
    int ready = 0;
    for (int t = 0; t < threads; t++) {
      workers.emplace_back([&] {
        auto call = make_call();
        std::vector<double> mine;
        mine.reserve(each);
        for (int i = 0; i < 20; i++) call();  // warm-up
        {
          std::unique_lock<std::mutex> lock(start_mutex);
          ready++;
          go.notify_all();
          go.wait(lock, [&] { return started; });
        }
        bool ok = true;
        for (int i = 0; i < each && ok; i++) {
          std::int64_t t0 = NowNs();
          ok = call();
          mine.push_back(static_cast<double>(NowNs() - t0));
        }
        std::lock_guard<std::mutex> lock(mutex);
        run.latencies.insert(run.latencies.end(), mine.begin(), mine.end());
        if (!ok) failed = true;
      });
    }
    std::unique_lock<std::mutex> lock(start_mutex);
    go.wait(lock, [&] { return ready == threads; });
    start = NowNs();
    started = true;
    go.notify_all();
  }
  for (auto &w : workers) w.join();
  if (!failed) run.seconds = (NowNs() - start) / 1e9;
  return run;
}

void SocketThreads(benchmark::State &state, int threads) {
  const int total = plan.Scaled(16000);
  std::string path = RawGetSocketPath(kChannel);
  if (path.empty()) {
    state.SkipWithError("no socket path");
    return;
  }
  ThreadRun library, raw;
  for (auto _ : state) {
    library = RunThreads(threads, total, [] { return [] { return LibraryQueueSync(kChannel); }; });
    raw = RunThreads(threads, total, [&path] {
      auto client = std::make_shared<RawQueueClient>();
      bool connected = client->Connect(path);
      return [client, connected] { return connected && client->Queue(); };
    });
    if (library.seconds <= 0 || raw.seconds <= 0) {
      state.SkipWithError("a threaded run failed");
      return;
    }
    state.SetIterationTime(library.seconds);
  }
  Stats lib = Summarise(library.latencies), base = Summarise(raw.latencies);
  const std::string section = "Threads issuing synchronous socket commands (one channel)";
  const std::string baseline = "raw, one connection per thread";
  char name[96];
  Figure throughput;
  throughput.section = section;
  g_snprintf(name, sizeof name, "throughput, %d thread%s", threads, threads > 1 ? "s" : "");
  throughput.name = name;
  throughput.unit = "req/s";
  throughput.value = library.latencies.size() / library.seconds;
  throughput.baseline = baseline;
  throughput.base = raw.latencies.size() / raw.seconds;
  throughput.ratio = throughput.value / throughput.base;
  RecordFigure(throughput);
  Figure latency;
  latency.section = section;
  g_snprintf(name, sizeof name, "latency, %d thread%s", threads, threads > 1 ? "s" : "");
  latency.name = name;
  latency.unit = "us";
  latency.value = lib.median / 1000;
  latency.value_p99 = lib.p99 / 1000;
  latency.baseline = baseline;
  latency.base = base.median / 1000;
  latency.base_p99 = base.p99 / 1000;
  latency.ratio = lib.median / base.median;
  RecordFigure(latency);
  state.counters["lib_req_s"] = throughput.value;
  state.counters["raw_req_s"] = throughput.base;
  state.counters["lib_p99_us"] = latency.value_p99;
  state.counters["raw_p99_us"] = latency.base_p99;
}

// ---- 6. Channels connected ----

// Per-command cost on channel 1 with `channels` channels connected (bus proxy and command
// socket each). Phase "again" measures 1 channel once more after 64, which brackets the run
// and tells noise from growth.
struct ScaleResult {
  double bus_ratio = NAN, socket_ratio = NAN, bus_median = NAN, socket_median = NAN;
};
std::map<std::string, ScaleResult> scale_results;

bool ConnectChannels(int channels) {
  for (int c = 1; c <= channels; c++)
    if (!LibraryTouchBus(c) || !LibraryQueueSync(c)) return false;
  return true;
}

void Scale(benchmark::State &state, int channels, bool again, bool socket) {
  // Both 1-channel phases start from a fresh library, without the proxies and sockets of
  // the cases before.
  if (channels == 1 && !socket) {
    velmora_cleanup();
    velmora_init();
  }
  if (velmora_get_num_video_channels() < channels) {
    state.SkipWithError("configure 64 channels (VELMORA_FRAMEWORK_CONF)");
    return;
  }
  if (!ConnectChannels(channels)) {
    state.SkipWithError("cannot connect the channels");
    return;
  }
  char name[96];
  g_snprintf(name, sizeof name, "%s, %d channel%s connected%s",
             socket ? "velmora_queue sync=1" : "velmora_goto_home", channels,
             channels > 1 ? "s" : "", again ? " (after re-init)" : "");
  PairSamples samples;
  Figure f;
  if (socket) {
    RawQueueClient raw;
    if (!raw.Connect(kChannel)) {
      state.SkipWithError("raw client cannot connect");
      return;
    }
    RunPair(state, false, 100, [] { return LibraryQueueSync(kChannel); },
            [&raw] { return raw.Queue(); }, &samples);
    f = FinishPair(state, {"Channels connected", name, "raw socket round trip"}, samples);
  } else {
    RunPair(state, false, 50, [] { return LibraryGotoHome(kChannel); },
            [] { return RawGotoHome(kChannel); }, &samples);
    f = FinishPair(state, {"Channels connected", name, "raw GotoHome"}, samples);
  }
  std::string key = std::to_string(channels) + (again ? "again" : "");
  ScaleResult &r = scale_results[key];
  (socket ? r.socket_ratio : r.bus_ratio) = f.ratio;
  (socket ? r.socket_median : r.bus_median) = f.value;
}

// Growth from 1 to 64 channels, measured as the library/raw ratio (the raw side is not
// affected by the library's channels, so the ratio cancels machine drift). Noise: the
// difference between the two 1-channel phases at the start and the end.
void ScaleVerdict(benchmark::State &state) {
  for (auto _ : state) {
  }
  if (scale_results.count("1") == 0 || scale_results.count("64") == 0 ||
      scale_results.count("1again") == 0) {
    state.SkipWithError("scale phases missing");
    return;
  }
  const ScaleResult &one = scale_results["1"], &again = scale_results["1again"],
                    &many = scale_results["64"];
  for (bool socket : {false, true}) {
    double r1 = socket ? one.socket_ratio : one.bus_ratio;
    double r1b = socket ? again.socket_ratio : again.bus_ratio;
    double r64 = socket ? many.socket_ratio : many.bus_ratio;
    double base = std::min(r1, r1b);
    double noise = std::fabs(r1 - r1b) / base;
    double allowed = 1 + std::max(0.05, 2 * noise);
    Figure f;
    f.section = "Channels connected";
    f.name = socket ? "growth 1 -> 64 channels, socket command"
                    : "growth 1 -> 64 channels, bus command";
    f.unit = "x raw";
    f.value = r64;
    f.baseline = "1 channel (lower of the two 1-channel phases)";
    f.base = base;
    f.ratio = r64 / base;
    char text[96];
    g_snprintf(text, sizeof text, "ratio <= %.3f (noise %.1f %%, at least 5 %%)", allowed,
               noise * 100);
    f.target = text;
    f.verdict = Verdict(f.ratio <= allowed);
    RecordFigure(f);
  }
}

}  // namespace

void RegisterTimingBenchmarks(const Plan &p) {
  plan = p;
  using benchmark::RegisterBenchmark;
  const int back_to_back_bus = plan.Scaled(3000), back_to_back_socket = plan.Scaled(10000),
            gap = plan.Scaled(400), queries = plan.Scaled(20000);

  const char *query_names[] = {"Status/get_ptz_status", "Status/get_ptz_limits",
                               "Status/is_ptz_moving"};
  for (int kind = 0; kind < 3; kind++)
    RegisterBenchmark(query_names[kind], StatusQuery, kind)
        ->Iterations(queries)
        ->UseManualTime()
        ->Unit(benchmark::kNanosecond);

  for (bool g : {false, true}) {
    RegisterBenchmark(g ? "Bus/goto_home/gap_10ms" : "Bus/goto_home/back_to_back", BusCommand, g)
        ->Iterations(g ? gap : back_to_back_bus)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (bool g : {false, true}) {
    RegisterBenchmark(g ? "Socket/queue_sync/gap_10ms" : "Socket/queue_sync/back_to_back",
                      SocketSync, g)
        ->Iterations(g ? gap : back_to_back_socket)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  RegisterBenchmark("Socket/queue_async/pipelined_window_64", SocketPipelined)
      ->Iterations(plan.quick ? 2 : 6)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  for (bool g : {false, true}) {
    RegisterBenchmark(g ? "Events/PtzAction/gap_10ms" : "Events/PtzAction/back_to_back",
                      EventDelivery, g)
        ->Iterations(g ? gap : back_to_back_bus)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (int threads : {1, 4, 16}) {
    RegisterBenchmark(("Threads/queue_sync/threads:" + std::to_string(threads)).c_str(),
                      SocketThreads, threads)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  struct Phase {
    int channels;
    bool again;
  };
  for (Phase phase : {Phase{1, false}, Phase{8, false}, Phase{64, false}, Phase{1, true}}) {
    for (bool socket : {false, true}) {
      std::string name = std::string("Scale/") + (socket ? "queue_sync" : "goto_home") +
                         "/channels:" + std::to_string(phase.channels) +
                         (phase.again ? "/after_reinit" : "");
      RegisterBenchmark(name.c_str(), Scale, phase.channels, phase.again, socket)
          ->Iterations(socket ? plan.Scaled(4000) : plan.Scaled(1500))
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  RegisterBenchmark("Scale/verdict", ScaleVerdict)->Iterations(1);
}

}  // namespace bench
