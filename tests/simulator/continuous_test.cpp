// SPDX-License-Identifier: LGPL-2.1-or-later
// Continuous motion ends without a stop command: when its bound runs out on the simulated
// clock, and when the client that started it leaves the bus.

#include <climits>

#include "sim_test_util.h"

namespace {

const bool kBus = RegisterPrivateBus();

constexpr int kPan = VELMORA_MOVE_MODE_CONTINUOUS;
constexpr int kKeep = VELMORA_MOVE_MODE_KEEP;

// move_value7 of a command with no speed of its own and a bound of ms.
gint Bound(gint ms) { return ms << VELMORA_MOVE_BOUND_SHIFT; }

struct Action {
  gint channel;
  std::string action;
  double pan;
};

void OnPtzAction(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                 GVariant *parameters, gpointer data) {
  Action a;
  const gchar *action = nullptr;
  double tilt = 0, zoom = 0;
  g_variant_get(parameters, "(i&sddd)", &a.channel, &action, &a.pan, &tilt, &zoom);
  a.action = action;
  static_cast<std::vector<Action> *>(data)->push_back(a);
}

// Collects "PtzAction" signals while it lives.
class Actions {
 public:
  Actions() {
    id_ = g_dbus_connection_signal_subscribe(Bus(), nullptr, kCoordinator, "PtzAction", nullptr,
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnPtzAction, &list_,
                                             nullptr);
  }
  ~Actions() { g_dbus_connection_signal_unsubscribe(Bus(), id_); }
  // The first "stopped" of channel, once it has come.
  bool WaitStopped(int channel, Action *out) {
    return WaitFor([&] {
      for (const Action &a : list_)
        if (a.channel == channel && a.action == "stopped") {
          *out = a;
          return true;
        }
      return false;
    });
  }

 private:
  std::vector<Action> list_;
  guint id_ = 0;
};

struct CachedPan {
  gfloat degrees = 0;
  gint32 status = -1;
};

CachedPan ReadCachedPan(int channel) {
  CachedPan c;
  StatusCacheEntry e[] = {{"PAN_DEG", 4, &c.degrees, 0}, {"PAN_STATUS", 4, &c.status, 0}};
  StatusCacheEntry *list[] = {&e[0], &e[1], nullptr};
  g_autofree gchar *group = g_strdup_printf(VELMORA_SC_POSITION_GROUP_FORMAT, channel);
  EXPECT_EQ(sc_get_group(group, list, 0), 2);
  return c;
}

// Pan at 90 deg/s, 20 ms ticks of 100 ms simulated each: a continuous pan at 50 % covers
// exactly 4.5 degrees a tick.
class ContinuousTest : public SimulatorTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartWith(2, 5, {"--pan-speed", "90", "--time-scale", "5"}));
  }
};

TEST_F(ContinuousTest, ABoundedContinuousPanStopsByItself) {
  Actions actions;
  g_autoptr(GVariant) r = Coord(1, "MovePTZ", Move(50, kPan, 0, kKeep, 0, kKeep, Bound(500)));
  Action stopped;
  ASSERT_TRUE(actions.WaitStopped(1, &stopped));
  // 45 deg/s for 500 ms of simulated time.
  EXPECT_DOUBLE_EQ(stopped.pan, 22.5);
  Position p = GetPosition(1);
  EXPECT_FALSE(p.moving);
  EXPECT_DOUBLE_EQ(p.pan, 22.5);
  CachedPan cached = ReadCachedPan(1);
  EXPECT_EQ(cached.status, 0);
  EXPECT_FLOAT_EQ(cached.degrees, 22.5f);
  // It stays there.
  g_usleep(100 * 1000);
  EXPECT_DOUBLE_EQ(GetPosition(1).pan, 22.5);
}

TEST_F(ContinuousTest, ALaterCommandOnTheAxisSupersedesTheBound) {
  // A new continuous pan without a bound keeps going past the first one's 2 s (90 degrees).
  g_autoptr(GVariant) r1 = Coord(1, "MovePTZ", Move(50, kPan, 0, kKeep, 0, kKeep, Bound(2000)));
  g_autoptr(GVariant) r2 = Coord(1, "MovePTZ", Move(50, kPan, 0, kKeep, 0, kKeep, 0));
  Position p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.pan, 180.0);

  // A position move runs to its target, however long the bound it replaced.
  Control("Reset", nullptr);
  g_autoptr(GVariant) r3 = Coord(1, "MovePTZ", Move(50, kPan, 0, kKeep, 0, kKeep, Bound(500)));
  g_autoptr(GVariant) r4 = Coord(1, "MovePTZ", Move(-120, 0, 0, kKeep, 0, kKeep, 100));
  p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.pan, -120.0);

  // A new bound replaces the old one: the later, shorter one ends the pan.
  Control("Reset", nullptr);
  g_autoptr(GVariant) r5 = Coord(1, "MovePTZ", Move(50, kPan, 0, kKeep, 0, kKeep, Bound(3000)));
  g_autoptr(GVariant) r6 = Coord(1, "MovePTZ", Move(-50, kPan, 0, kKeep, 0, kKeep, Bound(200)));
  p = WaitStill(1);
  EXPECT_GT(p.pan, -20.0);
  EXPECT_LT(p.pan, 20.0);
}

