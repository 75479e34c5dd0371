// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's head: moves take time, end at their target, and announce themselves.

#include "sim_test_util.h"

namespace {

const bool kBus = RegisterPrivateBus();

TEST_F(SimulatorTest, MotionTakesTimeAndEndsAtTheTarget) {
  // 90 degrees at 90 degrees a second: the head is seen on its way.
  ASSERT_TRUE(StartWith(1, 5, {"--pan-speed", "90"}));
  g_autoptr(GVariant) r = Coord(1, "MovePTZ", Move(90, 0, -20, 0, 400, 0, 0));
  Position first = GetPosition(1);
  EXPECT_TRUE(first.moving);
  EXPECT_LT(first.pan, 90.0);
  double last = first.pan;
  bool monotonic = true;
  Position p;
  ASSERT_TRUE(WaitFor([&] {
    p = GetPosition(1);
    if (p.pan < last) monotonic = false;
    last = p.pan;
    return !p.moving;
  }));
  EXPECT_TRUE(monotonic);
  EXPECT_DOUBLE_EQ(p.pan, 90.0);
  EXPECT_DOUBLE_EQ(p.tilt, -20.0);
  EXPECT_DOUBLE_EQ(p.zoom, 4.0);

  // Relative moves add to the position; targets beyond the limits are clamped.
  g_autoptr(GVariant) r2 = Coord(1, "MovePTZ", Move(-30, 1, 500, 0, 100, 1, 100));
  p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.pan, 60.0);
  EXPECT_DOUBLE_EQ(p.tilt, 90.0);
  EXPECT_DOUBLE_EQ(p.zoom, 5.0);
  g_autoptr(GVariant) r3 = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.pan, 0.0);
  EXPECT_DOUBLE_EQ(p.zoom, 1.0);
}

TEST_F(SimulatorTest, ANewMoveReplacesTheTarget) {
  ASSERT_TRUE(StartWith(1, 5, {"--pan-speed", "30"}));
  g_autoptr(GVariant) r = Coord(1, "MovePTZ", Move(170, 0, 0, 0, 100, 0, 0));
  g_autoptr(GVariant) r2 = Coord(1, "MovePTZ", Move(-10, 0, 0, 0, 100, 0, 0));
  Position p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.pan, -10.0);
}

TEST_F(SimulatorTest, ContinuousMovesStopAndKeep) {
  // Fixed steps of 20 ms x 5 per tick: simulated time runs five times faster.
  ASSERT_TRUE(StartWith(1, 5, {"--pan-speed", "90", "--time-scale", "5"}));
  // Pan continuously at 50 % (45 deg/s simulated), tilt and zoom keep still.
  g_autoptr(GVariant) r = Coord(1, "MovePTZ", Move(50, 2, 0, 4, 0, 4, 0));
  ASSERT_TRUE(WaitFor([&] { return GetPosition(1).pan > 20.0; }));
  // Tilt joins (absolute) while pan keeps going.
  g_autoptr(GVariant) r2 = Coord(1, "MovePTZ", Move(0, 4, 10, 0, 0, 4, 0));
  ASSERT_TRUE(WaitFor([&] { return GetPosition(1).tilt == 10.0; }));
  Position p = GetPosition(1);
  EXPECT_TRUE(p.moving);
  EXPECT_GT(p.pan, 20.0);
  // Stop on every axis: the head stays where it stopped.
  g_autoptr(GVariant) r3 = Coord(1, "MovePTZ", Move(0, 3, 0, 3, 0, 3, 0));
  Position stopped = WaitStill(1);
  EXPECT_LT(stopped.pan, 180.0);
  g_usleep(100 * 1000);
  EXPECT_DOUBLE_EQ(GetPosition(1).pan, stopped.pan);
  // A continuous move runs into the limit and ends there; zoom values are percent too.
  g_autoptr(GVariant) r4 = Coord(1, "MovePTZ", Move(-100, 2, 0, 4, 100, 2, 0));
  p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.pan, -180.0);
  EXPECT_DOUBLE_EQ(p.zoom, 20.0);
  EXPECT_DOUBLE_EQ(p.tilt, 10.0);
}

struct Action {
  gint channel;
  std::string action;
  double pan, tilt, zoom;
  std::string path;
};

void OnPtzAction(GDBusConnection *, const gchar *, const gchar *path, const gchar *, const gchar *,
                 GVariant *parameters, gpointer data) {
  auto *actions = static_cast<std::vector<Action> *>(data);
  ASSERT_TRUE(g_variant_is_of_type(parameters, G_VARIANT_TYPE("(isddd)")));
  Action a;
  const gchar *action = nullptr;
  g_variant_get(parameters, "(i&sddd)", &a.channel, &action, &a.pan, &a.tilt, &a.zoom);
  a.action = action;
  a.path = path;
  actions->push_back(a);
}

TEST_F(SimulatorTest, PtzActionOnStartAndStop) {
  std::vector<Action> actions;
  guint id = g_dbus_connection_signal_subscribe(Bus(), nullptr, kCoordinator, "PtzAction", nullptr,
                                                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnPtzAction,
                                                &actions, nullptr);
  g_autoptr(GVariant) r = Coord(2, "MovePTZ", Move(45, 0, 10, 0, 300, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return actions.size() >= 2; }));
  EXPECT_EQ(actions[0].action, "moving");
  EXPECT_EQ(actions[0].channel, 2);
  EXPECT_EQ(actions[0].path, ChannelPath(2));
  EXPECT_DOUBLE_EQ(actions[0].pan, 0.0);
  EXPECT_EQ(actions[1].action, "stopped");
  EXPECT_EQ(actions[1].path, ChannelPath(2));
  EXPECT_DOUBLE_EQ(actions[1].pan, 45.0);
  EXPECT_DOUBLE_EQ(actions[1].tilt, 10.0);
  EXPECT_DOUBLE_EQ(actions[1].zoom, 3.0);

  // A move to where the head already is still starts and stops once; so does a goto.
  actions.clear();
  g_autoptr(GVariant) r2 = Coord(2, "MovePTZ", Move(0, 1, 0, 1, 0, 1, 0));
  ASSERT_TRUE(WaitFor([&] { return actions.size() >= 2; }));
  EXPECT_EQ(actions[0].action, "moving");
  EXPECT_EQ(actions[1].action, "stopped");

  // Stopping a still head is no motion: no signal at all.
  actions.clear();
  g_autoptr(GVariant) r3 = Coord(2, "MovePTZ", Move(0, 3, 0, 3, 0, 4, 0));
  g_autoptr(GVariant) r4 = Coord(2, "MovePTZ", Move(0, 2, 0, 2, 0, 2, 0));
  ASSERT_TRUE(WaitFor([&] { return actions.size() >= 2; }));
  EXPECT_EQ(actions[0].action, "moving");
  EXPECT_EQ(actions[1].action, "stopped");
  EXPECT_EQ(actions.size(), 2u);

  // The control interface emits one on demand.
  actions.clear();
  Control("EmitPtzAction", g_variant_new("(is)", 1, "custom"));
  ASSERT_TRUE(WaitFor([&] { return !actions.empty(); }));
  EXPECT_EQ(actions[0].action, "custom");
  EXPECT_EQ(actions[0].path, ChannelPath(1));
  g_dbus_connection_signal_unsubscribe(Bus(), id);
}

}  // namespace
