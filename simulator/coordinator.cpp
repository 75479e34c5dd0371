// Presets, motion and user groups of the simulated Coordinator.
#include "coordinator.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

#include "bus_objects.h"
#include "faults.h"
#include "socket_side.h"
#include "status_publisher.h"

namespace velmora_sim {

namespace {

void return_error(GDBusMethodInvocation *invocation, const char *name, const char *format, ...)
    G_GNUC_PRINTF(3, 4);

void return_error(GDBusMethodInvocation *invocation, const char *name, const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  g_dbus_method_invocation_return_dbus_error(invocation, name, message);
}

// Checks a preset name; answers the call with an error when it is unusable.
bool check_name(GDBusMethodInvocation *invocation, const gchar *name, const char *what) {
  if (name[0] == '\0') {
    return_error(invocation, SIM_ERROR_INVALID_ARGUMENT, "The %s name is empty", what);
    return false;
  }
  if (strlen(name) > kMaxNameLength) {
    return_error(invocation, SIM_ERROR_INVALID_ARGUMENT, "The %s name is longer than %u bytes",
                 what, static_cast<unsigned>(kMaxNameLength));
    return false;
  }
  return true;
}

bool check_number(Simulator *sim, GDBusMethodInvocation *invocation, gint number) {
  if (number < 1 || number > sim->options.max_presets) {
    return_error(invocation, SIM_ERROR_INVALID_ARGUMENT, "The preset number %d is outside 1..%d",
                 number, sim->options.max_presets);
    return false;
  }
  return true;
}

bool check_speed(GDBusMethodInvocation *invocation, gint speed) {
  if (speed < 0 || speed > 100) {
    return_error(invocation, SIM_ERROR_INVALID_ARGUMENT, "The speed %d is outside 0..100 percent",
                 speed);
    return false;
  }
  return true;
}

Preset *find_by_name(Channel *channel, const gchar *name, int *number) {
  for (auto &entry : channel->presets) {
    if (entry.second.name == name) {
      if (number != nullptr) *number = entry.first;
      return &entry.second;
    }
  }
  return nullptr;
}

// Lowest preset number without a preset, or 0 when all are taken.
int lowest_free_number(Simulator *sim, Channel *channel) {
  for (int n = 1; n <= sim->options.max_presets; n++)
    if (channel->presets.count(n) == 0) return n;
  return 0;
}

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

// ---- Coordinator methods ----

void handle_move(Simulator *sim, Channel *channel, GVariant *parameters,
                 GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr;
  gint number = 0, pan_mode = 0, tilt_mode = 0, zoom = 0, zoom_mode = 0, speed = 0;
  gdouble pan = 0, tilt = 0;
  g_variant_get(parameters, "(&sididiiii)", &tag, &number, &pan, &pan_mode, &tilt, &tilt_mode,
                &zoom, &zoom_mode, &speed);
  if (!std::isfinite(pan) || !std::isfinite(tilt))
    return return_error(invocation, SIM_ERROR_INVALID_ARGUMENT,
                        "Pan and tilt must be finite numbers");
  const gint raw_modes[3] = {pan_mode, tilt_mode, zoom_mode};
  const double values[3] = {pan, tilt, zoom / 100.0};
  AxisMode modes[3];
  for (int i = 0; i < 3; i++) {
    if (raw_modes[i] < 0 || raw_modes[i] > static_cast<int>(AxisMode::kKeep))
      return return_error(invocation, SIM_ERROR_INVALID_ARGUMENT,
                          "Move mode %d is not 0 (absolute), 1 (relative), 2 (continuous), "
                          "3 (stop) or 4 (keep)",
                          raw_modes[i]);
    modes[i] = static_cast<AxisMode>(raw_modes[i]);
    // A continuous value is a signed percentage of the axis speed (zoom in hundredths).
    double percent = i == 2 ? zoom : values[i];
    if (modes[i] == AxisMode::kContinuous && (percent < -100 || percent > 100))
      return return_error(invocation, SIM_ERROR_INVALID_ARGUMENT,
                          "A continuous velocity must be -100..100 percent, not %g", percent);
  }
  if (!check_speed(invocation, speed)) return;
  double scaled[3] = {values[0], values[1], values[2]};
  if (modes[2] == AxisMode::kContinuous) scaled[2] = zoom;
  coordinator_move_axes(sim, channel, modes, scaled, speed);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void handle_remove_number(Simulator *sim, Channel *channel, GVariant *parameters,
                          GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr;
  gint number = 0, preset = 0;
  g_variant_get(parameters, "(&sii)", &tag, &number, &preset);
  if (!check_number(sim, invocation, preset)) return;
  if (channel->presets.erase(preset) == 0)
    return return_error(invocation, SIM_ERROR_UNKNOWN_PRESET, "There is no preset %d", preset);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void handle_remove_name(Simulator *, Channel *channel, GVariant *parameters,
                        GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr, *name = nullptr;
  gint number = 0;
  g_variant_get(parameters, "(&si&s)", &tag, &number, &name);
  if (!check_name(invocation, name, "preset")) return;
  int preset = 0;
  if (find_by_name(channel, name, &preset) == nullptr)
    return return_error(invocation, SIM_ERROR_UNKNOWN_PRESET, "There is no preset named \"%s\"",
                        name);
  channel->presets.erase(preset);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void handle_set_number(Simulator *sim, Channel *channel, GVariant *parameters,
                       GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr;
  gint number = 0, preset = 0;
  gboolean set = FALSE;
  g_variant_get(parameters, "(&siib)", &tag, &number, &preset, &set);
  if (!check_number(sim, invocation, preset)) return;
  auto found = channel->presets.find(preset);
  if (!set) {
    if (found == channel->presets.end())
      return return_error(invocation, SIM_ERROR_UNKNOWN_PRESET, "There is no preset %d", preset);
    found->second.has_position = false;
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (found == channel->presets.end()) {
    std::string name = "Preset " + std::to_string(preset);
    if (find_by_name(channel, name.c_str(), nullptr) != nullptr)
      return return_error(invocation, SIM_ERROR_PRESET_EXISTS,
                          "Another preset is already named \"%s\"", name.c_str());
    found = channel->presets.emplace(preset, Preset{name, false, {}}).first;
  }
  found->second.has_position = true;
  found->second.position = channel->head.position();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void handle_set_name(Simulator *sim, Channel *channel, GVariant *parameters,
                     GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr, *name = nullptr;
  gint number = 0;
  gboolean set = FALSE;
  g_variant_get(parameters, "(&si&sb)", &tag, &number, &name, &set);
  if (!check_name(invocation, name, "preset")) return;
  Preset *preset = find_by_name(channel, name, nullptr);
  if (!set) {
    if (preset == nullptr)
      return return_error(invocation, SIM_ERROR_UNKNOWN_PRESET, "There is no preset named \"%s\"",
                          name);
    preset->has_position = false;
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (preset == nullptr) {
    int free_number = lowest_free_number(sim, channel);
    if (free_number == 0)
      return return_error(invocation, SIM_ERROR_NO_FREE_PRESET, "All %d preset numbers are in use",
                          sim->options.max_presets);
    preset = &channel->presets.emplace(free_number, Preset{name, false, {}}).first->second;
  }
  preset->has_position = true;
  preset->position = channel->head.position();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void goto_preset(Simulator *sim, Channel *channel, const Preset &preset, gint speed,
                 GDBusMethodInvocation *invocation) {
  if (!preset.has_position)
    return return_error(invocation, SIM_ERROR_PRESET_NOT_SET, "The preset \"%s\" holds no position",
                        preset.name.c_str());
  coordinator_move(sim, channel, preset.position, speed);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void handle_goto_number(Simulator *sim, Channel *channel, GVariant *parameters,
                        GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr;
  gint number = 0, preset = 0, speed = 0;
  g_variant_get(parameters, "(&siii)", &tag, &number, &preset, &speed);
  if (!check_number(sim, invocation, preset) || !check_speed(invocation, speed)) return;
  auto found = channel->presets.find(preset);
  if (found == channel->presets.end())
    return return_error(invocation, SIM_ERROR_UNKNOWN_PRESET, "There is no preset %d", preset);
  goto_preset(sim, channel, found->second, speed, invocation);
}

void handle_goto_name(Simulator *sim, Channel *channel, GVariant *parameters,
                      GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr, *name = nullptr;
  gint number = 0, speed = 0;
  g_variant_get(parameters, "(&si&si)", &tag, &number, &name, &speed);
  if (!check_name(invocation, name, "preset") || !check_speed(invocation, speed)) return;
  Preset *preset = find_by_name(channel, name, nullptr);
  if (preset == nullptr)
    return return_error(invocation, SIM_ERROR_UNKNOWN_PRESET, "There is no preset named \"%s\"",
                        name);
  goto_preset(sim, channel, *preset, speed, invocation);
}

void handle_goto_home(Simulator *sim, Channel *channel, GVariant *parameters,
                      GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr;
  gint number = 0, speed = 0;
  g_variant_get(parameters, "(&sii)", &tag, &number, &speed);
  if (!check_speed(invocation, speed)) return;
  coordinator_move(sim, channel, channel_home(sim), speed);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void handle_query(Simulator *, Channel *channel, GVariant *parameters,
                  GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr;
  gint number = 0;
  gboolean only_set = FALSE;
  g_variant_get(parameters, "(&sib)", &tag, &number, &only_set);
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (auto &entry : channel->presets)
    if (!only_set || entry.second.has_position)
      g_variant_builder_add(&names, "s", entry.second.name.c_str());
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
}

void handle_create(Simulator *sim, Channel *channel, GVariant *parameters,
                   GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr, *name = nullptr;
  gint number = 0;
  g_variant_get(parameters, "(&si&s)", &tag, &number, &name);
  int scripted = 0;
  if (sim->faults->TakeCreatePresetResult(&scripted))
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", scripted));
  if (!check_name(invocation, name, "preset")) return;
  if (find_by_name(channel, name, nullptr) != nullptr)
    return return_error(invocation, SIM_ERROR_PRESET_EXISTS, "A preset named \"%s\" exists", name);
  int free_number = lowest_free_number(sim, channel);
  if (free_number == 0)
    return return_error(invocation, SIM_ERROR_NO_FREE_PRESET, "All %d preset numbers are in use",
                        sim->options.max_presets);
  channel->presets.emplace(free_number, Preset{name, true, channel->head.position()});
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", free_number));
}

// ---- User groups ----

void handle_add_group(Simulator *sim, GVariant *parameters, GDBusMethodInvocation *invocation) {
  const gchar *name = nullptr;
  gboolean flag = FALSE;
  gint v1 = 0, v2 = 0, v3 = 0;
  g_variant_get(parameters, "(&sbiii)", &name, &flag, &v1, &v2, &v3);
  int scripted = 0;
  if (sim->faults->TakeAddUserGroupResult(&scripted))
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", scripted));
  if (strlen(name) > kMaxNameLength)
    return return_error(invocation, SIM_ERROR_INVALID_ARGUMENT,
                        "The user group name is longer than %u bytes",
                        static_cast<unsigned>(kMaxNameLength));
  int index = 0;
  while (index < kMaxUserGroups && sim->user_groups.count(index) != 0) index++;
  if (index == kMaxUserGroups)
    return return_error(invocation, SIM_ERROR_NO_FREE_USER_GROUP, "All %d user groups are in use",
                        kMaxUserGroups);
  sim->user_groups[index] = UserGroup{name, flag != FALSE, v1, v2, v3};
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", index));
}

void handle_remove_group(Simulator *sim, GVariant *parameters, GDBusMethodInvocation *invocation) {
  gint index = 0;
  g_variant_get(parameters, "(i)", &index);
  if (sim->user_groups.erase(index) == 0)
    return return_error(invocation, SIM_ERROR_UNKNOWN_USER_GROUP, "There is no user group %d",
                        index);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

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

void coordinator_handle_call(Simulator *sim, Channel *channel, const gchar *method,
                             GVariant *parameters, GDBusMethodInvocation *invocation) {
  using Handler = void (*)(Simulator *, Channel *, GVariant *, GDBusMethodInvocation *);
  static const struct {
    const char *name;
    Handler handler;
  } kHandlers[] = {
      {VELMORA_METHOD_MOVE_PTZ, handle_move},
      {VELMORA_METHOD_REMOVE_PRESET_NUMBER, handle_remove_number},
      {VELMORA_METHOD_REMOVE_PRESET_NAME, handle_remove_name},
      {VELMORA_METHOD_SET_PRESET_NUMBER, handle_set_number},
      {VELMORA_METHOD_SET_PRESET_NAME, handle_set_name},
      {VELMORA_METHOD_GOTO_PRESET_NUMBER, handle_goto_number},
      {VELMORA_METHOD_GOTO_PRESET_NAME, handle_goto_name},
      {VELMORA_METHOD_GOTO_HOME, handle_goto_home},
      {VELMORA_METHOD_QUERY_PRESETS, handle_query},
      {VELMORA_METHOD_CREATE_PRESET, handle_create},
  };
  for (const auto &entry : kHandlers)
    if (g_strcmp0(entry.name, method) == 0)
      return entry.handler(sim, channel, parameters, invocation);
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "Unknown method");
}

void user_groups_handle_call(Simulator *sim, const gchar *method, GVariant *parameters,
                             GDBusMethodInvocation *invocation) {
  if (g_strcmp0(method, VELMORA_METHOD_USER_GROUP_ADD) == 0)
    return handle_add_group(sim, parameters, invocation);
  if (g_strcmp0(method, VELMORA_METHOD_USER_GROUP_REMOVE) == 0)
    return handle_remove_group(sim, parameters, invocation);
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "Unknown method");
}

}  // namespace velmora_sim
