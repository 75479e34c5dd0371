/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The Coordinator's heads behind the bus objects: the channels, motion commands, the motion
// timer and the "PtzAction" signal. Main loop thread only.
#ifndef VELMORA_SIM_COORDINATOR_H
#define VELMORA_SIM_COORDINATOR_H

#include <gio/gio.h>

#include <string>

#include "simulator.h"

namespace velmora_sim {

// Builds the channels from the options, places every head at home and publishes the limits
// and positions.
void coordinator_init(Simulator *sim);
// Back to the start-up state: heads at home and still (no signal), no presets, no user
// groups, capabilities from the options.
void coordinator_reset(Simulator *sim);
// Stops the motion timer (shutdown).
void coordinator_shutdown(Simulator *sim);

// Starts a motion of channel toward target (clamped) at speed_percent (0: 100 %). On a still
// head this emits "moving"; the tick that finds the head at its target emits "stopped".
void coordinator_move(Simulator *sim, Channel *channel, const HeadPosition &target,
                      int speed_percent);
// What a "MovePTZ" mode asks of one axis.
enum class AxisMode {
  kAbsolute = VELMORA_MOVE_MODE_ABSOLUTE,
  kRelative = VELMORA_MOVE_MODE_RELATIVE,
  kContinuous = VELMORA_MOVE_MODE_CONTINUOUS,
  kStop = VELMORA_MOVE_MODE_STOP,
  kKeep = VELMORA_MOVE_MODE_KEEP,
};

// Who sent a "MovePTZ" command and how long its continuous axes may run.
struct MoveOrigin {
  const char *sender = nullptr;  // unique bus name; nullptr: none to watch
  guint bound_ms = 0;            // 0: no bound
};

// Applies one "MovePTZ" command axis by axis (values and modes already checked). An axis
// in kKeep is left alone. On a still head a command that only stops or keeps axes sends no
// signal; any other emits "moving", and the tick that finds the head still "stopped". The
// axes the command puts in continuous motion stop when origin's bound runs out on the
// simulated clock, or when origin's sender leaves the bus, unless a later command on the
// axis took over first.
void coordinator_move_axes(Simulator *sim, Channel *channel, const AxisMode modes[3],
                           const double values[3], int speed_percent, const MoveOrigin &origin);
// Stops, as mode 3 would, every axis still in a continuous motion that sender started.
void coordinator_stop_sender(Simulator *sim, const std::string &sender);
// Emits "PtzAction" (video channel, action, pan, tilt, zoom) from the channel's object.
void coordinator_emit_action(Simulator *sim, Channel *channel, const char *action);

}  // namespace velmora_sim

#endif
