// SPDX-License-Identifier: LGPL-2.1-or-later
// velmora-coordinator-sim: a stand-in for the PTZ Coordinator on the D-Bus system bus, for
// tests and for developing applications without a camera. See docs/simulator.md.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bus_objects.h"
#include "coordinator.h"
#include "faults.h"
#include "sender_watch.h"
#include "simulator.h"
#include "socket_side.h"
#include "status_publisher.h"
#include "velmora-version.h"
#include "velmora_common/ptz_settings.h"

namespace velmora_sim {

// Builds the simulator from its command line and framework configuration, runs its main loop and
// takes it apart again. run() parses the options, merges them with the configuration into
// Simulator::options, checks the result and then creates the parts, which reach each other through
// the one Simulator object. Objects are registered on the bus before the names are requested, and
// the status cache, sockets and channels come up from the callback given to OwnNames. Later
// failures and signals end the process through sim_quit(), so that run() returns normally and
// ~Simulator() releases everything in its fixed order.
Simulator::Simulator() = default;

Simulator::~Simulator() {
  // Bus objects first (they answer delayed calls), then the sockets, whose threads may still
  // record calls, then the rest.
  bus.reset();
  // Needs the connection still open, because the destructor of SenderWatch unsubscribes each
  // signal through it.
  senders.reset();
  sockets.reset();
  coordinator_shutdown(this);
  status.reset();
  // Goes after the sockets, whose threads record calls and take faults here until they have ended.
  faults.reset();
  if (connection != nullptr) g_object_unref(connection);
  if (loop != nullptr) g_main_loop_unref(loop);
}

// Numbers start at 1 and the vector at 0: with four channels, 4 gives channels[3], while 0 and 5
// give nullptr. Callers must test the result, since numbers can come straight from clients.
Channel *Simulator::channel(int n) {
  if (n < 1 || n > static_cast<int>(channels.size())) return nullptr;
  return channels[n - 1].get();
}

// A later 0 does not clear an earlier failure: code 1 followed by SIGTERM still exits with 1. The
// loop is null until run() has created it, hence the test.
void sim_quit(Simulator *sim, int exit_code) {
  if (sim->exit_code == 0) sim->exit_code = exit_code;
  if (sim->loop != nullptr) g_main_loop_quit(sim->loop);
}

namespace {

// Targets of the option parser. The strings and string arrays are allocated by GLib and owned
// here, so every return from run() frees them.
struct CommandLine {
  // -1 stands for "not given" here and in max_presets, which lets run() tell a missing option from
  // an explicit 0.
  gint channels = -1;
  gint max_presets = -1;
  gchar *config = nullptr;
  gchar *socket_dir = nullptr;
  gchar *status_cache_dir = nullptr;
  gboolean no_status_cache = FALSE;
  gdouble pan_min = -180, pan_max = 180, tilt_min = -90, tilt_max = 90, zoom_min = 1, zoom_max = 20;
  gdouble pan_speed = 90, tilt_speed = 90, zoom_speed = 10;
  gdouble home_pan = 0, home_tilt = 0, home_zoom = 1;
  gint move_capabilities = 63, extra_capabilities = 31;
  gchar **fail = nullptr;
  gchar **delay = nullptr;
  gboolean version = FALSE;
  gboolean verbose = FALSE;
  gboolean test_control = FALSE;
  gdouble time_scale = 0;

  ~CommandLine() {
    g_free(config);
    g_free(socket_dir);
    g_free(status_cache_dir);
    g_strfreev(fail);
    g_strfreev(delay);
  }
};

// Called by the main loop, not in signal context, so it may use GLib freely. The source stays
// installed so that run() can still remove it by its id afterwards.
gboolean on_quit_signal(gpointer data) {
  sim_quit(static_cast<Simulator *>(data), 0);
  return G_SOURCE_CONTINUE;
}

// The finite tests are needed besides the comparisons, since every comparison with NaN is false
// and would let it pass. Equal limits are accepted and give an axis that cannot move; the home
// position is tested only for being finite.
bool check_axis(const char *name, const AxisLimits &axis, double home, GError **error) {
  if (!std::isfinite(axis.min) || !std::isfinite(axis.max) || !std::isfinite(axis.speed) ||
      !std::isfinite(home) || axis.min > axis.max || axis.speed <= 0) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "%s: limits, speed and home must be finite numbers, the minimum must not "
                "exceed the maximum and the speed must be positive",
                name);
    return false;
  }
  return true;
}

