// SPDX-License-Identifier: LGPL-2.1-or-later
// velmoractl: the verbs that move the head: move (absolute, relative, continuous, raw),
// stop, home, goto and tour. Waits run the typed library's asynchronous calls on the main
// loop, so that Ctrl-C (SIGINT) and SIGTERM can stop the head, and --timeout bounds them.
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#include <velmora.h>

#include <cmath>
#include <functional>

#include "velmoractl.h"

namespace vctl {
namespace {

// How often the progress line on a terminal is redrawn.
constexpr guint kProgressIntervalMs = 100;

using StartFunc = std::function<void(GCancellable *, GAsyncReadyCallback, gpointer)>;

// The main loop of one run: asynchronous calls of the typed library complete here, a signal
// (SIGINT, SIGTERM) cancels what runs, and a deadline bounds it.
class Loop {
 public:
  explicit Loop(const Context &ctx) : ctx_(ctx) {
    sigint_ = g_unix_signal_add(SIGINT, OnSignal, this);
    sigterm_ = g_unix_signal_add(SIGTERM, OnSignal, this);
  }
  ~Loop() {
    g_source_remove(sigint_);
    g_source_remove(sigterm_);
  }
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;

  bool interrupted() const { return interrupted_; }

  // Starts an operation and runs the loop until it completes; a signal or the deadline
  // (seconds, 0: none) cancels it first. Returns the result (transfer full). With progress,
  // a terminal shows the head's position meanwhile.
  GAsyncResult *Run(const StartFunc &start, double deadline_s, bool progress, bool *timed_out) {
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    cancellable_ = cancellable;
    result_ = nullptr;
    timed_out_ = false;
    start(cancellable, OnReady, this);
    guint deadline = 0;
    if (deadline_s > 0)
      deadline = g_timeout_add(static_cast<guint>(std::ceil(deadline_s * 1000)), OnDeadline, this);
    guint ticker = 0;
    progress_ = progress && !ctx_.json && isatty(STDOUT_FILENO);
    if (progress_) ticker = g_timeout_add(kProgressIntervalMs, OnProgress, this);
    if (interrupted_) g_cancellable_cancel(cancellable);
    while (result_ == nullptr) g_main_context_iteration(nullptr, TRUE);
    if (deadline != 0 && !timed_out_) g_source_remove(deadline);
    if (ticker != 0) g_source_remove(ticker);
    if (progress_width_ > 0) {
      // The result line takes the progress line's place.
      printf("\r%*s\r", progress_width_, "");
      fflush(stdout);
      progress_width_ = 0;
    }
    cancellable_ = nullptr;
    *timed_out = timed_out_;
    return g_steal_pointer(&result_);
  }

  // Sleeps, ended early by a signal; false when interrupted.
  bool Sleep(double seconds) {
    bool done = false;
    guint timer = g_timeout_add(static_cast<guint>(std::ceil(seconds * 1000)), OnWoken, &done);
    while (!done && !interrupted_) g_main_context_iteration(nullptr, TRUE);
    if (!done) g_source_remove(timer);
    return done;
  }

