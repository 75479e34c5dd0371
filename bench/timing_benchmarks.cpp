// SPDX-License-Identifier: LGPL-2.1-or-later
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
#include <functional>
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
Figure FinishPair(benchmark::State &state, const PairSpec &pair_spec, const PairSamples &samples) {
  Stats lib = Summarise(samples.library);
  Stats raw = Summarise(samples.raw);
  Figure f = CompareFigure(pair_spec.section, pair_spec.name, pair_spec.unit, pair_spec.unit_ns,
                           lib, pair_spec.baseline, raw);
  char text[64];
  switch (pair_spec.goal) {
    case Goal::kRatioAtMost:
      g_snprintf(text, sizeof text, "ratio <= %.2f", pair_spec.limit);
      f.target = text;
      f.verdict = Verdict(f.ratio <= pair_spec.limit);
      break;
    case Goal::kMedianBelow:
      g_snprintf(text, sizeof text, "median < %.0f %s", pair_spec.limit, pair_spec.unit.c_str());
      f.target = text;
      f.verdict = Verdict(f.value < pair_spec.limit);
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
  PairSpec pair_spec{"Status queries (status cache)", names[kind], "sc_get_group, same entries", 1,
                     "ns"};
  if (kind == BareRead::kStatus) {
    pair_spec.goal = Goal::kMedianBelow;
    pair_spec.limit = 500;
  }
  FinishPair(state, pair_spec, samples);
}

// What the status query does besides the cache read, timed alone in the same batches: the
// group name it formats and the record it allocates (and the caller frees).
void StatusParts(benchmark::State &state) {
  std::vector<double> name_ns, record_ns;
  volatile char sink = 0;
  auto format = [&sink] {
    for (int i = 0; i < kQueryBatch; i++) {
      char group[32];
      g_snprintf(group, sizeof group, VELMORA_SC_POSITION_GROUP_FORMAT, kChannel);
      sink = sink + group[15];
    }
    return true;
  };
  auto record = [] {
    for (int i = 0; i < kQueryBatch; i++) {
      PTZStatus *status = g_new0(PTZStatus, 1);
      benchmark::DoNotOptimize(status);
      g_free(status);
    }
    return true;
  };
  bool ok = true;
  for (auto _ : state) {
    double f = TimeCall(false, format, &ok) / kQueryBatch;
    double r = TimeCall(false, record, &ok) / kQueryBatch;
    name_ns.push_back(f);
    record_ns.push_back(r);
    state.SetIterationTime((f + r) * 1e-9);
  }
  const char *names[] = {"part: g_snprintf of the group name",
                         "part: g_new0 + g_free of PTZStatus"};
  std::vector<double> *samples[] = {&name_ns, &record_ns};
  for (int i = 0; i < 2; i++) {
    Stats s = Summarise(*samples[i]);
    Figure f;
    f.section = "Status queries (status cache)";
    f.name = names[i];
    f.unit = "ns";
    f.value = s.median;
    f.value_p99 = s.p99;
    RecordFigure(f);
  }
}

// ---- 1. Bus command ----

void BusCommand(benchmark::State &state, bool gap) {
  PairSamples samples;
  RunPair(
      state, gap, 50, [] { return LibraryGotoHome(kChannel); },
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
  RunPair(
      state, gap, 200, [] { return LibraryQueueSync(kChannel); }, [&raw] { return raw.Queue(); },
      &samples);
  FinishPair(state,
             {"Synchronous socket command", std::string("velmora_queue sync=1, ") + Mode(gap),
              "write()/read() on a Unix socket, same bytes", 1000, "us", Goal::kRatioAtMost, 1.5},
             samples);
}

// Splits the library's share of the synchronous command: a raw client that makes the same
// system calls as the library's socket client, timed between the library and the plain raw
// client (rotating order), each on its own connection.
void SocketSyncSyscalls(benchmark::State &state) {
  RawQueueClient plain, like;
  if (!plain.Connect(kChannel) || !like.Connect(kChannel)) {
    state.SkipWithError("raw client cannot connect");
    return;
  }
  std::function<bool()> calls[3] = {[] { return LibraryQueueSync(kChannel); },
                                    [&plain] { return plain.Queue(false); },
                                    [&like] { return like.Queue(true); }};
  std::vector<double> samples[3];
  bool ok = true;
  for (int i = 0; i < 200; i++)
    for (auto &call : calls) ok = call() && ok;
  std::size_t round = 0;
  for (auto _ : state) {
    if (!ok) {
      state.SkipWithError("a call failed (see above)");
      break;
    }
    double times[3];
    for (int k = 0; k < 3; k++) {
      int which = static_cast<int>((k + round) % 3);
      times[which] = TimeCall(false, calls[which], &ok);
    }
    round++;
    for (int k = 0; k < 3; k++) samples[k].push_back(times[k]);
    state.SetIterationTime(times[0] * 1e-9);
  }
  Stats lib = Summarise(samples[0]), plain_stats = Summarise(samples[1]),
        like_stats = Summarise(samples[2]);
  auto row = [](const char *name, const Stats &value, const char *baseline, const Stats &base) {
    RecordFigure(
        CompareFigure("Synchronous socket command", name, "us", 1000, value, baseline, base));
  };
  row("split: raw with the client's system calls", like_stats, "write()/read()", plain_stats);
  row("split: velmora_queue sync=1", lib, "raw with the client's system calls", like_stats);
  state.counters["lib_med"] = lib.median / 1000;
  state.counters["raw_med"] = plain_stats.median / 1000;
  state.counters["like_client_med"] = like_stats.median / 1000;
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
  RunPair(
      state, gap, 50, [&] { return library.RoundTrip(); }, [&] { return raw.RoundTrip(); },
      &samples);
  FinishPair(
      state,
      {"Event delivery (PtzAction)", std::string("EmitPtzAction -> library callback, ") + Mode(gap),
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
  g_snprintf(name, sizeof name, "latency, %d thread%s", threads, threads > 1 ? "s" : "");
  Figure latency = CompareFigure(section, name, "us", 1000, lib, baseline, base);
  RecordFigure(latency);
  state.counters["lib_req_s"] = throughput.value;
  state.counters["raw_req_s"] = throughput.base;
  state.counters["lib_p99_us"] = latency.value_p99;
  state.counters["raw_p99_us"] = latency.base_p99;
}

// ---- 6. Channels connected ----

// Per-command cost on channel 1 with 1, 8 and 64 channels connected (bus proxy and command
// socket each). The three configurations are measured in rounds, in rotating order, each
// round from a fresh library (velmora_cleanup, velmora_init) and a fresh raw client, so
// that drift and the placement of the peer's threads fall on all three alike. The figure of
// a configuration is the median of its per-round library/raw ratios; the spread of the
// 1-channel rounds is the noise that growth is judged against.

bool ConnectChannels(int channels) {
  for (int c = 1; c <= channels; c++)
    if (!LibraryTouchBus(c) || !LibraryQueueSync(c)) return false;
  return true;
}

double Median(std::vector<double> values) { return Summarise(std::move(values)).median; }

void Scale(benchmark::State &state, bool socket) {
  const int configs[] = {1, 8, 64};
  const int rounds = plan.quick ? 1 : 4;
  const int per_round = socket ? plan.Scaled(1000) : plan.Scaled(300);
  if (velmora_get_num_video_channels() < 64) {
    state.SkipWithError("configure 64 channels (VELMORA_FRAMEWORK_CONF)");
    return;
  }
  std::map<int, PairSamples> pooled;
  std::map<int, std::vector<double>> round_ratios;
  for (auto _ : state) {
    double library_ns = 0;
    for (int round = 0; round < rounds; round++) {
      for (int k = 0; k < 3; k++) {
        const int channels = configs[(k + round) % 3];
        velmora_cleanup();
        velmora_init();
        RawQueueClient raw;
        if (!ConnectChannels(channels) || (socket && !raw.Connect(kChannel))) {
          state.SkipWithError("cannot connect the channels");
          return;
        }
        PairSamples samples;
        auto lib_call = [socket] {
          return socket ? LibraryQueueSync(kChannel) : LibraryGotoHome(kChannel);
        };
        auto raw_call = [socket, &raw] { return socket ? raw.Queue() : RawGotoHome(kChannel); };
        for (int i = 0; i < 50; i++) samples.ok = lib_call() && raw_call() && samples.ok;
        for (int i = 0; i < per_round && samples.ok; i++) {
          double lt, rt;
          if ((i & 1) == 0) {
            lt = TimeCall(false, lib_call, &samples.ok);
            rt = TimeCall(false, raw_call, &samples.ok);
          } else {
            rt = TimeCall(false, raw_call, &samples.ok);
            lt = TimeCall(false, lib_call, &samples.ok);
          }
          samples.library.push_back(lt);
          samples.raw.push_back(rt);
          library_ns += lt;
        }
        if (!samples.ok) {
          state.SkipWithError("a call failed (see above)");
          return;
        }
        round_ratios[channels].push_back(Median(samples.library) / Median(samples.raw));
        PairSamples &all = pooled[channels];
        all.library.insert(all.library.end(), samples.library.begin(), samples.library.end());
        all.raw.insert(all.raw.end(), samples.raw.begin(), samples.raw.end());
      }
    }
    state.SetIterationTime(library_ns * 1e-9);
  }

  const char *command = socket ? "velmora_queue sync=1" : "velmora_goto_home";
  for (int channels : configs) {
    Stats lib = Summarise(pooled[channels].library), raw = Summarise(pooled[channels].raw);
    char name[96];
    g_snprintf(name, sizeof name, "%s, %d channel%s connected", command, channels,
               channels > 1 ? "s" : "");
    Figure f = CompareFigure("Channels connected", name, "us", 1000, lib,
                             socket ? "raw socket round trip" : "raw GotoHome", raw);
    // The median of the per-round ratios: the rounds interleave the two, so noise cancels.
    f.ratio = Median(round_ratios[channels]);
    RecordFigure(f);
  }
  const std::vector<double> &ones = round_ratios[1];
  const double one = Median(ones);
  const double noise =
      (*std::max_element(ones.begin(), ones.end()) - *std::min_element(ones.begin(), ones.end())) /
      one;
  const double allowed = 1 + std::max(0.05, noise);
  Figure growth;
  growth.section = "Channels connected";
  growth.name = std::string("growth 1 -> 64 channels, ") + command;
  growth.unit = "x raw";
  growth.value = Median(round_ratios[64]);
  growth.baseline = "1 channel connected";
  growth.base = one;
  growth.ratio = growth.value / one;
  char text[96];
  g_snprintf(text, sizeof text, "ratio <= %.3f (1-channel spread %.1f %%, at least 5 %%)", allowed,
             noise * 100);
  growth.target = text;
  growth.verdict = Verdict(growth.ratio <= allowed);
  RecordFigure(growth);
  state.counters["ratio_1"] = one;
  state.counters["ratio_8"] = Median(round_ratios[8]);
  state.counters["ratio_64"] = growth.value;
  state.counters["growth"] = growth.ratio;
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

  RegisterBenchmark("Status/parts", StatusParts)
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
  RegisterBenchmark("Socket/queue_sync/syscall_split", SocketSyncSyscalls)
      ->Iterations(back_to_back_socket)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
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
  for (bool socket : {false, true}) {
    RegisterBenchmark(
        socket ? "Scale/queue_sync/channels_1_8_64" : "Scale/goto_home/channels_1_8_64", Scale,
        socket)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace bench
