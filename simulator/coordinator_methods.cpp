// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated Coordinator's bus methods: motion commands, presets and user groups, their
// argument checks and their errors.
#include "coordinator_methods.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

#include "coordinator.h"
#include "faults.h"

namespace velmora_sim {

namespace {

// Declared apart from the definition because GCC does not accept this attribute on a function
// definition. It makes the compiler check the arguments against the format.
void return_error(GDBusMethodInvocation *invocation, const char *name, const char *format, ...)
    G_GNUC_PRINTF(3, 4);

// Formats the message and sends it as the error reply. This finishes the invocation, so a caller
// has to return right afterwards without replying again.
void return_error(GDBusMethodInvocation *invocation, const char *name, const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  g_dbus_method_invocation_return_dbus_error(invocation, name, message);
}

// Checks a preset name; answers the call with an error when it is unusable.
bool check_name(GDBusMethodInvocation *invocation, const gchar *name, const char *what) {
  // An empty name is refused here, but handle_add_group does not use this check and so accepts
  // one.
  if (name[0] == '\0') {
    return_error(invocation, SIM_ERROR_INVALID_ARGUMENT, "The %s name is empty", what);
    return false;
  }
  // The limit counts bytes, so a UTF-8 name with multi-byte characters reaches it with fewer
  // characters. A name of exactly kMaxNameLength bytes passes.
  if (strlen(name) > kMaxNameLength) {
    return_error(invocation, SIM_ERROR_INVALID_ARGUMENT, "The %s name is longer than %u bytes",
                 what, static_cast<unsigned>(kMaxNameLength));
    return false;
  }
  return true;
}

// Keeps preset numbers within 1..max_presets, the same range that lowest_free_number searches. On
// false the error has already been sent. A number in range may still have no preset, which the
// handlers report as a different error.
bool check_number(Simulator *sim, GDBusMethodInvocation *invocation, gint number) {
  if (number < 1 || number > sim->options.max_presets) {
    return_error(invocation, SIM_ERROR_INVALID_ARGUMENT, "The preset number %d is outside 1..%d",
                 number, sim->options.max_presets);
    return false;
  }
  return true;
}

// A speed of 0 is valid and does not mean standing still: coordinator_move turns it into 100
// percent.
bool check_speed(GDBusMethodInvocation *invocation, gint speed) {
  if (speed < 0 || speed > 100) {
    return_error(invocation, SIM_ERROR_INVALID_ARGUMENT, "The speed %d is outside 0..100 percent",
                 speed);
    return false;
  }
  return true;
}

// Compares the names one by one, byte for byte. At most one can match, because every handler here
// that adds a preset first checks that its name is not in use. The pointer leads into the map and
// is valid until that preset is erased; number may be null and is written only on a match.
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
  // With presets 1, 2 and 4 stored this returns 3, so the number of a removed preset is given out
  // again. A preset whose position was cleared still counts as taken.
  for (int n = 1; n <= sim->options.max_presets; n++)
    if (channel->presets.count(n) == 0) return n;
  return 0;
}

// Splits "MovePTZ"'s last value into the speed of modes 0 and 1 and the bound of its
// continuous axes; answers the call with an error when it is unusable.
bool split_speed_and_bound(GDBusMethodInvocation *invocation, gint value, gint *speed,
                           guint *bound_ms) {
  // Refused before the split because the shift below works on the unsigned value, where a sign bit
  // would turn into a huge bound.
  if (value < 0) {
    return_error(invocation, SIM_ERROR_INVALID_ARGUMENT, "The speed and bound value %d is negative",
                 value);
    return false;
  }
  *speed = value & VELMORA_MOVE_SPEED_MASK;
  *bound_ms = static_cast<guint>(value) >> VELMORA_MOVE_BOUND_SHIFT;
  // The mask lets through more than a percentage: 200 gives a speed of 200 and is refused, while
  // 300 is 256 + 44 and gives a speed of 44, with the rest above bits 0-7.
  if (*speed > VELMORA_MOVE_SPEED_MAX) {
    return_error(invocation, SIM_ERROR_INVALID_ARGUMENT,
                 "The speed %d (bits 0-7 of %d) is outside 0..100 percent", *speed, value);
    return false;
  }
  return true;
}

// ---- Coordinator methods ----

void handle_move(Simulator *sim, Channel *channel, GVariant *parameters,
                 GDBusMethodInvocation *invocation) {
  // The head that moves is the one of the object that was called; tag and number are unpacked only
  // because the format has to cover the whole tuple. The &s strings here and in the other handlers
  // point into parameters and are not freed.
  const gchar *tag = nullptr;
  gint number = 0, pan_mode = 0, tilt_mode = 0, zoom = 0, zoom_mode = 0, speed = 0;
  gdouble pan = 0, tilt = 0;
  g_variant_get(parameters, "(&sididiiii)", &tag, &number, &pan, &pan_mode, &tilt, &tilt_mode,
                &zoom, &zoom_mode, &speed);
  // A D-Bus double can be NaN, which would slip through the range check below because both of its
  // comparisons are false for NaN. The test applies to pan and tilt in every mode, even stop and
  // keep.
  if (!std::isfinite(pan) || !std::isfinite(tilt))
    return return_error(invocation, SIM_ERROR_INVALID_ARGUMENT,
                        "Pan and tilt must be finite numbers");
  const gint raw_modes[3] = {pan_mode, tilt_mode, zoom_mode};
  // Zoom arrives as an integer in hundredths, so 250 becomes 2.5 for the absolute and relative
  // modes.
  const double values[3] = {pan, tilt, zoom / 100.0};
  AxisMode modes[3];
  for (int i = 0; i < 3; i++) {
    // The range is checked before the cast so that modes holds only real enumerators. All three
    // axes are checked before anything moves, so a bad tilt mode does not leave pan already under
    // way.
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
  MoveOrigin origin;
  // The string belongs to the invocation, so the motion has to be started before the reply at the
  // end gives the invocation up.
  origin.sender = g_dbus_method_invocation_get_sender(invocation);
  // Speed goes in by value as the packed number and comes back through the pointer as the plain
  // percentage. It is checked for every mix of modes, even when no axis would use it.
  if (!split_speed_and_bound(invocation, speed, &speed, &origin.bound_ms)) return;
  double scaled[3] = {values[0], values[1], values[2]};
  // A continuous zoom is already a percentage, and coordinator_move_axes divides it by 100 itself.
  // A zoom of -50 has to arrive as -50 to give a velocity of -0.5; the scaled value would give
  // -0.005.
  if (modes[2] == AxisMode::kContinuous) scaled[2] = zoom;
  coordinator_move_axes(sim, channel, modes, scaled, speed, origin);
  // Any "moving" signal was emitted before this reply on the same connection. The null value
  // stands for an empty result.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void handle_remove_number(Simulator *sim, Channel *channel, GVariant *parameters,
                          GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr;
  gint number = 0, preset = 0;
  g_variant_get(parameters, "(&sii)", &tag, &number, &preset);
  if (!check_number(sim, invocation, preset)) return;
  // The count from erase doubles as the existence test: 0 means there was no such preset and
  // nothing has changed.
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
  // The name is only used to find the number, and the entry is then erased by that key.
  if (find_by_name(channel, name, &preset) == nullptr)
    return return_error(invocation, SIM_ERROR_UNKNOWN_PRESET, "There is no preset named \"%s\"",
                        name);
  channel->presets.erase(preset);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Stores the head's position under a number, or clears it when set is false. A missing preset is
// created only when storing.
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
    // Clearing keeps the entry, so its number and name stay taken. Going to it then fails with the
    // "holds no position" error until a position is stored again.
    found->second.has_position = false;
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (found == channel->presets.end()) {
    std::string name = "Preset " + std::to_string(preset);
    // The generated name may already be in use: if "Preset 5" was created by name and received
    // number 1, storing number 5 for the first time fails here. The test comes before emplace, so
    // a refused call adds nothing.
    if (find_by_name(channel, name.c_str(), nullptr) != nullptr)
      return return_error(invocation, SIM_ERROR_PRESET_EXISTS,
                          "Another preset is already named \"%s\"", name.c_str());
    found = channel->presets.emplace(preset, Preset{name, false, {}}).first;
  }
  found->second.has_position = true;
  // This is where the head is now, even in the middle of a motion, and not where it is heading. An
  // existing preset is overwritten and keeps its name.
  found->second.position = channel->head.position();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Works like handle_set_number but finds the preset by name. A new name gets the lowest free
// number, which the reply does not report.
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
    // The new entry starts without a position and is filled in by the lines shared with an
    // existing preset.
    preset = &channel->presets.emplace(free_number, Preset{name, false, {}}).first->second;
  }
  preset->has_position = true;
  preset->position = channel->head.position();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Shared end of both ways to recall a preset; it sends the reply in either case. Success means
// that the motion has started, not that the head has arrived, which the "stopped" signal tells
// later.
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
  // Each check sends its own error, and the || skips the second once the first has failed, so a
  // call with two bad arguments still gets a single reply.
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
  // Home comes from the options and not from the presets, so this works with none stored and
  // cannot be changed by a preset call.
  coordinator_move(sim, channel, sim->options.home, speed);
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
  // With "Door" holding a position and "Gate" cleared, only_set returns just "Door" and otherwise
  // both are listed. Having no presets gives an empty array, not an error.
  for (auto &entry : channel->presets)
    if (!only_set || entry.second.has_position)
      g_variant_builder_add(&names, "s", entry.second.name.c_str());
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
}

// Unlike handle_set_name this refuses a name already in use and returns the number it chose.
void handle_create(Simulator *sim, Channel *channel, GVariant *parameters,
                   GDBusMethodInvocation *invocation) {
  const gchar *tag = nullptr, *name = nullptr;
  gint number = 0;
  g_variant_get(parameters, "(&si&s)", &tag, &number, &name);
  int scripted = 0;
  // A scripted result is returned as it is, before the name is checked and without storing a
  // preset.
  if (sim->faults->TakeCreatePresetResult(&scripted))
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", scripted));
  if (!check_name(invocation, name, "preset")) return;
  // Tested before looking for a free number, so a duplicate name is reported as such even when all
  // numbers are taken.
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
  // As in handle_create, a scripted result skips the checks and stores nothing.
  if (sim->faults->TakeAddUserGroupResult(&scripted))
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", scripted));
  if (strlen(name) > kMaxNameLength)
    return return_error(invocation, SIM_ERROR_INVALID_ARGUMENT,
                        "The user group name is longer than %u bytes",
                        static_cast<unsigned>(kMaxNameLength));
  int index = 0;
  while (index < kMaxUserGroups && sim->user_groups.count(index) != 0) index++;
  // Group indexes start at 0, unlike preset numbers: with 0 and 2 in use the loop stops at 1.
  // Reaching kMaxUserGroups means that no index below it was free.
  if (index == kMaxUserGroups)
    return return_error(invocation, SIM_ERROR_NO_FREE_USER_GROUP, "All %d user groups are in use",
                        kMaxUserGroups);
  // The gboolean is an int, so it is compared with FALSE to get a real bool.
  sim->user_groups[index] = UserGroup{name, flag != FALSE, v1, v2, v3};
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", index));
}

void handle_remove_group(Simulator *sim, GVariant *parameters, GDBusMethodInvocation *invocation) {
  gint index = 0;
  g_variant_get(parameters, "(i)", &index);
  // No range check is needed: a negative or too large index is simply not found and gets the same
  // error as an unused one.
  if (sim->user_groups.erase(index) == 0)
    return return_error(invocation, SIM_ERROR_UNKNOWN_USER_GROUP, "There is no user group %d",
                        index);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

// Finds the handler by method name and leaves the reply to it; every path through a handler has to
// answer exactly once.
void coordinator_handle_call(Simulator *sim, Channel *channel, const gchar *method,
                             GVariant *parameters, GDBusMethodInvocation *invocation) {
  using Handler = void (*)(Simulator *, Channel *, GVariant *, GDBusMethodInvocation *);
  // All handlers share one signature so that they fit in the table, even those that do not need
  // the simulator. GDBus checks the arguments against the introspection data before the call, so a
  // handler's g_variant_get format has to agree with the signature declared there.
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

// Counterpart of coordinator_handle_call for the user groups object, which has no channel to pass
// on.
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
