// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed pass: libvelmora-glib's calls next to the raw C ABI calls they are built on, in the
// same process, against the same simulator.
//
// Each comparison runs in blocks: a block is a number of typed calls, then the same number
// of raw calls (the order swaps from block to block), and each block gives one ratio
// (typed time / raw time, or raw / typed throughput). The figure is the median of the
// per-block ratios, with their p10 and p90, so that the machine's load, which moves the
// absolute times, cancels out. The stop's latency while another camera's GotoHome is held
// by the simulator is timed from the call to its return and checked in the simulator's call
// record.
#include <velmora-glib.h>
#include <velmora.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "benchmarks.h"

namespace bench {

namespace {

constexpr int kCamera = 1;
constexpr int kOtherCamera = 2;
constexpr int kQueue = 0;            // neither joins nor leaves the queue: same answer each time
constexpr int kPresetNumber = 7;     // stored over and over on a still head
constexpr guint kHeldHomeMs = 3000;  // how long the simulator holds the GotoHome
constexpr double kStopLatencyMs = 5.0;
const char *const kSection = "Typed library against the raw C ABI";

struct Ctx {
  VelmoraClient *client = nullptr;
  VelmoraCamera *camera = nullptr;
  VelmoraCamera *other = nullptr;
  std::string tag;
  int number = 0;  // the typed library's caller number
  bool ok = true;
};

void Fail(Ctx *ctx, const char *what, GError *error) {
  if (ctx->ok)
    std::fprintf(stderr, "velmora_bench: %s failed: %s\n", what,
                 error != nullptr ? error->message : "no message");
  ctx->ok = false;
}

// The per-block ratios of one comparison, and each side's time per call.
struct BlockResult {
  std::vector<double> ratio, typed_ns, raw_ns;
};

// blocks of n typed calls and n raw calls, alternating which goes first. Each call returns
// false on failure, which ends the run.
BlockResult RunBlocks(Ctx *ctx, int blocks, int n, const std::function<bool()> &typed,
                      const std::function<bool()> &raw) {
  BlockResult result;
  auto time_side = [&](const std::function<bool()> &call) {
    std::int64_t start = NowNs();
    for (int i = 0; i < n && ctx->ok; i++)
      if (!call()) ctx->ok = false;
    return static_cast<double>(NowNs() - start) / n;
  };
  for (int b = 0; b < blocks && ctx->ok; b++) {
    double t, r;
    if ((b & 1) == 0) {
      t = time_side(typed);
      r = time_side(raw);
    } else {
      r = time_side(raw);
      t = time_side(typed);
    }
    result.typed_ns.push_back(t);
    result.raw_ns.push_back(r);
    result.ratio.push_back(t / r);
  }
  return result;
}

double Rank(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t index = static_cast<std::size_t>(std::ceil(q * v.size()));
  return v[std::min(v.size(), std::max<std::size_t>(index, 1)) - 1];
}

// One figure: medians of each side per call (p99 of the blocks beside them), the median of
// the per-block ratios, the p10-p90 of those ratios in the target cell.
void Record(const Ctx &ctx, const std::string &name, const std::string &baseline,
            const std::string &unit, double unit_ns, const BlockResult &r, bool at_most,
            double limit) {
  Figure f;
  f.section = kSection;
  f.name = name;
  f.unit = unit;
  f.baseline = baseline;
  f.value = Rank(r.typed_ns, 0.5) / unit_ns;
  f.value_p99 = Rank(r.typed_ns, 0.99) / unit_ns;
  f.base = Rank(r.raw_ns, 0.5) / unit_ns;
  f.base_p99 = Rank(r.raw_ns, 0.99) / unit_ns;
  f.ratio = Rank(r.ratio, 0.5);
  char text[128];
  g_snprintf(text, sizeof text, "ratio %s %.2f (blocks p10-p90 %.3f-%.3f)",
             at_most ? "<=" : ">=", limit, Rank(r.ratio, 0.1), Rank(r.ratio, 0.9));
  f.target = text;
  f.verdict = Verdict(at_most ? f.ratio <= limit : f.ratio >= limit);
  if (!ctx.ok || r.ratio.empty()) f.verdict = "failed";
  RecordFigure(f);
}

// ---- Sync socket command ----

void SyncQueue(Ctx *ctx, const Plan &plan) {
  auto typed = [ctx] {
    g_autoptr(GError) error = nullptr;
    gint r1, r2, r3;
    if (velmora_camera_queue_sync(ctx->camera, kQueue, &r1, &r2, &r3, 0, nullptr, &error))
      return true;
    Fail(ctx, "velmora_camera_queue_sync", error);
    return false;
  };
  auto raw = [ctx] {
    g_autoptr(GError) error = nullptr;
    gint r1, r2, r3;
    if (velmora_queue(TRUE, kCamera, ctx->tag.c_str(), ctx->number, kQueue, &r1, &r2, &r3, nullptr,
                      nullptr, &error))
      return true;
    Fail(ctx, "velmora_queue sync", error);
    return false;
  };
  RunBlocks(ctx, 4, 50, typed, raw);  // connects and reads the capabilities
  BlockResult r = RunBlocks(ctx, plan.Scaled(200), 20, typed, raw);
  Record(*ctx, "velmora_camera_queue_sync (timeout 0, no cancellable)", "velmora_queue(TRUE)", "us",
         1000, r, true, 1.2);
}

// ---- Async socket commands, pipelined ----

struct TypedPipe {
  Ctx *ctx;
  int remaining = 0;  // still to send
  int pending = 0;    // sent, not finished
};

void OnTypedQueue(GObject *source, GAsyncResult *result, gpointer data);

void SendTyped(TypedPipe *pipe) {
  pipe->remaining--;
  pipe->pending++;
  velmora_camera_queue_async(pipe->ctx->camera, kQueue, nullptr, OnTypedQueue, pipe);
}

void OnTypedQueue(GObject *source, GAsyncResult *result, gpointer data) {
  auto *pipe = static_cast<TypedPipe *>(data);
  g_autoptr(GError) error = nullptr;
  gint r1, r2, r3;
  if (!velmora_camera_queue_finish(VELMORA_CAMERA(source), result, &r1, &r2, &r3, &error))
    Fail(pipe->ctx, "velmora_camera_queue_async", error);
  pipe->pending--;
  if (pipe->remaining > 0 && pipe->ctx->ok) SendTyped(pipe);
}

// n commands, window in flight, completed on the calling thread's main context.
bool TypedPipeline(Ctx *ctx, int n, int window) {
  TypedPipe pipe{ctx, n, 0};
  while (pipe.remaining > 0 && pipe.pending < window) SendTyped(&pipe);
  while (pipe.pending > 0) g_main_context_iteration(nullptr, TRUE);
  return ctx->ok;
}

struct RawPipe {
  std::mutex lock;
  std::condition_variable changed;
  int pending = 0;
  bool failed = false;
};

void OnRawQueue(gpointer data, const guint8 *payload, gint32 length) {
  (void)payload;
  auto *pipe = static_cast<RawPipe *>(data);
  std::lock_guard<std::mutex> hold(pipe->lock);
  if (length < 12) pipe->failed = true;
  pipe->pending--;
  pipe->changed.notify_one();
}

// The same on the C library: replies arrive in its reader thread.
bool RawPipeline(Ctx *ctx, int n, int window) {
  RawPipe pipe;
  for (int i = 0; i < n; i++) {
    {
      std::unique_lock<std::mutex> hold(pipe.lock);
      pipe.changed.wait(hold, [&] { return pipe.pending < window; });
      pipe.pending++;
    }
    g_autoptr(GError) error = nullptr;
    if (!velmora_queue(FALSE, kCamera, ctx->tag.c_str(), ctx->number, kQueue, nullptr, nullptr,
                       nullptr, OnRawQueue, &pipe, &error)) {
      Fail(ctx, "velmora_queue async", error);
      std::unique_lock<std::mutex> hold(pipe.lock);
      pipe.pending--;
      break;
    }
  }
  std::unique_lock<std::mutex> hold(pipe.lock);
  pipe.changed.wait(hold, [&] { return pipe.pending == 0; });
  if (pipe.failed) Fail(ctx, "velmora_queue async reply", nullptr);
  return ctx->ok;
}

void AsyncPipeline(Ctx *ctx, const Plan &plan, int window) {
  constexpr int kPerBlock = 2000;
  auto typed = [ctx, window] { return TypedPipeline(ctx, kPerBlock, window); };
  auto raw = [ctx, window] { return RawPipeline(ctx, kPerBlock, window); };
  RunBlocks(ctx, 2, 1, typed, raw);
  BlockResult r = RunBlocks(ctx, plan.Scaled(60), 1, typed, raw);
  // As throughput: requests per second, and raw time / typed time per block.
  BlockResult t;
  for (std::size_t i = 0; i < r.ratio.size(); i++) {
    t.typed_ns.push_back(kPerBlock * 1e9 / r.typed_ns[i]);
    t.raw_ns.push_back(kPerBlock * 1e9 / r.raw_ns[i]);
    t.ratio.push_back(r.raw_ns[i] / r.typed_ns[i]);
  }
  char name[96];
  g_snprintf(name, sizeof name, "velmora_camera_queue_async + finish, window %d", window);
  Record(*ctx, name, "velmora_queue(FALSE, callback)", "req/s", 1, t, false, 0.8);
}

// ---- Position snapshot ----

void Position(Ctx *ctx, const Plan &plan) {
  auto typed = [ctx] {
    g_autoptr(GError) error = nullptr;
    gdouble pan, tilt, zoom;
    gboolean moving;
    if (velmora_camera_read_position(ctx->camera, &pan, &tilt, &zoom, &moving, &error)) return true;
    Fail(ctx, "velmora_camera_read_position", error);
    return false;
  };
  auto raw = [ctx] {
    g_autoptr(GError) error = nullptr;
    PTZStatus *status = nullptr;
    if (velmora_get_ptz_status(kCamera, &status, &error)) {
      g_free(status);
      return true;
    }
    Fail(ctx, "velmora_get_ptz_status", error);
    return false;
  };
  RunBlocks(ctx, 20, 64, typed, raw);
  BlockResult r = RunBlocks(ctx, plan.Scaled(5000), 64, typed, raw);
  Record(*ctx, "velmora_camera_read_position", "velmora_get_ptz_status (record freed)", "ns", 1, r,
         true, 2.0);
}

// ---- Bus commands ----

void BusCommands(Ctx *ctx, const Plan &plan) {
  auto typed_stop = [ctx] {
    g_autoptr(GError) error = nullptr;
    if (velmora_camera_stop_sync(ctx->camera, 0, nullptr, &error)) return true;
    Fail(ctx, "velmora_camera_stop_sync", error);
    return false;
  };
  // The typed library's stop: every axis in the stop mode, at speed 0.
  auto raw_stop = [ctx] {
    g_autoptr(GError) error = nullptr;
    if (velmora_move_ptz_orvex(TRUE, kCamera, ctx->tag.c_str(), ctx->number, 0,
                               VELMORA_MOVE_MODE_STOP, 0, VELMORA_MOVE_MODE_STOP, 0,
                               VELMORA_MOVE_MODE_STOP, 0, nullptr, nullptr, &error))
      return true;
    Fail(ctx, "velmora_move_ptz_orvex stop", error);
    return false;
  };
  auto typed_preset = [ctx] {
    g_autoptr(GError) error = nullptr;
    if (velmora_camera_set_preset_sync(ctx->camera, kPresetNumber, nullptr, TRUE, 0, nullptr,
                                       &error))
      return true;
    Fail(ctx, "velmora_camera_set_preset_sync", error);
    return false;
  };
  auto raw_preset = [ctx] {
    g_autoptr(GError) error = nullptr;
    if (velmora_set_preset_number(kCamera, ctx->tag.c_str(), ctx->number, kPresetNumber, TRUE,
                                  &error))
      return true;
    Fail(ctx, "velmora_set_preset_number", error);
    return false;
  };
  RunBlocks(ctx, 2, 10, typed_stop, raw_stop);
  BlockResult r = RunBlocks(ctx, plan.Scaled(100), 10, typed_stop, raw_stop);
  Record(*ctx, "velmora_camera_stop_sync, still head", "velmora_move_ptz_orvex stop", "us", 1000, r,
         true, 1.1);
  RunBlocks(ctx, 2, 10, typed_preset, raw_preset);
  r = RunBlocks(ctx, plan.Scaled(100), 10, typed_preset, raw_preset);
  Record(*ctx, "velmora_camera_set_preset_sync (number, store)", "velmora_set_preset_number", "us",
         1000, r, true, 1.1);
}

// ---- A stop while another camera's call is held ----

bool SimControl(const char *method, GVariant *parameters, GVariant **reply_out = nullptr) {
  g_autoptr(GError) error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      SystemBus(), VELMORA_BUS_COORDINATOR_NAME, VELMORA_BUS_SIM_CONTROL_PATH,
      VELMORA_BUS_SIM_CONTROL_INTERFACE, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "velmora_bench: %s on the simulator failed: %s\n", method, error->message);
    return false;
  }
  if (reply_out != nullptr)
    *reply_out = reply;
  else
    g_variant_unref(reply);
  return true;
}