// Returns 2 for bad options or settings, 1 when the bus cannot be reached or the objects cannot be
// registered, and otherwise the code left by sim_quit().
int run(int argc, char **argv) {
  CommandLine cl;
  // Each entry holds a pointer into cl, which the parser fills in, so the defaults set in
  // CommandLine stand for options that are not given.
  const GOptionEntry entries[] = {
      {"channels", 'c', 0, G_OPTION_ARG_INT, &cl.channels,
       "Number of video channels (default: \"Channels\" of section PTZProperties in the "
       "framework configuration, at least 1)",
       "N"},
      {"max-presets", 'p', 0, G_OPTION_ARG_INT, &cl.max_presets,
       "Presets per channel, numbered 1..N (default: \"MaxPresets\" of the configuration, "
       "else 0, as in the client library)",
       "N"},
      {"config", 0, 0, G_OPTION_ARG_FILENAME, &cl.config,
       "Framework configuration file (default: $VELMORA_FRAMEWORK_CONF, else "
       "/usr/share/ptz/framework.conf)",
       "FILE"},
      {"socket-dir", 's', 0, G_OPTION_ARG_FILENAME, &cl.socket_dir,
       "Folder of the command sockets ch<N>.sock (default: a new folder "
       "velmora-sim-<pid>-XXXXXX in $XDG_RUNTIME_DIR or /tmp, removed on exit)",
       "DIR"},
      {"status-cache-dir", 0, 0, G_OPTION_ARG_FILENAME, &cl.status_cache_dir,
       "Status cache folder (default: $VELMORA_STATUS_CACHE_DIR, else "
       "/run/velmora/statuscache)",
       "DIR"},
      {"no-status-cache", 0, 0, G_OPTION_ARG_NONE, &cl.no_status_cache,
       "Do not write the status cache", nullptr},
      {"pan-min", 0, 0, G_OPTION_ARG_DOUBLE, &cl.pan_min, "Lowest pan in degrees (-180)", "DEG"},
      {"pan-max", 0, 0, G_OPTION_ARG_DOUBLE, &cl.pan_max, "Highest pan in degrees (180)", "DEG"},
      {"tilt-min", 0, 0, G_OPTION_ARG_DOUBLE, &cl.tilt_min, "Lowest tilt in degrees (-90)", "DEG"},
      {"tilt-max", 0, 0, G_OPTION_ARG_DOUBLE, &cl.tilt_max, "Highest tilt in degrees (90)", "DEG"},
      {"zoom-min", 0, 0, G_OPTION_ARG_DOUBLE, &cl.zoom_min, "Lowest magnification (1)", "X"},
      {"zoom-max", 0, 0, G_OPTION_ARG_DOUBLE, &cl.zoom_max, "Highest magnification (20)", "X"},
      {"pan-speed", 0, 0, G_OPTION_ARG_DOUBLE, &cl.pan_speed,
       "Pan speed at 100 % in degrees per second (90)", "DEG/S"},
      {"tilt-speed", 0, 0, G_OPTION_ARG_DOUBLE, &cl.tilt_speed,
       "Tilt speed at 100 % in degrees per second (90)", "DEG/S"},
      {"zoom-speed", 0, 0, G_OPTION_ARG_DOUBLE, &cl.zoom_speed,
       "Zoom speed at 100 % in magnification per second (10)", "X/S"},
      {"home-pan", 0, 0, G_OPTION_ARG_DOUBLE, &cl.home_pan, "Home pan in degrees (0)", "DEG"},
      {"home-tilt", 0, 0, G_OPTION_ARG_DOUBLE, &cl.home_tilt, "Home tilt in degrees (0)", "DEG"},
      {"home-zoom", 0, 0, G_OPTION_ARG_DOUBLE, &cl.home_zoom, "Home magnification (1)", "X"},
      {"move-capabilities", 0, 0, G_OPTION_ARG_INT, &cl.move_capabilities,
       "Value of the property DriverMoveCapabilities (63)", "N"},
      {"extra-capabilities", 0, 0, G_OPTION_ARG_INT, &cl.extra_capabilities,
       "Value of the property DriverExtraCapabilities (31)", "N"},
      {"fail", 0, 0, G_OPTION_ARG_STRING_ARRAY, &cl.fail,
       "Fail the next COUNT calls of METHOD with a D-Bus error (repeatable; as FailNext)",
       "METHOD:COUNT[:ERROR_NAME[:MESSAGE]]"},
      {"delay", 0, 0, G_OPTION_ARG_STRING_ARRAY, &cl.delay,
       "Delay every reply to METHOD by MS milliseconds (repeatable; as SetDelay)", "METHOD:MS"},
      {"time-scale", 0, 0, G_OPTION_ARG_DOUBLE, &cl.time_scale,
       "Run the motion model F times faster than real time, in fixed steps per tick "
       "(default: real time)",
       "F"},
      {"test-control", 0, 0, G_OPTION_ARG_NONE, &cl.test_control,
       "Serve the control interface org.velmora.Simulator.Control at /org/velmora/Simulator "
       "(fault injection, call record, reset; for tests only)",
       nullptr},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &cl.verbose, "Log every call on standard error",
       nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &cl.version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- simulated PTZ Coordinator");
  g_option_context_set_summary(
      context,
      "Serves com.tavoro.PTZ.Coordinator, ...Coordinator.UserGroups and ...Coordinator.Socket\n"
      "on the D-Bus system bus (DBUS_SYSTEM_BUS_ADDRESS chooses the bus), with a virtual\n"
      "pan/tilt/zoom head per channel, presets, user groups, one command socket per channel,\n"
      "and the status cache; with --test-control also the control interface\n"
      "org.velmora.Simulator.Control at /org/velmora/Simulator for fault injection. Runs in\n"
      "the foreground until SIGTERM or SIGINT.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("velmora-coordinator-sim: %s (try --help)\n", error->message);
    return 2;
  }
  // Answered before the configuration is read or the bus is touched, so it works on a machine that
  // has neither.
  if (cl.version) {
    g_print("velmora-coordinator-sim %s\n", VELMORA_VERSION_STRING);
    return 0;
  }
  // The parser removes the options it has handled from argv, leaving the program name, so a count
  // above 1 means a stray argument.
  if (argc > 1) {
    g_printerr("velmora-coordinator-sim: unexpected argument \"%s\" (try --help)\n", argv[1]);
    return 2;
  }

  // Declared after cl, so it is destroyed before it on every return below.
  Simulator sim;
  SimOptions &o = sim.options;
  // An unreadable file is only worth a warning: the simulator then starts with one channel and no
  // presets unless options say otherwise.
  const gchar *config = cl.config != nullptr ? cl.config : ptz_settings_framework_config_path();
  const gchar *files[] = {config, nullptr};
  g_autoptr(GError) config_error = nullptr;
  if (!ptz_settings_load_config(files, &config_error))
    g_printerr("velmora-coordinator-sim: warning: cannot read %s (%s); using defaults\n", config,
               config_error != nullptr ? config_error->message : "unreadable");
  // Shared by both lookups and read only after a lookup has succeeded, so a value from the first
  // never leaks into the second.
  gint value = 0;
  if (ptz_settings_get_custom_int(VELMORA_CONF_GROUP_PTZ, VELMORA_CONF_KEY_CHANNELS, &value))
    o.channels = value;
  // Without the key, the library's default (no presets), so that both agree on the numbers.
  o.max_presets =
      ptz_settings_get_custom_int(VELMORA_CONF_GROUP_PTZ, VELMORA_CONF_KEY_MAX_PRESETS, &value)
          ? value
          : 0;
  // Both numbers have been copied by now, and nothing below reads the settings again.
  ptz_settings_unload();
  // Options win over the configuration. With Channels=4 in the file, --channels 2 gives 2, and
  // --max-presets 0 turns presets off even if the file sets 16. Negative arguments count as not
  // given.
  if (cl.channels >= 0) o.channels = cl.channels;
  if (cl.max_presets >= 0) o.max_presets = cl.max_presets;
  // Also catches zero or negative numbers from the configuration, and raises an explicit
  // --channels 0 to one channel.
  if (o.channels < 1) o.channels = 1;
  if (o.max_presets < 0) o.max_presets = 0;
  o.pan = AxisLimits{cl.pan_min, cl.pan_max, cl.pan_speed};
  o.tilt = AxisLimits{cl.tilt_min, cl.tilt_max, cl.tilt_speed};
  o.zoom = AxisLimits{cl.zoom_min, cl.zoom_max, cl.zoom_speed};
  o.home = HeadPosition{cl.home_pan, cl.home_tilt, cl.home_zoom};
  o.move_capabilities = cl.move_capabilities;
  o.extra_capabilities = cl.extra_capabilities;
  if (cl.socket_dir != nullptr) o.socket_dir = cl.socket_dir;
  if (cl.status_cache_dir != nullptr) o.status_cache_dir = cl.status_cache_dir;
  o.no_status_cache = cl.no_status_cache;
  o.verbose = cl.verbose;
  o.test_control = cl.test_control;
  // 0 keeps real time. Any other factor multiplies the fixed tick: with kTickMs at 20, a factor of
  // 5 moves the heads by 100 simulated milliseconds per tick.
  if (!std::isfinite(cl.time_scale) || cl.time_scale < 0 || cl.time_scale > 1000) {
    g_printerr("velmora-coordinator-sim: --time-scale must be a number from 0 to 1000\n");
    return 2;
  }
  o.time_scale = cl.time_scale;
  // Tested on the merged number, so the limit holds for the configuration too. Too many channels
  // are refused, not cut down, unlike too few.
  if (o.channels > kMaxChannels) {
    g_printerr("velmora-coordinator-sim: %d channels is too many (at most %d)\n", o.channels,
               kMaxChannels);
    return 2;
  }
  // The chain stops at the first bad axis, so error is set at most once; GLib does not allow
  // setting a GError over another.
  if (!check_axis("pan", o.pan, o.home.pan, &error) ||
      !check_axis("tilt", o.tilt, o.home.tilt, &error) ||
      !check_axis("zoom", o.zoom, o.home.zoom, &error)) {
    g_printerr("velmora-coordinator-sim: %s\n", error->message);
    return 2;
  }

  // Created first because the --fail and --delay options are stored in it, which puts the faults
  // in place before any client can call.
  sim.faults = std::make_unique<Faults>();
  for (gchar **option_text = cl.fail; option_text != nullptr && *option_text != nullptr;
       option_text++)
    if (!sim.faults->ParseFailOption(*option_text, &error)) {
      g_printerr("velmora-coordinator-sim: %s\n", error->message);
      return 2;
    }
  for (gchar **option_text = cl.delay; option_text != nullptr && *option_text != nullptr;
       option_text++)
    if (!sim.faults->ParseDelayOption(*option_text, &error)) {
      g_printerr("velmora-coordinator-sim: %s\n", error->message);
      return 2;
    }

  sim.loop = g_main_loop_new(nullptr, FALSE);
  // The options have their final values from here on; the socket threads rely on them not
  // changing.
  sim.status = std::make_unique<StatusPublisher>(o);
  sim.sockets = std::make_unique<SocketSide>(&sim);
  sim.bus = std::make_unique<BusObjects>(&sim);
  // The reference returned belongs to sim and is dropped in its destructor. error is still null
  // here, as every failure above has returned.
  sim.connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (sim.connection == nullptr) {
    g_printerr("velmora-coordinator-sim: cannot connect to the system bus: %s\n", error->message);
    return 1;
  }
  // Leave through the main loop, not exit(), when the bus goes away.
  g_dbus_connection_set_exit_on_close(sim.connection, FALSE);
  sim.senders = std::make_unique<SenderWatch>(&sim);
  // Registered before the names are requested, so a client that sees the Coordinator name appear
  // finds its objects already there.
  if (!sim.bus->Register(&error)) {
    g_printerr("velmora-coordinator-sim: cannot register the bus objects: %s\n", error->message);
    return 1;
  }
  // Both ids are kept because the sources hold a pointer to sim and must be removed before it
  // goes.
  guint sigterm = g_unix_signal_add(SIGTERM, on_quit_signal, &sim);
  guint sigint = g_unix_signal_add(SIGINT, on_quit_signal, &sim);
  // The status cache and the sockets are set up only once the Coordinator name is ours, so
  // that a second simulator started by mistake replaces neither.
  sim.bus->OwnNames([&sim] {
    sim.status->Open();
    // A separate error, since this callback may run from the main loop and captures nothing but
    // sim.
    g_autoptr(GError) start_error = nullptr;
    if (!sim.sockets->Start(&start_error)) {
      g_printerr("velmora-coordinator-sim: cannot open the command sockets: %s\n",
                 start_error->message);
      // Only the outcome goes back to the caller; the message is printed above because the error
      // is freed when the callback ends.
      return false;
    }
    // After the sockets, so that their position snapshots start at home.
    coordinator_init(&sim);
    return true;
  });
  g_main_loop_run(sim.loop);
  // GLib's default context outlives this function, so a source left in it would keep a dangling
  // pointer to sim.
  g_source_remove(sigterm);
  g_source_remove(sigint);
  if (sim.exit_code == 0) g_print("velmora-coordinator-sim: leaving\n");
  return sim.exit_code;
}

}  // namespace

}  // namespace velmora_sim

// All objects live in run(), so their destructors have finished before the process starts to exit.
int main(int argc, char **argv) { return velmora_sim::run(argc, argv); }