 private:
  static void OnReady(GObject *, GAsyncResult *result, gpointer data) {
    static_cast<Loop *>(data)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean OnSignal(gpointer data) {
    auto *self = static_cast<Loop *>(data);
    self->interrupted_ = true;
    if (self->cancellable_ != nullptr) g_cancellable_cancel(self->cancellable_);
    return G_SOURCE_CONTINUE;
  }
  static gboolean OnDeadline(gpointer data) {
    auto *self = static_cast<Loop *>(data);
    self->timed_out_ = true;
    if (self->cancellable_ != nullptr) g_cancellable_cancel(self->cancellable_);
    return G_SOURCE_REMOVE;
  }
  static gboolean OnProgress(gpointer data) {
    auto *self = static_cast<Loop *>(data);
    Position p = ReadPosition(self->ctx_);
    if (p.known) {
      self->progress_width_ = printf("\r pan %.1f tilt %.1f zoom %.2f   ", p.pan, p.tilt, p.zoom);
      fflush(stdout);
    }
    return G_SOURCE_CONTINUE;
  }
  static gboolean OnWoken(gpointer data) {
    *static_cast<bool *>(data) = true;
    return G_SOURCE_REMOVE;
  }

  const Context &ctx_;
  guint sigint_ = 0;
  guint sigterm_ = 0;
  GCancellable *cancellable_ = nullptr;  // of the operation that runs, if any
  GAsyncResult *result_ = nullptr;
  bool interrupted_ = false;
  bool timed_out_ = false;
  bool progress_ = false;
  int progress_width_ = 0;  // characters of the progress line on screen, 0: none
};

// Stops the head after a signal and says so; returns kExitInterrupted.
int Interrupted(const Context &ctx) {
  g_autoptr(GError) error = nullptr;
  bool stopped = velmora_camera_stop_sync(ctx.camera, ctx.timeout_ms(), nullptr, &error);
  // The stop takes effect at the Coordinator's next step; the position is read after it.
  if (stopped) velmora_camera_wait_stopped_sync(ctx.camera, ctx.timeout_ms(), nullptr, nullptr);
  Position p = ReadPosition(ctx);
  std::string message =
      stopped ? "interrupted; stopped the head" + DescribePosition(p)
              : std::string("interrupted; could not stop the head: ") + error->message;
  g_printerr("velmoractl %s: %s\n", ctx.command, message.c_str());
  if (ctx.json) {
    JsonWriter w;
    w.BeginObject();
    w.MemberBool("ok", false);
    w.MemberInt("channel", ctx.channel);
    w.MemberBool("interrupted", true);
    w.MemberBool("stopped", stopped);
    AddPosition(w, p);
    w.Key("error");
    w.BeginObject();
    w.Member("domain", g_quark_to_string(ToolError()));
    w.MemberInt("code", kToolErrorInterrupted);
    w.Member("message", message.c_str());
    w.EndObject();
    w.EndObject();
    PrintJson(w);
  }
  return kExitInterrupted;
}

// A wait that ran out of time: the head may still be moving, so it is stopped, and the
// message says so and where it stopped. Returns kExitFailure.
int TimedOut(const Context &ctx) {
  g_autoptr(GError) stop_error = nullptr;
  bool stopped = velmora_camera_stop_sync(ctx.camera, ctx.timeout_ms(), nullptr, &stop_error);
  if (stopped) velmora_camera_wait_stopped_sync(ctx.camera, ctx.timeout_ms(), nullptr, nullptr);
  Position p = ReadPosition(ctx);
  std::string text = stopped ? "; stopped the head" + DescribePosition(p)
                             : std::string("; could not stop the head: ") + stop_error->message;
  g_autoptr(GError) timeout =
      g_error_new(ToolError(), kToolErrorTimeout, "the head did not stop within %g s%s",
                  ctx.timeout_s, text.c_str());
  return Fail(ctx, "waiting failed", timeout);
}

// Waits until the head stands still, bounded by --timeout. Returns kExitOk, or the exit
// code of the failure it reported.
int WaitStopped(const Context &ctx, Loop &loop) {
  bool timed_out = false;
  g_autoptr(GAsyncResult) result =
      loop.Run([&](GCancellable *c, GAsyncReadyCallback cb,
                   gpointer ud) { velmora_camera_wait_stopped_async(ctx.camera, c, cb, ud); },
               ctx.timeout_s, true, &timed_out);
  g_autoptr(GError) error = nullptr;
  if (velmora_camera_wait_stopped_finish(ctx.camera, result, &error)) return kExitOk;
  if (loop.interrupted()) return Interrupted(ctx);
  if (timed_out) return TimedOut(ctx);
  return Fail(ctx, "waiting failed", error);
}

// "channel 1: stopped at pan ..." (after "preset 3: " at a preset of a tour), or its JSON
// object.
void PrintStopped(const Context &ctx, const PresetRef *preset = nullptr) {
  Position p = ReadPosition(ctx);
  if (ctx.json) {
    JsonWriter w;
    w.BeginObject();
    w.MemberBool("ok", true);
    w.MemberInt("channel", ctx.channel);
    if (preset != nullptr && preset->name != nullptr) w.Member("preset", preset->name);
    if (preset != nullptr && preset->name == nullptr) w.MemberInt("preset", preset->number);
    AddPosition(w, p);
    w.EndObject();
    PrintJson(w);
    return;
  }
  std::string at = preset != nullptr ? preset->label + ": " : "";
  printf("channel %d: %sstopped%s\n", ctx.channel, at.c_str(), DescribePosition(p).c_str());
  fflush(stdout);
}

// Reports an operation run on the loop that failed: a signal stops the head, the deadline
// is the tool's own timeout, else the library's error.
int FailRun(const Context &ctx, const Loop &loop, const char *what, bool timed_out,
            const GError *error) {
  if (loop.interrupted()) return Interrupted(ctx);
  if (!timed_out) return Fail(ctx, what, error);
  g_autoptr(GError) timeout =
      g_error_new(ToolError(), kToolErrorTimeout, "no answer within %g s", ctx.timeout_s);
  return Fail(ctx, what, timeout);
}

// Sends a motion command (send returns the library's result), then with --wait follows the
// head until it stops. A signal while the command is on its way is acted on in the wait, or
// right after the command without one.
int RunMotion(Context &ctx, const char *what, const char *done_text,
              const std::function<bool(GError **)> &send) {
  Loop loop(ctx);
  g_autoptr(GError) error = nullptr;
  if (!send(&error)) return Fail(ctx, what, error);
  if (!opts.wait) {
    Done(ctx, done_text);
    return kExitOk;
  }
  int rc = WaitStopped(ctx, loop);
  if (rc == kExitOk) PrintStopped(ctx);
  return rc;
}

struct Axis {
  const char *name;
  VelmoraAxes bit;
  gchar *const *text;  // the option's value, nullptr when not given
  double value = 0;
};

// Warns when an absolute target lies outside the limits: the Coordinator clamps it, and
// the head would stop short without a word.
void WarnIfClamped(const Context &ctx, VelmoraAxes axes, double pan, double tilt, double zoom) {
  double target[3] = {pan, tilt, zoom};
  double clamped[3] = {pan, tilt, zoom};
  if (!velmora_camera_clamp(ctx.camera, axes, &clamped[0], &clamped[1], &clamped[2])) return;
  double limits[6] = {};
  velmora_camera_get_limits(ctx.camera, &limits[0], &limits[1], &limits[2], &limits[3], &limits[4],
                            &limits[5]);
  const char *names[3] = {"pan", "tilt", "zoom"};
  for (int i = 0; i < 3; i++)
    if (clamped[i] != target[i])
      Warn(ctx, "the %s target %g is outside the limits %g..%g; the head stops at %g", names[i],
           target[i], limits[2 * i], limits[2 * i + 1], clamped[i]);
}

int MoveRaw(Context &ctx) {
  int rc = 0;
  if (opts.pan || opts.tilt || opts.zoom || opts.speed || opts.relative || opts.velocity ||
      opts.duration)
    return Usage(ctx,
                 "--raw takes the values as arguments, not with --pan/--tilt/--zoom/"
                 "--speed/--relative/--velocity");
  if (!ExpectArgs(ctx, 7, 7, "values (--raw needs seven)", &rc)) return rc;
  double pan = 0, tilt = 0;
  gint pan_mode = 0, tilt_mode = 0, zoom = 0, zoom_mode = 0, speed = 0;
  if (!ParseDouble(Arg(0), &pan)) return Usage(ctx, "pan must be a number, not '%s'", Arg(0));
  if (!IntArg(ctx, Arg(1), "pan mode", &pan_mode, &rc)) return rc;
  if (!ParseDouble(Arg(2), &tilt)) return Usage(ctx, "tilt must be a number, not '%s'", Arg(2));
  if (!IntArg(ctx, Arg(3), "tilt mode", &tilt_mode, &rc) ||
      !IntArg(ctx, Arg(4), "zoom", &zoom, &rc) ||
      !IntArg(ctx, Arg(5), "zoom mode", &zoom_mode, &rc) ||
      !IntArg(ctx, Arg(6), "speed", &speed, &rc) || !Start(ctx, true, &rc))
    return rc;
  // The seven values as they stand have no typed form: they go to the C library unchanged.
  return RunMotion(ctx, "move failed", "move accepted", [&](GError **error) {
    return velmora_move_ptz_orvex(TRUE, ctx.channel, ctx.tag, ctx.number, pan, pan_mode, tilt,
                                  tilt_mode, zoom, zoom_mode, speed, nullptr, nullptr,
                                  error) != FALSE;
  });
}

// move --velocity: --pan/--tilt/--zoom are signed percentages of the axis speeds.
int MoveContinuous(Context &ctx, Axis *axes) {
  int rc = 0;
  if (opts.relative || opts.speed)
    return Usage(ctx,
                 "--velocity takes signed percentages in --pan/--tilt/--zoom, not "
                 "--relative or --speed");
  for (int i = 0; i < 3; i++)
    if (std::fabs(axes[i].value) > 100)
      return Usage(ctx, "--%s must be a velocity from -100 to 100 percent, not '%s'", axes[i].name,
                   *axes[i].text);
  double duration_s = 0;
  if (opts.duration && !ParseSeconds(ctx, "--duration", opts.duration, &duration_s, &rc)) return rc;
  if (!Start(ctx, true, &rc)) return rc;
  guint duration_ms = static_cast<guint>(std::ceil(duration_s * 1000));
  Loop loop(ctx);
  bool timed_out = false;
  // With a duration the library sends the stop itself and completes after it; the deadline
  // leaves the duration its time.
  g_autoptr(GAsyncResult) result = loop.Run(
      [&](GCancellable *c, GAsyncReadyCallback cb, gpointer ud) {
        velmora_camera_move_continuous_async(ctx.camera, axes[0].value / 100.0,
                                             axes[1].value / 100.0, axes[2].value / 100.0,
                                             duration_ms, c, cb, ud);
      },
      duration_s + ctx.timeout_s, false, &timed_out);
  g_autoptr(GError) error = nullptr;
  if (!velmora_camera_move_continuous_finish(ctx.camera, result, &error))
    return FailRun(ctx, loop, "continuous move failed", timed_out, error);
  if (opts.wait) {
    rc = WaitStopped(ctx, loop);
    if (rc == kExitOk) PrintStopped(ctx);
    return rc;
  }
  if (duration_ms > 0) {
    PrintStopped(ctx);
    return kExitOk;
  }
  // The Coordinator stops the continuous motion of a client that leaves the bus, so an
  // unbounded move lasts as long as the tool: it holds until the head stops at a limit, or
  // a signal stops it.
  if (!ctx.json) {
    printf(
        "channel %d: moving continuously (pan %g%%, tilt %g%%, zoom %g%%) until "
        "velmoractl ends; Ctrl-C stops it\n",
        ctx.channel, axes[0].value, axes[1].value, axes[2].value);
    fflush(stdout);
  }
  bool hold_timed_out = false;
  g_autoptr(GAsyncResult) held =
      loop.Run([&](GCancellable *c, GAsyncReadyCallback cb,
                   gpointer ud) { velmora_camera_wait_stopped_async(ctx.camera, c, cb, ud); },
               0, false, &hold_timed_out);
  g_autoptr(GError) hold_error = nullptr;
  if (!velmora_camera_wait_stopped_finish(ctx.camera, held, &hold_error)) {
    if (loop.interrupted()) return Interrupted(ctx);
    return Fail(ctx, "waiting failed", hold_error);
  }
  PrintStopped(ctx);
  return kExitOk;
}

}  // namespace

int CmdMove(Context &ctx) {
  int rc = 0;
  if (opts.raw) return MoveRaw(ctx);
  if (!ExpectArgs(ctx, 0, 0, "", &rc)) return rc;
  Axis axes[3] = {{"pan", VELMORA_AXES_PAN, &opts.pan},
                  {"tilt", VELMORA_AXES_TILT, &opts.tilt},
                  {"zoom", VELMORA_AXES_ZOOM, &opts.zoom}};
  if (!opts.pan && !opts.tilt && !opts.zoom)
    return Usage(ctx, "give at least one of --pan, --tilt, --zoom (or --raw)");
  int given = VELMORA_AXES_NONE;
  for (Axis &a : axes) {
    if (*a.text == nullptr) continue;
    if (!ParseDouble(*a.text, &a.value))
      return Usage(ctx, "--%s must be a number, not '%s'", a.name, *a.text);
    given |= a.bit;
  }
  if (opts.velocity) return MoveContinuous(ctx, axes);
  if (opts.duration) return Usage(ctx, "--duration goes with --velocity");
  gint speed = 0;
  if (!ParseSpeed(ctx, &speed, &rc) || !Start(ctx, true, &rc)) return rc;
  auto mask = static_cast<VelmoraAxes>(given);
  double pan = axes[0].value, tilt = axes[1].value, zoom = axes[2].value;
  // Where the head will go, to warn about a target beyond the limits.
  Position now = ReadPosition(ctx);
  if (!opts.relative)
    WarnIfClamped(ctx, mask, pan, tilt, zoom);
  else if (now.known)
    WarnIfClamped(ctx, mask, now.pan + pan, now.tilt + tilt, now.zoom + zoom);
  return RunMotion(ctx, "move failed", "move accepted", [&](GError **error) {
    if (opts.relative)
      return velmora_camera_move_by_sync(ctx.camera, mask, pan, tilt, zoom, speed, ctx.timeout_ms(),
                                         nullptr, error) != FALSE;
    return velmora_camera_move_to_sync(ctx.camera, mask, pan, tilt, zoom, speed, ctx.timeout_ms(),
                                       nullptr, error) != FALSE;
  });
}

int CmdStop(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, true, &rc)) return rc;
  return RunMotion(ctx, "stop failed", "stopping", [&](GError **error) {
    return velmora_camera_stop_sync(ctx.camera, ctx.timeout_ms(), nullptr, error) != FALSE;
  });
}

