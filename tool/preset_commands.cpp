// SPDX-License-Identifier: LGPL-2.1-or-later
// velmoractl: presets list, create, set, clear and remove.
#include <stdio.h>

#include "velmoractl.h"

namespace vctl {
namespace {

// Carries out the presets verb: CmdPresets reads the action from argument 0, hands list and create
// to their own functions, and takes set, clear and remove through one shared path. Every path
// checks its argument count before Start, then makes its library call bounded by ctx.timeout_ms()
// and reports failure through Fail. The action itself counts as an argument, so list expects one
// and the other actions two.
const char kActions[] = "list, set, clear, remove or create";

int List(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 1, 1, "", &rc) || !Start(ctx, true, &rc)) return rc;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GPtrArray) presets =
      velmora_camera_list_presets_sync(ctx.camera, ctx.timeout_ms(), nullptr, &error);
  // Only a null array is a failure. An empty one goes on and gives empty JSON arrays, or no text
  // at all, with kExitOk.
  if (presets == nullptr) return Fail(ctx, "cannot list the presets", error);
  // Holds borrowed pointers, so presets has to stay alive until the output is written; it is
  // released when the function returns.
  std::vector<VelmoraPreset *> shown;
  for (guint i = 0; i < presets->len; i++) {
    auto *p = static_cast<VelmoraPreset *>(g_ptr_array_index(presets, i));
    // --set-only: the presets that hold a position.
    if (!opts.set_only || velmora_preset_get_is_set(p)) shown.push_back(p);
  }
  if (ctx.json) {
    JsonWriter w;
    w.BeginObject();
    w.MemberBool("ok", true);
    w.MemberInt("channel", ctx.channel);
    w.Key("presets");
    w.BeginArray();
    for (VelmoraPreset *p : shown) w.String(velmora_preset_get_name(p));
    w.EndArray();
    // The same presets with their numbers (null when the Coordinator did not tell it).
    w.Key("entries");
    w.BeginArray();
    for (VelmoraPreset *p : shown) {
      w.BeginObject();
      w.Key("number");
      if (velmora_preset_get_number(p) > 0)
        w.Int(velmora_preset_get_number(p));
      else
        w.Null();
      w.Member("name", velmora_preset_get_name(p));
      w.MemberBool("set", velmora_preset_get_is_set(p));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    PrintJson(w);
    return kExitOk;
  }
  for (VelmoraPreset *p : shown) {
    if (!opts.numbers) {
      printf("%s\n", velmora_preset_get_name(p));
      continue;
    }
    gint number = velmora_preset_get_number(p);
    // A number of 0 or below shows as "-", matching the null in the JSON entries. Preset 3 prints
    // right-aligned in five columns, and the state is padded to five, the length of "clear", so
    // the names line up.
    std::string n = number > 0 ? std::to_string(number) : "-";
    printf("%5s  %-5s  %s\n", n.c_str(), velmora_preset_get_is_set(p) ? "set" : "clear",
           velmora_preset_get_name(p));
  }
  fflush(stdout);
  return kExitOk;
}

int Create(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 2, 2, "preset name", &rc) || !Start(ctx, true, &rc)) return rc;
  const char *name = Arg(1);
  g_autoptr(GError) error = nullptr;
  g_autoptr(VelmoraPreset) preset =
      velmora_camera_create_preset_sync(ctx.camera, name, ctx.timeout_ms(), nullptr, &error);
  if (preset == nullptr) return Fail(ctx, "cannot create the preset", error);
  gint number = velmora_preset_get_number(preset);
  if (ctx.json) {
    Report r;
    r.Int("channel", ctx.channel);
    r.String("name", name);
    r.Int("number", number);
    r.Print(true);
  } else {
    printf("channel %d: created preset %d \"%s\"\n", ctx.channel, number, name);
    fflush(stdout);
  }
  return kExitOk;
}

}  // namespace

int CmdPresets(Context &ctx) {
  int rc = 0;
  const char *action = Arg(0);
  // g_str_equal needs two real strings, so a missing action has to be ruled out before the
  // comparisons below.
  if (action == nullptr) return Usage(ctx, "missing action (%s)", kActions);
  if (g_str_equal(action, "list")) return List(ctx);
  if (g_str_equal(action, "create")) return Create(ctx);

  // set stores the current position, clear forgets it.
  bool set = g_str_equal(action, "set");
  bool clear = g_str_equal(action, "clear");
  // Past this check, neither set nor clear can only mean remove; the choices of call and of
  // message below rely on that.
  if (!set && !clear && !g_str_equal(action, "remove"))
    return Usage(ctx, "unknown action '%s' (%s)", action, kActions);
  if (!ExpectArgs(ctx, 2, 2, "preset number or name", &rc)) return rc;
  PresetRef p = ResolvePreset(Arg(1));
  if (!Start(ctx, true, &rc) || !CheckPreset(ctx, p, &rc)) return rc;
  g_autoptr(GError) error = nullptr;
  // One call serves both set and clear, with the set flag telling them apart: "clear 3" passes
  // false.
  gboolean ok = set || clear ? velmora_camera_set_preset_sync(ctx.camera, p.number, p.name, set,
                                                              ctx.timeout_ms(), nullptr, &error)
                             : velmora_camera_remove_preset_sync(ctx.camera, p.number, p.name,
                                                                 ctx.timeout_ms(), nullptr, &error);
  if (!ok) {
    std::string what = std::string("cannot ") + action + " " + p.label;
    return Fail(ctx, what.c_str(), error);
  }
  std::string done = (set ? "set " : clear ? "cleared " : "removed ") + p.label;
  Done(ctx, done.c_str());
  return kExitOk;
}

}  // namespace vctl