TEST_F(ContinuousTest, ABoundOnPanLeavesATiltStartedLater) {
  g_autoptr(GVariant) r1 = Coord(1, "MovePTZ", Move(50, kPan, 0, kKeep, 0, kKeep, Bound(500)));
  // Tilt at 10 % of 180 deg/s: 18 deg/s, 5 s to its limit; pan keeps its own bound.
  g_autoptr(GVariant) r2 = Coord(1, "MovePTZ", Move(0, kKeep, 10, kPan, 0, kKeep, 0));
  ASSERT_TRUE(WaitFor([] { return GetPosition(1).tilt > 30.0; }));
  Position p = GetPosition(1);
  EXPECT_TRUE(p.moving);
  EXPECT_DOUBLE_EQ(p.pan, 22.5);
  p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.tilt, 90.0);
  EXPECT_DOUBLE_EQ(p.pan, 22.5);
}

TEST_F(ContinuousTest, SpeedAndBoundPacking) {
  struct Case {
    gint value7;
    bool accepted;
    double pan;  // where a continuous pan at 50 % ends
  };
  const Case cases[] = {
      {0, true, 180.0},                                      // no bound: to the limit
      {100, true, 180.0},                                    // a speed only
      {101, false, 0.0},                                     // speed out of range
      {255, false, 0.0},                                     // likewise, with every speed bit set
      {100 | (1 << VELMORA_MOVE_BOUND_SHIFT), true, 0.045},  // 1 ms: stopped on the first tick
      {100 | (VELMORA_MOVE_BOUND_MAX_MS << VELMORA_MOVE_BOUND_SHIFT), true, 180.0},
      {-1, false, 0.0},
      {INT_MIN, false, 0.0},
  };
  for (const Case &c : cases) {
    Control("Reset", nullptr);
    std::string error = CoordError(1, "MovePTZ", Move(50, kPan, 0, kKeep, 0, kKeep, c.value7));
    EXPECT_EQ(error, c.accepted ? "" : std::string(kErr) + "InvalidArgument") << c.value7;
    Position p = WaitStill(1);
    EXPECT_NEAR(p.pan, c.pan, 1e-9) << c.value7;
  }
}

// ---- Clients that leave the bus ----

// Pan at 9 deg/s: a continuous pan at 10 % needs over three minutes to reach its limit, so a
// head that stops did so because its client left.
class DepartureTest : public SimulatorTest {
 protected:
  void SetUp() override { ASSERT_TRUE(StartWith(2, 5, {"--pan-speed", "9"})); }
};

TEST_F(DepartureTest, AClientThatExitsStopsItsContinuousMotionOnly) {
  Actions actions;
  // The other client (this test) pans channel 2 continuously as well.
  g_autoptr(GVariant) r = Coord(2, "MovePTZ", Move(10, kPan, 0, kKeep, 0, kKeep, 0));
  {
    BusClient client({"move", "1", "10", "2", "0", "exit"});
    ASSERT_EQ(client.first_line(), "sent");
    EXPECT_TRUE(client.Exited());
  }
  Action stopped;
  ASSERT_TRUE(actions.WaitStopped(1, &stopped));
  Position p = GetPosition(1);
  EXPECT_FALSE(p.moving);
  EXPECT_LT(p.pan, 5.0);
  EXPECT_EQ(ReadCachedPan(1).status, 0);
  // Channel 2's motion belongs to a client that stays.
  g_usleep(100 * 1000);
  EXPECT_TRUE(GetPosition(2).moving);
  EXPECT_EQ(ReadCachedPan(2).status, 1);
}

TEST_F(DepartureTest, AKilledClientStopsItsContinuousMotion) {
  BusClient client({"move", "1", "-10", "2", "0", "hang"});
  ASSERT_EQ(client.first_line(), "sent");
  g_usleep(100 * 1000);
  EXPECT_TRUE(GetPosition(1).moving);
  client.Kill();
  Position p = WaitStill(1);
  EXPECT_LT(p.pan, 0.0);
  EXPECT_GT(p.pan, -5.0);
}

TEST_F(DepartureTest, AClientGoneBeforeItsCommandIsServedIsStoppedToo) {
  // The call waits 300 ms in the simulator; the client does not wait for the reply.
  Control("SetDelay", g_variant_new("(su)", "MovePTZ", 300u));
  Actions actions;
  {
    BusClient client({"move", "1", "10", "2", "0", "forget"});
    ASSERT_EQ(client.first_line(), "sent");
    EXPECT_TRUE(client.Exited());
  }
  Action stopped;
  ASSERT_TRUE(actions.WaitStopped(1, &stopped));
  EXPECT_FALSE(GetPosition(1).moving);
  EXPECT_LT(GetPosition(1).pan, 1.0);
}

TEST_F(DepartureTest, AnAbsoluteMoveOfAClientThatLeavesRunsToItsEnd) {
  {
    // 18 degrees at 9 deg/s: two seconds, most of them after the client has gone.
    BusClient client({"move", "1", "18", "0", "0", "exit"});
    ASSERT_EQ(client.first_line(), "sent");
    EXPECT_TRUE(client.Exited());
  }
  g_usleep(300 * 1000);
  EXPECT_TRUE(GetPosition(1).moving);
  EXPECT_DOUBLE_EQ(WaitStill(1).pan, 18.0);
}

}  // namespace