// Whether the call record holds a call of method on channel's object path.
bool Recorded(int channel, const char *method) {
  GVariant *reply = nullptr;
  if (!SimControl("GetCalls", nullptr, &reply)) return false;
  g_autoptr(GVariant) calls = reply;
  g_autofree gchar *suffix = g_strdup_printf("%d", channel);
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(calls, "(a(ssv))", &iter);
  const gchar *path = nullptr, *name = nullptr;
  GVariant *args = nullptr;
  bool found = false;
  while (g_variant_iter_loop(iter, "(&s&sv)", &path, &name, &args))
    if (g_str_has_suffix(path, suffix) && std::strcmp(name, method) == 0) found = true;
  return found;
}

void OnHome(GObject *source, GAsyncResult *result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  auto *done = static_cast<int *>(data);
  *done = velmora_camera_go_home_finish(VELMORA_CAMERA(source), result, &error) ? 1 : -1;
  if (error != nullptr) std::fprintf(stderr, "velmora_bench: GotoHome: %s\n", error->message);
}

void OnStop(GObject *source, GAsyncResult *result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  auto *done = static_cast<int *>(data);
  *done = velmora_camera_stop_finish(VELMORA_CAMERA(source), result, &error) ? 1 : -1;
  if (error != nullptr) std::fprintf(stderr, "velmora_bench: stop: %s\n", error->message);
}

