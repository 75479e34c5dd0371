// SPDX-License-Identifier: LGPL-2.1-or-later
// The status cache the simulator writes as its head moves.

#include "sim_test_util.h"

namespace {

// Reads the status cache back to check what a simulator writes there: its limits, then its
// position at rest and during a pan move. Entry tables tie each key to a local variable, so
// repeated sc_get_group calls on the same list refresh those variables in place. The second half
// polls that way until the move has ended.
const bool kBus = RegisterPrivateBus();

TEST_F(SimulatorTest, StatusCacheFollowsTheHead) {
  gint32 limits[14] = {};
  const char *limit_keys[14] = {
      "MIN_PAN",        "MAX_PAN",        "MIN_TILT",        "MAX_TILT",       "MIN_ZOOM",
      "MAX_ZOOM",       "MIN_IRIS",       "MAX_IRIS",        "MIN_FOCUS",      "MAX_FOCUS",
      "MIN_BRIGHTNESS", "MAX_BRIGHTNESS", "MIN_FIELD_ANGLE", "MAX_FIELD_ANGLE"};
  StatusCacheEntry limit_entries[14];
  StatusCacheEntry *limit_list[15];
  for (int i = 0; i < 14; i++) {
    limit_entries[i] = StatusCacheEntry{limit_keys[i], 4, &limits[i], 0};
    limit_list[i] = &limit_entries[i];
  }
  // A null pointer ends the list, so it needs one slot more than its 14 entries.
  limit_list[14] = nullptr;
  ASSERT_EQ(sc_get_group("PTZ_LIMIT_IS2", limit_list, 0), 14);
  EXPECT_EQ(limits[0], -18000);
  EXPECT_EQ(limits[1], 18000);
  EXPECT_EQ(limits[4], 100);
  EXPECT_EQ(limits[5], 2000);
  EXPECT_LT(limits[12], limits[13]);

  struct {
    gfloat pan, tilt, mag, hfov, vfov;
    gint32 pan_status, tilt_status, zoom_status, zoom_orvex, rate;
    gint32 time_val[2];
  } s = {};
  StatusCacheEntry e[] = {
      {"PAN_DEG", 4, &s.pan, 0},
      {"TILT_DEG", 4, &s.tilt, 0},
      {"ZOOM_MAG", 4, &s.mag, 0},
      {"ZOOM_HFOV", 4, &s.hfov, 0},
      {"ZOOM_VFOV", 4, &s.vfov, 0},
      {"PAN_STATUS", 4, &s.pan_status, 0},
      {"TILT_STATUS", 4, &s.tilt_status, 0},
      {"ZOOM_STATUS", 4, &s.zoom_status, 0},
      {"ZOOM_ORVEX", 4, &s.zoom_orvex, 0},
      {"UPDATE_RATE", 4, &s.rate, 0},
      {"TIME_VAL", 8, s.time_val, 0},
  };
  StatusCacheEntry *list[12];
  for (int i = 0; i < 11; i++) list[i] = &e[i];
  list[11] = nullptr;
  ASSERT_EQ(sc_get_group("PTZ_POSITION_IS2", list, 0), 11);
  EXPECT_EQ(s.pan_status, 0);
  EXPECT_GE(s.rate, 20);
  EXPECT_GT(s.time_val[0], 0);

  // All 17 keys are there.
  ScItem items[32];
  // The array has room for 32 items, so a group with more than 17 keys would change the count as
  // well.
  EXPECT_EQ(sc_read_group_items("PTZ_POSITION_IS2", items, 32), 17);

  // While the pan axis moves its status is 1 and the degrees advance; at the end they stand
  // at the target with status 0.
  ASSERT_TRUE(StartWith(2, 5, {"--pan-speed", "120"}));
  g_autoptr(GVariant) r = Coord(2, "MovePTZ", Move(120, 0, 0, 0, 100, 0, 0));
  bool seen_moving = false;
  gfloat mid = 0;
  ASSERT_TRUE(WaitFor([&] {
    if (sc_get_group("PTZ_POSITION_IS2", list, 0) != 11) return false;
    if (s.pan_status == 1 && s.pan > 0 && s.pan < 120) {
      seen_moving = true;
      mid = s.pan;
    }
    // Status 0 also holds before the move starts, with pan still 0, so the target is required too.
    // A float holds 120 exactly, which lets == work here.
    return s.pan_status == 0 && s.pan == 120.0f;
  }));
  // This needs at least one poll to have caught the head strictly between 0 and 120.
  EXPECT_TRUE(seen_moving);
  EXPECT_GT(mid, 0.0f);
  EXPECT_EQ(s.tilt_status, 0);
  EXPECT_EQ(s.zoom_status, 0);
  EXPECT_FLOAT_EQ(s.mag, 1.0f);
  EXPECT_EQ(s.zoom_orvex, 100);
}

}  // namespace
