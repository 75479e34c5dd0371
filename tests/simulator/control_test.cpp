// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's control interface and its faults: failing, delaying, leaving the bus, recording,
// resetting.

#include "sim_test_util.h"

namespace {

// Drives the simulator over a bus registered during static initialisation. The tests arm a fault
// or change state through Control, then make ordinary calls on the Coordinator, socket and
// user-group names and check the replies, the recorded calls or the head's position. An armed
// fault stays in the simulator across calls until it is used up, cancelled or reset, so the order
// of arming and calling decides each result. The last test sets its faults with start arguments
// instead.
const bool kBus = RegisterPrivateBus();

// All three calls carry an empty tuple, though FailNext takes arguments: the expected error is
// about the method not existing, so the arguments play no part.
TEST_F(SimulatorTest, WithoutTestControlThereIsNoControlObject) {
  ASSERT_TRUE(StartWith(1, 5, {}, SimulatorProcess::Control::kAbsent));
  for (const char *method : {"GetCalls", "Reset", "FailNext"}) {
    std::string error;
    g_autoptr(GVariant) reply =
        Call(kCoordinator, kControlPath, kControl, method, g_variant_new("()"), nullptr, &error);
    EXPECT_EQ(reply, nullptr) << method;
    EXPECT_EQ(error, "org.freedesktop.DBus.Error.UnknownMethod") << method;
  }
  // The Coordinator itself is served as ever.
  g_autoptr(GVariant) r = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
}

TEST_F(SimulatorTest, FailNextFailsThatManyCallsOfAnyMethod) {
  struct Case {
    const char *destination;
    std::string path;
    const char *interface;
    const char *method;
    // Faults are matched by bare method name, without the interface. That is how the last row can
    // make the standard Properties Get fail.
    const char *member;  // the name given to FailNext
    // A function rather than a ready value, because a new GVariant is floating and the call that
    // takes it consumes it; each row needs three.
    GVariant *(*parameters)();
  };
  // The rows share one simulator and run in order. Add's third call goes through before Remove
  // asks for id 0, so keep Add ahead of Remove.
  Case cases[] = {
      {kCoordinator, ChannelPath(1), kCoordinator, "GotoHome", "GotoHome",
       [] { return g_variant_new("(sii)", "t", 1, 0); }},
      {kSocket, SocketPath(1), kSocket, "GetSocket", "GetSocket",
       []() -> GVariant * { return nullptr; }},
      {kUserGroups, kUserGroupsPath, kUserGroups, "Add", "Add",
       [] { return g_variant_new("(sbiii)", "g", FALSE, 0, 0, 0); }},
      {kUserGroups, kUserGroupsPath, kUserGroups, "Remove", "Remove",
       [] { return g_variant_new("(i)", 0); }},
      {kCoordinator, ChannelPath(2), "org.freedesktop.DBus.Properties", "Get", "Get",
       [] { return g_variant_new("(ss)", kCoordinator, "DriverMoveCapabilities"); }},
  };
  for (Case &c : cases) {
    // With a count of 2, calls 0 and 1 in the loop fail and the third, after it, goes through.
    Control("FailNext", g_variant_new("(suss)", c.member, 2u, "com.example.Error.Boom", "boom"));
    for (int i = 0; i < 2; i++) {
      std::string error;
      g_autoptr(GVariant) reply =
          Call(c.destination, c.path, c.interface, c.method, c.parameters(), nullptr, &error);
      EXPECT_EQ(error, "com.example.Error.Boom") << c.method << " call " << i;
    }
    std::string error;
    g_autoptr(GVariant) reply =
        Call(c.destination, c.path, c.interface, c.method, c.parameters(), nullptr, &error);
    EXPECT_EQ(error, "") << c.method << " after the failures";
  }
  // The default error name, and count 0 cancelling.
  Control("FailNext", g_variant_new("(suss)", "MovePTZ", 1u, "", ""));
  EXPECT_EQ(CoordError(1, "MovePTZ", Move(1, 0, 0, 0, 100, 0, 0)), std::string(kErr) + "Injected");
  Control("FailNext", g_variant_new("(suss)", "MovePTZ", 5u, "", ""));
  // A new count replaces the pending one instead of adding to it: 5 and then 0 leaves no failure
  // for the move below.
  Control("FailNext", g_variant_new("(suss)", "MovePTZ", 0u, "", ""));
  g_autoptr(GVariant) r = Coord(1, "MovePTZ", Move(1, 0, 0, 0, 100, 0, 0));
}

// Runs when the main context dispatches the reply. It sets first on success and failure alike, so
// a waiter need only watch that flag; second stays empty when the call succeeded.
void OnAsyncReply(GObject *source, GAsyncResult *result, gpointer data) {
  auto *out = static_cast<std::pair<bool, std::string> *>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  out->first = true;
  out->second = ErrorName(error);
}

TEST_F(SimulatorTest, SetDelayHoldsOneReplyWithoutBlockingTheOthers) {
  Control("SetDelay", g_variant_new("(su)", "QueryPresets", 2000u));
  std::pair<bool, std::string> done{false, ""};
  // The call's timeout of 10000 ms is well above the 2000 ms delay, so the reply ends the wait and
  // not a timeout.
  g_dbus_connection_call(Bus(), kCoordinator, ChannelPath(1).c_str(), kCoordinator, "QueryPresets",
                         g_variant_new("(sib)", "t", 1, FALSE), G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, OnAsyncReply, &done);
  // Other methods are answered while that reply waits.
  g_autoptr(GVariant) r = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  Control("ClearCalls", nullptr);
  // The callback can only run while this context is iterated. Without draining it, the check below
  // would pass even if the reply had already come.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(done.first);
  ASSERT_TRUE(WaitFor([&] { return done.first; }));
  EXPECT_EQ(done.second, "");
  // SetDelay 0 ends the delay.
  Control("SetDelay", g_variant_new("(su)", "QueryPresets", 0u));
  EXPECT_EQ(QueryPresets(1, false).size(), 0u);
}

TEST_F(SimulatorTest, LeaveBusReleasesTheNamesAndTakesThemBack) {
  // The two waits and the failing call must all fit into these 800 ms, before the names return.
  Control("LeaveBus", g_variant_new("(u)", 800u));
  EXPECT_TRUE(WaitForBusNameGone(kCoordinator, 5000));
  EXPECT_TRUE(WaitForBusNameGone(kSocket, 5000));
  std::string error;
  g_autoptr(GVariant) gone = Call(kCoordinator, ChannelPath(1), kCoordinator, "GotoHome",
                                  g_variant_new("(sii)", "t", 1, 0), nullptr, &error);
  // Only the presence of an error is checked, not its name.
  EXPECT_NE(error, "");
  EXPECT_TRUE(WaitForBusName(kSocket, 5000));
  EXPECT_TRUE(WaitForBusName(kUserGroups, 5000));
  g_autoptr(GVariant) back = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
}

TEST_F(SimulatorTest, GetCallsRecordsBusAndSocketCalls) {
  Control("ClearCalls", nullptr);
  g_autoptr(GVariant) r = Coord(2, "GotoHome", g_variant_new("(sii)", "me", 3, 40));
  std::string error;
  g_autoptr(GVariant) failed = Call(kCoordinator, ChannelPath(1), kCoordinator, "RemovePresetName",
                                    g_variant_new("(sis)", "t", 1, "none"), nullptr, &error);
  // Asking for the path is itself a bus call, and gives the GetSocket record expected at index 2.
  std::string path = GetSocketPath(1);
  PtzSocketClient *client = ptz_socket_client_command_new(path.c_str(), 5000, 1);
  ASSERT_NE(client, nullptr);
  ArrayPtr payload(Payload("q", {9, 1}));
  Reply reply = Send(client, 28, 77, payload.get());
  EXPECT_EQ(reply.result, PTZ_SOCKET_OK);
  g_object_unref(client);

  Calls calls;
  GetCalls(&calls);
  // GotoHome, RemovePresetName, GetSocket and the socket command, in the order sent; the
  // ClearCalls above is not among them. Asserted because the indexing below relies on it.
  ASSERT_EQ(calls.methods.size(), 4u);
  EXPECT_EQ(calls.paths[0], ChannelPath(2));
  EXPECT_EQ(calls.methods[0], "GotoHome");
  g_autofree gchar *args0 = g_variant_print(calls.args[0], FALSE);
  EXPECT_STREQ(args0, "('me', 3, 40)");
  // Failed calls are recorded too.
  EXPECT_EQ(calls.methods[1], "RemovePresetName");
  EXPECT_EQ(calls.methods[2], "GetSocket");
  EXPECT_EQ(calls.paths[3], "socket:1");
  // A socket command is recorded under its number as decimal text, with its raw payload as a byte
  // array in place of an argument tuple.
  EXPECT_EQ(calls.methods[3], "28");
  ASSERT_TRUE(g_variant_is_of_type(calls.args[3], G_VARIANT_TYPE_BYTESTRING));
  gsize n = 0;
  const guint8 *bytes =
      static_cast<const guint8 *>(g_variant_get_fixed_array(calls.args[3], &n, 1));
  // Equal lengths are asserted first so that memcmp stays inside both buffers.
  ASSERT_EQ(n, payload->len);
  EXPECT_EQ(memcmp(bytes, payload->data, n), 0);

  Control("ClearCalls", nullptr);
  Calls none;
  GetCalls(&none);
  EXPECT_TRUE(none.methods.empty());
}

TEST_F(SimulatorTest, ResetRestoresTheStartState) {
  EXPECT_EQ(CreatePreset(1, "door"), 1);
  // Three failures are left pending; the GotoHome after Reset would meet the first of them if
  // Reset kept them.
  Control("FailNext", g_variant_new("(suss)", "GotoHome", 3u, "", ""));
  Control("SetDriverCapabilities", g_variant_new("(iii)", 0, 5, 6));
  g_autoptr(GVariant) m = Coord(1, "MovePTZ", Move(30, 0, 0, 0, 100, 0, 0));
  Control("Reset", nullptr);
  EXPECT_TRUE(QueryPresets(1, false).empty());
  // Read once, without waiting: Reset must already have stopped the head and put it back at 0 when
  // it replies, not let it run on to 30.
  Position p = GetPosition(1);
  EXPECT_FALSE(p.moving);
  EXPECT_DOUBLE_EQ(p.pan, 0.0);
  g_autoptr(GVariant) r = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  EXPECT_EQ(IntProperty(1, "DriverMoveCapabilities"), 63);
}

TEST_F(SimulatorTest, CommandLineFaults) {
  // The --fail value is method, count, error name and message, separated by colons. With a count
  // of 1 the first GotoHome fails and the second goes through.
  ASSERT_TRUE(StartWith(1, 5,
                        {"--fail", "GotoHome:1:com.example.Error.Cli:from the command line",
                         "--delay", "QueryPresets:10", "--move-capabilities", "7"}));
  EXPECT_EQ(CoordError(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0)), "com.example.Error.Cli");
  g_autoptr(GVariant) r = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  EXPECT_TRUE(QueryPresets(1, false).empty());
  // The start argument replaces the default of 63 that the reset test expects.
  EXPECT_EQ(IntProperty(1, "DriverMoveCapabilities"), 7);
}

}  // namespace
