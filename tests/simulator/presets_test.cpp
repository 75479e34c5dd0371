// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's presets: their life cycle and scripted results.

#include "sim_test_util.h"

namespace {

const bool kBus = RegisterPrivateBus();

TEST_F(SimulatorTest, PresetLifecycle) {
  EXPECT_EQ(CreatePreset(1, "door"), 1);
  EXPECT_EQ(CreatePreset(1, "window"), 2);
  // Set by number creates "Preset N" at the current position.
  g_autoptr(GVariant) r1 = Coord(1, "SetPresetNumber", g_variant_new("(siib)", "t", 1, 4, TRUE));
  EXPECT_EQ(QueryPresets(1, false), (std::vector<std::string>{"door", "window", "Preset 4"}));
  // Clearing keeps the preset but drops its position.
  g_autoptr(GVariant) r2 =
      Coord(1, "SetPresetName", g_variant_new("(sisb)", "t", 1, "window", FALSE));
  EXPECT_EQ(QueryPresets(1, true), (std::vector<std::string>{"door", "Preset 4"}));
  EXPECT_EQ(CoordError(1, "GotoPresetName", g_variant_new("(sisi)", "t", 1, "window", 0)),
            std::string(kErr) + "PresetNotSet");

  // Store a position in "door" and go back to it.
  g_autoptr(GVariant) r3 = Coord(1, "MovePTZ", Move(-40, 0, 15, 0, 250, 0, 0));
  WaitStill(1);
  g_autoptr(GVariant) r4 = Coord(1, "SetPresetName", g_variant_new("(sisb)", "t", 1, "door", TRUE));
  g_autoptr(GVariant) r5 = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  WaitStill(1);
  g_autoptr(GVariant) r6 = Coord(1, "GotoPresetNumber", g_variant_new("(siii)", "t", 1, 1, 100));
  Position p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.pan, -40.0);
  EXPECT_DOUBLE_EQ(p.tilt, 15.0);
  EXPECT_DOUBLE_EQ(p.zoom, 2.5);

  // Removing frees the number for the next new preset; channel 2 is unaffected.
  g_autoptr(GVariant) r7 = Coord(1, "RemovePresetNumber", g_variant_new("(sii)", "t", 1, 1));
  EXPECT_EQ(CreatePreset(1, "hall"), 1);
  g_autoptr(GVariant) r8 = Coord(1, "RemovePresetName", g_variant_new("(sis)", "t", 1, "hall"));
  EXPECT_EQ(QueryPresets(1, false), (std::vector<std::string>{"window", "Preset 4"}));
  EXPECT_TRUE(QueryPresets(2, false).empty());

  // Numbers 1..5 fill up; a name without a free number fails.
  EXPECT_EQ(CreatePreset(1, "a"), 1);
  EXPECT_EQ(CreatePreset(1, "b"), 3);
  EXPECT_EQ(CreatePreset(1, "c"), 5);
  EXPECT_EQ(CoordError(1, "CreatePreset", g_variant_new("(sis)", "t", 1, "d")),
            std::string(kErr) + "NoFreePreset");
  EXPECT_EQ(CoordError(1, "SetPresetName", g_variant_new("(sisb)", "t", 1, "d", TRUE)),
            std::string(kErr) + "NoFreePreset");
}

TEST_F(SimulatorTest, ScriptedCreatePresetAndAddResults) {
  GVariant *values[] = {g_variant_new_int32(0), g_variant_new_int32(-1), g_variant_new_int32(6)};
  Control("SetCreatePresetResults",
          g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, values, 3)));
  EXPECT_EQ(CreatePreset(1, "x"), 0);
  EXPECT_EQ(CreatePreset(1, "y"), -1);
  EXPECT_EQ(CreatePreset(1, "z"), 6);
  // Scripted answers made no presets; the next one is real.
  EXPECT_EQ(CreatePreset(1, "x"), 1);
  EXPECT_EQ(QueryPresets(1, false), std::vector<std::string>{"x"});

  GVariant *groups[] = {g_variant_new_int32(-5), g_variant_new_int32(0)};
  Control("SetAddUserGroupResults",
          g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, groups, 2)));
  std::vector<gint> got;
  for (int i = 0; i < 3; i++) {
    g_autoptr(GVariant) reply = Call(kUserGroups, kUserGroupsPath, kUserGroups, "Add",
                                     g_variant_new("(sbiii)", "g", TRUE, 0, 0, 0), "(i)");
    gint index = -100;
    if (reply != nullptr) g_variant_get(reply, "(i)", &index);
    got.push_back(index);
  }
  EXPECT_EQ(got, (std::vector<gint>{-5, 0, 0}));
}

}  // namespace