// The stop's method on the bus, as the call record names it.
std::string StopMethod(Ctx *ctx) {
  SimControl("ClearCalls", nullptr);
  g_autoptr(GError) error = nullptr;
  if (!velmora_camera_stop_sync(ctx->other, 0, nullptr, &error)) Fail(ctx, "stop", error);
  GVariant *reply = nullptr;
  if (!SimControl("GetCalls", nullptr, &reply)) return {};
  g_autoptr(GVariant) calls = reply;
  std::string method;
  if (g_variant_n_children(calls) > 0) {
    g_autoptr(GVariant) list = g_variant_get_child_value(calls, 0);
    for (gsize i = 0; i < g_variant_n_children(list); i++) {
      const gchar *path = nullptr, *name = nullptr;
      g_autoptr(GVariant) args = nullptr;
      g_variant_get_child(list, i, "(&s&sv)", &path, &name, &args);
      if (g_str_has_suffix(path, "2")) method = name;
    }
  }
  return method;
}

void HeldStop(Ctx *ctx, const Plan &plan) {
  const std::string stop_method = StopMethod(ctx);
  if (stop_method.empty()) {
    std::fprintf(stderr, "velmora_bench: the stop is not in the simulator's call record\n");
    ctx->ok = false;
  }
  const int rounds = plan.quick ? 1 : 3;
  std::vector<double> sync_ms, async_ms;
  bool recorded_in_time = true;
  for (int round = 0; round < rounds && ctx->ok; round++) {
    if (!SimControl("SetDelay", g_variant_new("(su)", "GotoHome", kHeldHomeMs))) break;
    SimControl("ClearCalls", nullptr);
    int home = 0;
    std::int64_t held_since = NowNs();
    velmora_camera_go_home_async(ctx->camera, 0, nullptr, OnHome, &home);
    // Until the GotoHome is in the simulator's hands.
    while (!Recorded(kCamera, "GotoHome") && NowNs() - held_since < 1000000000LL) g_usleep(2000);

    g_autoptr(GError) error = nullptr;
    std::int64_t start = NowNs();
    bool ok = velmora_camera_stop_sync(ctx->other, 0, nullptr, &error);
    sync_ms.push_back((NowNs() - start) / 1e6);
    if (!ok) Fail(ctx, "velmora_camera_stop_sync on camera 2", error);

    int stopped = 0;
    start = NowNs();
    velmora_camera_stop_async(ctx->other, nullptr, OnStop, &stopped);
    while (stopped == 0) g_main_context_iteration(nullptr, TRUE);
    async_ms.push_back((NowNs() - start) / 1e6);
    if (stopped < 0) ctx->ok = false;
    // Both stops were answered, so both are recorded, while the GotoHome is still held.
    if (home != 0 || !Recorded(kOtherCamera, stop_method.c_str())) recorded_in_time = false;

    while (home == 0) g_main_context_iteration(nullptr, TRUE);
    if (home < 0) ctx->ok = false;
    SimControl("SetDelay", g_variant_new("(su)", "GotoHome", 0u));
  }
  auto figure = [&](const char *name, const std::vector<double> &ms) {
    Figure f;
    f.section = kSection;
    f.name = name;
    f.unit = "ms";
    Stats s = Summarise(ms);
    f.value = s.median;
    f.value_p99 = Rank(ms, 1.0);  // the worst round
    char text[96];
    g_snprintf(text, sizeof text, "< %.0f ms, every round (%zu rounds)", kStopLatencyMs, ms.size());
    f.target = text;
    f.verdict = Verdict(!ms.empty() && Rank(ms, 1.0) < kStopLatencyMs && recorded_in_time);
    if (!ctx->ok) f.verdict = "failed";
    RecordFigure(f);
  };
  figure("stop_sync on camera 2, camera 1's GotoHome held 3 s (median / worst)", sync_ms);
  figure("stop_async on camera 2, camera 1's GotoHome held 3 s (median / worst)", async_ms);
}

}  // namespace

