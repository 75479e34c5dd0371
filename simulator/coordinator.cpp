// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated Coordinator's heads: the channels, the motion timer and the "PtzAction"
// signal that frames each motion.
#include "coordinator.h"

#include "bus_objects.h"
#include "sender_watch.h"
#include "socket_side.h"
#include "status_publisher.h"

namespace velmora_sim {

namespace {

void position_changed(Simulator *sim, Channel *channel) {
  sim->status->WritePosition(*channel);
  sim->sockets->UpdateSnapshot(channel->number, channel->head.position(), channel->head.moving());
}

// Steps one axis by seconds, or only up to its continuous motion's deadline, where it stops.
// Returns true when the axis leaves its continuous motion in this step.
bool step_axis(Simulator *sim, Channel *channel, Axis *axis, ContinuousMotion *motion,
               double seconds, gint64 until_us) {
  if (motion->active && motion->deadline_us != 0 && motion->deadline_us <= until_us) {
    axis->Step((motion->deadline_us - sim->clock_us) / 1e6);
    axis->Stop();
    if (sim->options.verbose)
      g_printerr("velmora-coordinator-sim: channel %d: a continuous motion's bound ran out\n",
                 channel->number);
  } else {
    axis->Step(seconds);
  }
  if (!motion->active || axis->moving()) return false;
  *motion = ContinuousMotion{};  // stopped by its bound or at its limit
  return true;
}

gboolean on_motion_tick(gpointer data) {
  auto *sim = static_cast<Simulator *>(data);
  gint64 now = g_get_monotonic_time();
  double seconds = (now - sim->last_tick_us) / 1e6;
  if (seconds > 1.0) seconds = 1.0;  // the loop was stalled; do not jump
  if (sim->options.time_scale > 0) seconds = kTickMs / 1000.0 * sim->options.time_scale;
  sim->last_tick_us = now;
  gint64 until_us = sim->clock_us + static_cast<gint64>(seconds * 1e6 + 0.5);
  bool any = false;
  bool released = false;
  for (auto &channel : sim->channels) {
    if (!channel->in_motion) continue;
    Axis *axes[3] = {&channel->head.pan(), &channel->head.tilt(), &channel->head.zoom()};
    for (int i = 0; i < 3; i++)
      released |=
          step_axis(sim, channel.get(), axes[i], &channel->continuous[i], seconds, until_us);
    position_changed(sim, channel.get());
    if (channel->head.moving()) {
      any = true;
    } else {
      channel->in_motion = false;
      coordinator_emit_action(sim, channel.get(), "stopped");
    }
  }
  sim->clock_us = until_us;
  if (released) sim->senders->Sync();
  if (any) return G_SOURCE_CONTINUE;
  sim->motion_timer = 0;
  return G_SOURCE_REMOVE;
}

// Signals a start on a still head, publishes the position and runs the motion timer.
void start_motion(Simulator *sim, Channel *channel) {
  if (!channel->in_motion) {
    channel->in_motion = true;
    coordinator_emit_action(sim, channel, "moving");
  }
  position_changed(sim, channel);
  if (sim->motion_timer == 0) {
    sim->last_tick_us = g_get_monotonic_time();
    sim->motion_timer = g_timeout_add(kTickMs, on_motion_tick, sim);
  }
}

HeadPosition channel_home(Simulator *sim) { return sim->options.home; }

}  // namespace

void coordinator_init(Simulator *sim) {
  sim->channels.clear();
  for (int n = 1; n <= sim->options.channels; n++) {
    auto channel = std::make_unique<Channel>();
    channel->number = n;
    channel->head = HeadModel(sim->options.pan, sim->options.tilt, sim->options.zoom);
    sim->channels.push_back(std::move(channel));
  }
  coordinator_reset(sim);
  for (auto &channel : sim->channels) sim->status->WriteLimits(*channel);
}

void coordinator_reset(Simulator *sim) {
  coordinator_shutdown(sim);
  for (auto &channel : sim->channels) {
    channel->head.Place(channel_home(sim));
    channel->presets.clear();
    channel->in_motion = false;
    for (ContinuousMotion &motion : channel->continuous) motion = ContinuousMotion{};
    channel->move_capabilities = sim->options.move_capabilities;
    channel->extra_capabilities = sim->options.extra_capabilities;
    position_changed(sim, channel.get());
  }
  sim->user_groups.clear();
  if (sim->senders) sim->senders->Sync();
}

void coordinator_shutdown(Simulator *sim) {
  if (sim->motion_timer != 0) g_source_remove(sim->motion_timer);
  sim->motion_timer = 0;
}

void coordinator_move(Simulator *sim, Channel *channel, const HeadPosition &target,
                      int speed_percent) {
  channel->head.MoveTo(target, speed_percent == 0 ? 100 : speed_percent);
  // Every axis is retargeted: no continuous motion is left.
  for (ContinuousMotion &motion : channel->continuous) motion = ContinuousMotion{};
  start_motion(sim, channel);
  sim->senders->Sync();
}

void coordinator_move_axes(Simulator *sim, Channel *channel, const AxisMode modes[3],
                           const double values[3], int speed_percent, const MoveOrigin &origin) {
  Axis *axes[3] = {&channel->head.pan(), &channel->head.tilt(), &channel->head.zoom()};
  bool motion = false;
  int speed = speed_percent == 0 ? 100 : speed_percent;
  for (int i = 0; i < 3; i++) {
    ContinuousMotion &continuous = channel->continuous[i];
    switch (modes[i]) {
      case AxisMode::kAbsolute:
        axes[i]->SetTarget(values[i], speed);
        continuous = ContinuousMotion{};
        motion = true;
        break;
      case AxisMode::kRelative:
        axes[i]->SetTarget(axes[i]->position() + values[i], speed);
        continuous = ContinuousMotion{};
        motion = true;
        break;
      case AxisMode::kContinuous:
        axes[i]->SetVelocity(values[i] / 100.0);
        continuous = ContinuousMotion{};
        // A velocity of 0, or one toward a limit the axis stands at, starts nothing to end.
        if (axes[i]->moving()) {
          continuous.active = true;
          if (origin.sender != nullptr) continuous.sender = origin.sender;
          if (origin.bound_ms != 0)
            continuous.deadline_us = sim->clock_us + gint64{origin.bound_ms} * 1000;
        }
        motion = true;
        break;
      case AxisMode::kStop:
        axes[i]->Stop();
        continuous = ContinuousMotion{};
        break;
      case AxisMode::kKeep:
        break;
    }
  }
  if (motion || channel->in_motion) start_motion(sim, channel);
  // Last: a sender found gone here is stopped at once, after its command took effect.
  sim->senders->Sync();
}

void coordinator_stop_sender(Simulator *sim, const std::string &sender) {
  for (auto &channel : sim->channels) {
    Axis *axes[3] = {&channel->head.pan(), &channel->head.tilt(), &channel->head.zoom()};
    bool stopped = false;
    for (int i = 0; i < 3; i++) {
      ContinuousMotion &motion = channel->continuous[i];
      if (!motion.active || motion.sender != sender) continue;
      axes[i]->Stop();
      motion = ContinuousMotion{};
      stopped = true;
    }
    // As a stop command: published now, "stopped" from the tick that finds the head still.
    if (stopped && channel->in_motion) start_motion(sim, channel.get());
  }
}

void coordinator_emit_action(Simulator *sim, Channel *channel, const char *action) {
  HeadPosition where = channel->head.position();
  sim->bus->EmitPtzAction(channel->number, action, where);
}

}  // namespace velmora_sim