int CmdHome(Context &ctx) {
  int rc = 0;
  gint speed = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !ParseSpeed(ctx, &speed, &rc) || !Start(ctx, true, &rc))
    return rc;
  return RunMotion(ctx, "going home failed", "going home", [&](GError **error) {
    return velmora_camera_go_home_sync(ctx.camera, speed, ctx.timeout_ms(), nullptr, error) !=
           FALSE;
  });
}

int CmdGoto(Context &ctx) {
  int rc = 0;
  gint speed = 0;
  if (!ExpectArgs(ctx, 1, 1, "preset number or name", &rc) || !ParseSpeed(ctx, &speed, &rc))
    return rc;
  PresetRef p = ResolvePreset(Arg(0));
  if (!Start(ctx, true, &rc) || !CheckPreset(ctx, p, &rc)) return rc;
  std::string what = "going to " + p.label + " failed";
  std::string done = "going to " + p.label;
  return RunMotion(ctx, what.c_str(), done.c_str(), [&](GError **error) {
    return velmora_camera_goto_preset_sync(ctx.camera, p.number, p.name, speed, ctx.timeout_ms(),
                                           nullptr, error) != FALSE;
  });
}

// tour PRESET... : the typed library's tour: to each preset in turn, waiting there --dwell
// seconds; --loop starts over until a signal. Each arrival prints a line (with --json one
// object per line).
namespace {

struct TourPrint {
  const Context *ctx;
  const std::vector<PresetRef> *stops;
};

void OnTourArrived(VelmoraTour *, guint index, gint, const gchar *, gpointer data) {
  auto *print = static_cast<TourPrint *>(data);
  PrintStopped(*print->ctx, &(*print->stops)[index]);
}

}  // namespace