int RunTypedPass(const Plan &plan) {
  Ctx ctx;
  g_autoptr(GError) error = nullptr;
  g_autoptr(VelmoraClient) client = velmora_client_new(&error);
  if (client == nullptr) {
    std::fprintf(stderr, "velmora_bench: velmora_client_new failed: %s\n", error->message);
    return 1;
  }
  g_autoptr(VelmoraCamera) camera = velmora_client_get_camera(client, kCamera, &error);
  g_autoptr(VelmoraCamera) other =
      camera != nullptr ? velmora_client_get_camera(client, kOtherCamera, &error) : nullptr;
  if (other == nullptr) {
    std::fprintf(stderr, "velmora_bench: velmora_client_get_camera failed: %s\n", error->message);
    return 1;
  }
  ctx.client = client;
  ctx.camera = camera;
  ctx.other = other;
  ctx.tag = velmora_client_get_caller_tag(client);

  SyncQueue(&ctx, plan);
  if (ctx.ok) AsyncPipeline(&ctx, plan, 64);
  if (ctx.ok) AsyncPipeline(&ctx, plan, 256);
  if (ctx.ok) Position(&ctx, plan);
  if (ctx.ok) BusCommands(&ctx, plan);
  if (ctx.ok) HeldStop(&ctx, plan);
  DrainMainContext();
  return ctx.ok ? 0 : 1;
}

}  // namespace bench
