// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated Coordinator's heads: the channels, the motion timer and the "PtzAction"
// signal that frames each motion.
#include "coordinator.h"

#include "bus_objects.h"
#include "socket_side.h"
#include "status_publisher.h"

namespace velmora_sim {

namespace {

void position_changed(Simulator *sim, Channel *channel) {
  sim->status->WritePosition(*channel);
  sim->sockets->UpdateSnapshot(channel->number, channel->head.position(), channel->head.moving());
}

gboolean on_motion_tick(gpointer data) {
  auto *sim = static_cast<Simulator *>(data);
  gint64 now = g_get_monotonic_time();
  double seconds = (now - sim->last_tick_us) / 1e6;
  if (seconds > 1.0) seconds = 1.0;  // the loop was stalled; do not jump
  if (sim->options.time_scale > 0) seconds = kTickMs / 1000.0 * sim->options.time_scale;
  sim->last_tick_us = now;
  bool any = false;
  for (auto &channel : sim->channels) {
    if (!channel->in_motion) continue;
    channel->head.Step(seconds);
    position_changed(sim, channel.get());
    if (channel->head.moving()) {
      any = true;
    } else {
      channel->in_motion = false;
      coordinator_emit_action(sim, channel.get(), "stopped");
    }
  }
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
    channel->move_capabilities = sim->options.move_capabilities;
    channel->extra_capabilities = sim->options.extra_capabilities;
    position_changed(sim, channel.get());
  }
  sim->user_groups.clear();
}

void coordinator_shutdown(Simulator *sim) {
  if (sim->motion_timer != 0) g_source_remove(sim->motion_timer);
  sim->motion_timer = 0;
}

void coordinator_move(Simulator *sim, Channel *channel, const HeadPosition &target,
                      int speed_percent) {
  channel->head.MoveTo(target, speed_percent == 0 ? 100 : speed_percent);
  start_motion(sim, channel);
}

void coordinator_move_axes(Simulator *sim, Channel *channel, const AxisMode modes[3],
                           const double values[3], int speed_percent) {
  Axis *axes[3] = {&channel->head.pan(), &channel->head.tilt(), &channel->head.zoom()};
  bool motion = false;
  int speed = speed_percent == 0 ? 100 : speed_percent;
  for (int i = 0; i < 3; i++) {
    switch (modes[i]) {
      case AxisMode::kAbsolute:
        axes[i]->SetTarget(values[i], speed);
        motion = true;
        break;
      case AxisMode::kRelative:
        axes[i]->SetTarget(axes[i]->position() + values[i], speed);
        motion = true;
        break;
      case AxisMode::kContinuous:
        axes[i]->SetVelocity(values[i] / 100.0);
        motion = true;
        break;
      case AxisMode::kStop:
        axes[i]->Stop();
        break;
      case AxisMode::kKeep:
        break;
    }
  }
  if (!motion && !channel->in_motion) return;
  start_motion(sim, channel);
}

void coordinator_emit_action(Simulator *sim, Channel *channel, const char *action) {
  HeadPosition where = channel->head.position();
  sim->bus->EmitPtzAction(channel->number, action, where);
}

}  // namespace velmora_sim