int CmdTour(Context &ctx) {
  int rc = 0;
  gint speed = 0;
  double dwell_s = 0;
  if (!ExpectArgs(ctx, 1, G_MAXUINT, "presets (numbers or names)", &rc) ||
      !ParseSpeed(ctx, &speed, &rc))
    return rc;
  if (opts.dwell != nullptr &&
      (!ParseDouble(opts.dwell, &dwell_s) || dwell_s < 0 || dwell_s > 86400))
    return Usage(ctx, "--dwell must be a number of seconds from 0 to 86400, not '%s'", opts.dwell);
  std::vector<PresetRef> stops;
  for (guint i = 0; i < ArgCount(); i++) stops.push_back(ResolvePreset(Arg(i)));
  if (!Start(ctx, true, &rc)) return rc;
  for (const PresetRef &p : stops)
    if (!CheckPreset(ctx, p, &rc)) return rc;

  g_autoptr(VelmoraTour) tour = velmora_tour_new();
  for (const PresetRef &p : stops) velmora_tour_add_preset(tour, p.number, p.name);
  // Each leg (goto and arrival) has the tool's --timeout.
  g_object_set(tour, "dwell-ms", static_cast<guint>(std::ceil(dwell_s * 1000)), "speed", speed,
               "loop", opts.loop ? TRUE : FALSE, "leg-timeout-ms", ctx.timeout_ms(), nullptr);
  TourPrint print{&ctx, &stops};
  g_signal_connect(tour, "arrived", G_CALLBACK(OnTourArrived), &print);
  Loop loop(ctx);
  bool timed_out = false;
  g_autoptr(GAsyncResult) result =
      loop.Run([&](GCancellable *c, GAsyncReadyCallback cb,
                   gpointer ud) { velmora_tour_run_async(tour, ctx.camera, c, cb, ud); },
               0, false, &timed_out);
  g_autoptr(GError) error = nullptr;
  if (velmora_tour_run_finish(tour, result, &error)) return kExitOk;
  if (loop.interrupted()) return Interrupted(ctx);
  if (g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_TIMED_OUT))
    return TimedOut(ctx);
  return Fail(ctx, "the tour failed", error);
}

}  // namespace vctl
