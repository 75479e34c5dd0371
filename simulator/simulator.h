/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Shared state of the Coordinator simulator: options, per-channel state and the parts that
// make up the daemon. Everything here is used from the main loop's thread only, except where
// a member says otherwise (the socket threads reach only the fault registry, the call record,
// the position snapshots and the immutable options).
#ifndef VELMORA_SIM_SIMULATOR_H
#define VELMORA_SIM_SIMULATOR_H

#include <gio/gio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "head_model.h"
#include "velmora_common/wire.h"

namespace velmora_sim {

// D-Bus error names of the simulator.
#define SIM_ERROR_UNKNOWN_PRESET "org.velmora.Simulator.Error.UnknownPreset"
#define SIM_ERROR_PRESET_EXISTS "org.velmora.Simulator.Error.PresetExists"
#define SIM_ERROR_PRESET_NOT_SET "org.velmora.Simulator.Error.PresetNotSet"
#define SIM_ERROR_NO_FREE_PRESET "org.velmora.Simulator.Error.NoFreePreset"
#define SIM_ERROR_INVALID_ARGUMENT "org.velmora.Simulator.Error.InvalidArgument"
#define SIM_ERROR_UNKNOWN_USER_GROUP "org.velmora.Simulator.Error.UnknownUserGroup"
#define SIM_ERROR_NO_FREE_USER_GROUP "org.velmora.Simulator.Error.NoFreeUserGroup"
#define SIM_ERROR_UNKNOWN_CHANNEL "org.velmora.Simulator.Error.UnknownChannel"
#define SIM_ERROR_SOCKET_UNAVAILABLE "org.velmora.Simulator.Error.SocketUnavailable"
#define SIM_ERROR_INJECTED "org.velmora.Simulator.Error.Injected"

// Longest preset or user group name accepted, in bytes.
constexpr gsize kMaxNameLength = 256;
// Most user groups held at once.
constexpr int kMaxUserGroups = 1024;
// Most channels: each has two status cache groups, and the cache holds 128.
constexpr int kMaxChannels = 64;
// Motion timer period (50 Hz).
constexpr guint kTickMs = 20;

struct SimOptions {
  int channels = 1;
  int max_presets = 32;
  AxisLimits pan{-180.0, 180.0, 90.0};
  AxisLimits tilt{-90.0, 90.0, 90.0};
  AxisLimits zoom{1.0, 20.0, 10.0};
  HeadPosition home{0.0, 0.0, 1.0};
  int move_capabilities = 63;
  int extra_capabilities = 31;
  std::string socket_dir;        // empty: a folder made for this run
  std::string status_cache_dir;  // empty: STATUS_CACHE_DIR_ENV or the default
  bool no_status_cache = false;
  bool verbose = false;
  // Simulated seconds per real second; 0: real time. When set, every motion tick advances
  // the heads by exactly kTickMs times this, whatever the real time between ticks, so a
  // run's positions depend on the tick count alone.
  double time_scale = 0.0;
  // Serve the control interface (org.velmora.Simulator.Control); off unless asked for, so
  // that an installed simulator lets no one inject faults.
  bool test_control = false;
};

struct Preset {
  std::string name;
  bool has_position = false;
  HeadPosition position;
};

// The continuous motion (mode 2) that one command started on one axis: whose it is and how
// long it may run. A later command on the axis replaces or clears it.
struct ContinuousMotion {
  bool active = false;
  std::string sender;      // unique bus name of the command's sender; empty: not on the bus
  gint64 deadline_us = 0;  // on Simulator::clock_us; 0: no bound
};

struct Channel {
  int number = 0;
  HeadModel head;
  ContinuousMotion continuous[3];  // pan, tilt, zoom
  std::map<int, Preset> presets;   // by number, 1..max_presets
  bool in_motion = false;          // "moving" sent, "stopped" still due
  int move_capabilities = 0;
  int extra_capabilities = 0;
};

struct UserGroup {
  std::string name;
  bool flag = false;
  int value1 = 0, value2 = 0, value3 = 0;
};

class Faults;
class StatusPublisher;
class SocketSide;
class BusObjects;
class SenderWatch;

struct Simulator {
  Simulator();
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // The channel numbered n (1-based), or nullptr.
  Channel *channel(int n);

  SimOptions options;
  std::vector<std::unique_ptr<Channel>> channels;
  std::map<int, UserGroup> user_groups;  // by index
  GDBusConnection *connection = nullptr;
  GMainLoop *loop = nullptr;
  int exit_code = 0;
  guint motion_timer = 0;
  gint64 last_tick_us = 0;
  // Simulated time in microseconds: advanced by every motion tick by the time that tick
  // steps the heads (scaled by --time-scale), so that bounds run on the same clock as motion.
  gint64 clock_us = 0;

  std::unique_ptr<Faults> faults;
  std::unique_ptr<StatusPublisher> status;
  std::unique_ptr<SocketSide> sockets;
  std::unique_ptr<BusObjects> bus;
  std::unique_ptr<SenderWatch> senders;
};

// Leaves the main loop with an exit code (the first non-zero code wins).
void sim_quit(Simulator *sim, int exit_code);

}  // namespace velmora_sim

#endif
