// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator_process.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include "velmora_common/wire.h"

namespace {

// Runs the simulator as a child process and uses ownership of bus names to tell when it is up or
// gone. Start spawns it and polls the bus until the socket name has an owner; Stop and Kill both
// go through Signal, which reaps the child, clears pid_ and waits for the coordinator name to
// disappear. The polling uses the process's shared system-bus connection, so the bus address must
// be set beforehand.
bool NameHasOwner(GDBusConnection *bus, const char *name) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  gboolean has = FALSE;
  if (reply != nullptr) g_variant_get(reply, "(b)", &has);
  return has;
}

bool WaitForOwnerState(const char *name, bool wanted, int timeout_ms) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) return false;
  // The monotonic clock counts microseconds; widening before the multiplication avoids int
  // overflow for timeouts above 2147483 ms.
  gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (g_get_monotonic_time() < deadline) {
    if (NameHasOwner(bus, name) == wanted) return true;
    g_usleep(5000);
  }
  return false;
}

}  // namespace

bool WaitForBusName(const char *name, int timeout_ms) {
  return WaitForOwnerState(name, true, timeout_ms);
}

bool WaitForBusNameGone(const char *name, int timeout_ms) {
  return WaitForOwnerState(name, false, timeout_ms);
}

std::string SimulatorProcess::BinaryPath() {
#ifdef VELMORA_SIMULATOR_PATH
  return VELMORA_SIMULATOR_PATH;
#else
  return "velmora-coordinator-sim";
#endif
}

SimulatorProcess::~SimulatorProcess() { Stop(); }

bool SimulatorProcess::Start(const std::vector<std::string> &extra_args, Control control) {
  Stop();
  std::vector<std::string> args = {BinaryPath()};
  if (control == Control::kServed) args.push_back("--test-control");
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<gchar *> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
  argv.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib would not leave the child for the waitpid calls in Signal.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                     &pid_, &error)) {
    g_printerr("cannot start simulator: %s\n", error->message);
    pid_ = 0;
    return false;
  }
  // The simulator takes its three names; the socket name is taken last.
  if (!WaitForBusName(VELMORA_BUS_SOCKET_NAME, 10000)) {
    Kill();
    return false;
  }
  return true;
}

void SimulatorProcess::Signal(int sig) {
  // With pid_ at 0, kill would signal the test's whole process group.
  if (pid_ <= 0) return;
  kill(pid_, sig);
  int status = 0;
  if (sig == SIGTERM) {
    // Give it a few seconds to leave cleanly, then insist.
    for (int i = 0; i < 300; i++) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) goto reaped;
      g_usleep(10000);
    }
    kill(pid_, SIGKILL);
  }
  waitpid(pid_, &status, 0);
reaped:
  g_spawn_close_pid(pid_);
  pid_ = 0;
  // The bus may notice the closed connection a little after the process has ended.
  WaitForBusNameGone(VELMORA_BUS_COORDINATOR_NAME, 5000);
}

void SimulatorProcess::Stop() { Signal(SIGTERM); }

void SimulatorProcess::Kill() { Signal(SIGKILL); }
