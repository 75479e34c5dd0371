// SPDX-License-Identifier: LGPL-2.1-or-later
// velmoractl: watch, the motion events of a channel as they arrive. The events are printed
// as the Coordinator sends them, malformed ones included, so this verb subscribes through
// the C library (which the typed client has initialised) rather than the camera's signals.
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <velmora.h>

#include "velmora_common/wire.h"
#include "velmoractl.h"

namespace vctl {
namespace {

// ---- Motion events ----

struct MotionEvent {
  bool valid = false;  // the parameters had the Coordinator's shape "(isddd)"
  gint channel = 0;
  std::string state;
  double pan = 0, tilt = 0, zoom = 0;
};

MotionEvent DecodeEvent(GVariant *parameters) {
  MotionEvent e;
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(isddd)")))
    return e;
  const gchar *state = nullptr;
  g_variant_get(parameters, "(i&sddd)", &e.channel, &state, &e.pan, &e.tilt, &e.zoom);
  e.state = state;
  e.valid = true;
  return e;
}

// g_dbus_connection_signal_subscribe sends its match rule without waiting. A round trip to
// the bus on the same (shared) connection afterwards guarantees the rule is in force, so a
// caller told "watching" cannot miss an event that follows.
void SyncWithBus() {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

// Ends a subscription when it goes out of scope.
struct Subscription {
  guint id = 0;
  ~Subscription() {
    if (id != 0) velmora_unsubscribe_event(id, nullptr);
  }
};

// -- watch --

struct WatchState {
  GMainLoop *loop = nullptr;
  bool json = false;
  gint64 wanted = 0;  // stop after this many events; 0: no limit
  gint64 seen = 0;
  guint timer = 0;  // the --timeout source while it is pending
  bool timed_out = false;
};

void OnWatchEvent(GVariant *parameters, gpointer user_data) {
  auto *w = static_cast<WatchState *>(user_data);
  MotionEvent e = DecodeEvent(parameters);
  if (w->json) {
    JsonWriter j;
    j.BeginObject();
    if (e.valid) {
      j.MemberInt("channel", e.channel);
      j.Member("state", e.state.c_str());
      j.MemberDouble("pan", e.pan, 9);
      j.MemberDouble("tilt", e.tilt, 9);
      j.MemberDouble("zoom", e.zoom, 9);
    } else {
      g_autofree gchar *printed = parameters ? g_variant_print(parameters, TRUE) : nullptr;
      j.Member("parameters", printed);
    }
    j.EndObject();
    PrintJson(j);
  } else if (e.valid) {
    printf("channel %d %-7s pan %.1f tilt %.1f zoom %.2f\n", e.channel, e.state.c_str(), e.pan,
           e.tilt, e.zoom);
  } else {
    g_autofree gchar *printed = parameters ? g_variant_print(parameters, TRUE) : nullptr;
    printf("event %s\n", printed ? printed : "(none)");
  }
  fflush(stdout);
  w->seen++;
  if (w->wanted > 0 && w->seen >= w->wanted) g_main_loop_quit(w->loop);
}

gboolean OnQuitSignal(gpointer user_data) {
  g_main_loop_quit(static_cast<GMainLoop *>(user_data));
  return G_SOURCE_CONTINUE;
}

gboolean OnWatchTimeout(gpointer user_data) {
  auto *w = static_cast<WatchState *>(user_data);
  w->timer = 0;
  w->timed_out = true;
  g_main_loop_quit(w->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int CmdWatch(Context &ctx) {
  int rc = 0;
  WatchState w;
  w.json = ctx.json;
  if (opts.count && !ParseInt(opts.count, 1, G_MAXINT64, &w.wanted))
    return Usage(ctx, "--count must be a positive integer, not '%s'", opts.count);
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, true, &rc)) return rc;

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  w.loop = loop;
  guint sigint = g_unix_signal_add(SIGINT, OnQuitSignal, loop);
  guint sigterm = g_unix_signal_add(SIGTERM, OnQuitSignal, loop);
  if (ctx.timeout_given)
    w.timer = g_timeout_add(static_cast<guint>(ctx.timeout_s * 1000), OnWatchTimeout, &w);

  int result = kExitOk;
  {
    Subscription sub;
    g_autoptr(GError) error = nullptr;
    sub.id = velmora_subscribe_event_ptz_moving(ctx.channel, OnWatchEvent, &w, &error);
    if (sub.id == 0) {
      result = FailAbi(ctx, "cannot subscribe to motion events", error,
                       "the subscription was refused", true);
    } else {
      SyncWithBus();
      // A subscription needs no Coordinator, but without one no event will come.
      if (CoordinatorAbsent())
        Warn(ctx,
             "the Coordinator is not running (no owner of the bus name %s on the system bus "
             "at %s): events come once it starts",
             VELMORA_BUS_COORDINATOR_NAME, SystemBusAddress());
      g_printerr("velmoractl: watching channel %d (Ctrl-C to stop)\n", ctx.channel);
      g_main_loop_run(loop);
      g_autoptr(GError) unsub_error = nullptr;
      guint id = sub.id;
      sub.id = 0;
      if (!velmora_unsubscribe_event(id, &unsub_error))
        result = FailAbi(ctx, "cannot end the subscription", unsub_error,
                         "the subscription was already gone", true);
      else if (w.timed_out && w.wanted > 0 && w.seen < w.wanted) {
        // The time ran out before --count events came.
        g_printerr("velmoractl %s: %" G_GINT64_FORMAT " of %" G_GINT64_FORMAT
                   " events within %g s\n",
                   ctx.command, w.seen, w.wanted, ctx.timeout_s);
        result = kExitFailure;
      }
    }
  }
  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (w.timer != 0) g_source_remove(w.timer);
  return result;
}

}  // namespace vctl
