// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's bus methods: reply types, bad requests, user groups, GetSocket.
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_test_util.h"

namespace {

// The initializer runs before main, so the bus is registered before gtest starts the first test.
const bool kBus = RegisterPrivateBus();

// Calls each method with arguments it must accept and checks the reply's shape, then two calls the
// bus layer refuses. The rows run in order against one simulator, and later rows rely on earlier
// ones: the TRUE in the two SetPreset rows lets them create presets 1 and "a" for the Goto rows,
// CreatePreset makes the "b" that RemovePresetName deletes, and Add makes the group that Remove
// takes away at index 0.
TEST_F(SimulatorTest, EveryMethodAnswersWithItsReplyType) {
  struct Case {
    const char *destination;
    std::string path;
    const char *interface;
    const char *method;
    // g_variant_new returns a floating reference, so a row's value is meant for a single call and
    // the table can't be looped over twice.
    GVariant *parameters;
    const char *reply_type;
  };
  const std::string ch1 = ChannelPath(1);
  const char *props = "org.freedesktop.DBus.Properties";
  Case cases[] = {
      {kCoordinator, ch1, kCoordinator, "MovePTZ", Move(10, 0, 5, 0, 200, 0, 0), "()"},
      {kCoordinator, ch1, kCoordinator, "SetPresetNumber", g_variant_new("(siib)", "t", 1, 1, TRUE),
       "()"},
      {kCoordinator, ch1, kCoordinator, "SetPresetName", g_variant_new("(sisb)", "t", 1, "a", TRUE),
       "()"},
      {kCoordinator, ch1, kCoordinator, "GotoPresetNumber", g_variant_new("(siii)", "t", 1, 1, 0),
       "()"},
      {kCoordinator, ch1, kCoordinator, "GotoPresetName", g_variant_new("(sisi)", "t", 1, "a", 50),
       "()"},
      {kCoordinator, ch1, kCoordinator, "GotoHome", g_variant_new("(sii)", "t", 1, 100), "()"},
      {kCoordinator, ch1, kCoordinator, "QueryPresets", g_variant_new("(sib)", "t", 1, FALSE),
       "(as)"},
      {kCoordinator, ch1, kCoordinator, "CreatePreset", g_variant_new("(sis)", "t", 1, "b"), "(i)"},
      {kCoordinator, ch1, kCoordinator, "RemovePresetNumber", g_variant_new("(sii)", "t", 1, 1),
       "()"},
      {kCoordinator, ch1, kCoordinator, "RemovePresetName", g_variant_new("(sis)", "t", 1, "b"),
       "()"},
      {kCoordinator, ch1, props, "Get",
       g_variant_new("(ss)", kCoordinator, "DriverMoveCapabilities"), "(v)"},
      {kCoordinator, ch1, props, "Get",
       g_variant_new("(ss)", kCoordinator, "DriverExtraCapabilities"), "(v)"},
      {kUserGroups, kUserGroupsPath, kUserGroups, "Add",
       g_variant_new("(sbiii)", "g", TRUE, 1, 2, 3), "(i)"},
      {kUserGroups, kUserGroupsPath, kUserGroups, "Remove", g_variant_new("(i)", 0), "()"},
      {kSocket, SocketPath(2), kSocket, "GetSocket", nullptr, "(s)"},
  };
  for (Case &c : cases) {
    // Declared inside the loop so that a failure message never shows the error text of an earlier
    // row.
    std::string error;
    g_autoptr(GVariant) reply =
        Call(c.destination, c.path, c.interface, c.method, c.parameters, c.reply_type, &error);
    EXPECT_NE(reply, nullptr) << c.method << ": " << error;
  }
  // The capability properties hold an "i" with the configured values (-1: no "i").
  EXPECT_EQ(IntProperty(1, "DriverExtraCapabilities"), 31);
  // Other signatures are refused by the bus layer.
  EXPECT_EQ(CoordError(1, "MovePTZ", g_variant_new("(si)", "t", 1)),
            "org.freedesktop.DBus.Error.InvalidArgs");
  // A method name the interface lacks gets a different error from a known method with the wrong
  // argument types, so callers can tell the two apart.
  EXPECT_EQ(CoordError(1, "Unheard", nullptr), "org.freedesktop.DBus.Error.UnknownMethod");
}

// Two kinds of refusal are told apart: InvalidArgument for a value no preset could have,
// UnknownPreset for a proper value that matches nothing. With only preset 1 stored, number 2 is
// unknown, while 0, -1 and 6 are invalid.
TEST_F(SimulatorTest, BadRequestsGetErrorsAndTheSimulatorKeepsServing) {
  // The fixed starting state: rows below need preset 1 to exist, so that GotoPresetNumber with 101
  // fails on that last argument and not on a missing preset, and so that a second "door" is a
  // duplicate.
  EXPECT_EQ(CreatePreset(1, "door"), 1);
  const std::string huge(1 << 20, 'x');
  // One character over the limit; max_name below sits exactly on it and must be accepted.
  const std::string long_name(257, 'n');
  const std::string max_name(256, 'm');
  const std::string invalid = std::string(kErr) + "InvalidArgument";
  const std::string unknown = std::string(kErr) + "UnknownPreset";
  struct Case {
    const char *method;
    GVariant *parameters;
    std::string error;
  };
  // The trailing boolean decides what a SetPreset call does with an unused preset: FALSE with
  // number 3 is refused as unknown, where TRUE would create it. Rows with TRUE therefore fail on
  // the number or name alone.
  Case cases[] = {
      {"RemovePresetNumber", g_variant_new("(sii)", "t", 1, 2), unknown},
      {"RemovePresetNumber", g_variant_new("(sii)", "t", 1, 0), invalid},
      {"RemovePresetNumber", g_variant_new("(sii)", "t", 1, -1), invalid},
      {"RemovePresetNumber", g_variant_new("(sii)", "t", 1, 6), invalid},
      {"RemovePresetNumber", g_variant_new("(sii)", "t", 1, G_MININT32), invalid},
      {"RemovePresetName", g_variant_new("(sis)", "t", 1, "nope"), unknown},
      {"RemovePresetName", g_variant_new("(sis)", "t", 1, ""), invalid},
      {"RemovePresetName", g_variant_new("(sis)", "t", 1, huge.c_str()), invalid},
      {"SetPresetNumber", g_variant_new("(siib)", "t", 1, 0, TRUE), invalid},
      {"SetPresetNumber", g_variant_new("(siib)", "t", 1, G_MAXINT32, TRUE), invalid},
      {"SetPresetNumber", g_variant_new("(siib)", "t", 1, 3, FALSE), unknown},
      {"SetPresetName", g_variant_new("(sisb)", "t", 1, "", TRUE), invalid},
      {"SetPresetName", g_variant_new("(sisb)", "t", 1, long_name.c_str(), TRUE), invalid},
      {"SetPresetName", g_variant_new("(sisb)", "t", 1, "nope", FALSE), unknown},
      {"GotoPresetNumber", g_variant_new("(siii)", "t", 1, 3, 0), unknown},
      {"GotoPresetNumber", g_variant_new("(siii)", "t", 1, 6, 0), invalid},
      {"GotoPresetNumber", g_variant_new("(siii)", "t", 1, 1, 101), invalid},
      {"GotoPresetName", g_variant_new("(sisi)", "t", 1, "nope", 0), unknown},
      {"GotoPresetName", g_variant_new("(sisi)", "t", 1, "", 0), invalid},
      {"GotoPresetName", g_variant_new("(sisi)", "t", 1, huge.c_str(), 0), invalid},
      {"GotoHome", g_variant_new("(sii)", "t", 1, -1), invalid},
      {"CreatePreset", g_variant_new("(sis)", "t", 1, ""), invalid},
      {"CreatePreset", g_variant_new("(sis)", "t", 1, long_name.c_str()), invalid},
      {"CreatePreset", g_variant_new("(sis)", "t", 1, "door"), std::string(kErr) + "PresetExists"},
      {"MovePTZ", Move(0, 5, 0, 0, 100, 0, 0), invalid},
      {"MovePTZ", Move(101, 2, 0, 0, 100, 0, 0), invalid},
      {"MovePTZ", Move(0, 0, 0, 0, -101, 2, 0), invalid},
      {"MovePTZ", Move(0, 0, 0, 0, 100, -1, 0), invalid},
      {"MovePTZ", Move(NAN, 0, 0, 0, 100, 0, 0), invalid},
      {"MovePTZ", Move(0, 0, INFINITY, 0, 100, 0, 0), invalid},
      {"MovePTZ", Move(0, 0, 0, 0, 100, 0, 1000), invalid},
  };
  for (Case &c : cases) {
    EXPECT_EQ(CoordError(1, c.method, c.parameters), c.error) << c.method;
    // A refused request must change nothing, so the list is compared after every row, not once at
    // the end. The query also shows that the simulator still answers.
    EXPECT_EQ(QueryPresets(1, false), std::vector<std::string>{"door"}) << "after " << c.method;
  }
  // The longest accepted name, and a huge caller tag, which is never looked at.
  EXPECT_EQ(CreatePreset(1, max_name.c_str()), 2);
  g_autoptr(GVariant) r = Coord(1, "GotoHome", g_variant_new("(sii)", huge.c_str(), 1, 0));

  // Shared by the calls below, so each expectation has to directly follow its own call. They pass
  // no reply type because an error is expected.
  std::string error;
  g_autoptr(GVariant) u1 = Call(kUserGroups, kUserGroupsPath, kUserGroups, "Remove",
                                g_variant_new("(i)", 12345), nullptr, &error);
  EXPECT_EQ(error, std::string(kErr) + "UnknownUserGroup");
  // The same huge string that passes as GotoHome's caller tag is refused here, because as a group
  // name it is real input.
  g_autoptr(GVariant) u2 =
      Call(kUserGroups, kUserGroupsPath, kUserGroups, "Add",
           g_variant_new("(sbiii)", huge.c_str(), TRUE, 0, 0, 0), nullptr, &error);
  EXPECT_EQ(error, invalid);
  g_autoptr(GVariant) p1 =
      Call(kCoordinator, ChannelPath(1), "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", kCoordinator, "NoSuchProperty"), nullptr, &error);
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");
  g_autoptr(GVariant) c1 = Call(kCoordinator, kControlPath, kControl, "EmitPtzAction",
                                g_variant_new("(is)", 9, "moving"), nullptr, &error);
  EXPECT_EQ(error, std::string(kErr) + "UnknownChannel");
  // Checked last, after all the oversized and malformed requests have gone through.
  EXPECT_TRUE(Alive());
}

TEST_F(SimulatorTest, UserGroupsTakeTheLowestFreeIndex) {
  auto add = [](const char *name) {
    g_autoptr(GVariant) reply = Call(kUserGroups, kUserGroupsPath, kUserGroups, "Add",
                                     g_variant_new("(sbiii)", name, FALSE, 1, 2, 3), "(i)");
    // A value no successful Add returns here, so a failed call can't be mistaken for index 0.
    gint index = -100;
    if (reply != nullptr) g_variant_get(reply, "(i)", &index);
    return index;
  };
  EXPECT_EQ(add("a"), 0);
  EXPECT_EQ(add("b"), 1);
  EXPECT_EQ(add("c"), 2);
  g_autoptr(GVariant) r =
      Call(kUserGroups, kUserGroupsPath, kUserGroups, "Remove", g_variant_new("(i)", 1), "()");
  EXPECT_NE(r, nullptr);
  // Index 1 was freed while 0 and 2 stayed taken, so "d" fills the gap. A plain counter would give
  // 3, which goes to "e" only once 0 to 2 are full again.
  EXPECT_EQ(add("d"), 1);
  EXPECT_EQ(add("e"), 3);
}

// Works on whole messages because the descriptor travels beside the body, which holds only its
// path string.
TEST_F(SimulatorTest, GetSocketHandsOutAPathAndADescriptor) {
  for (int channel = 1; channel <= 2; channel++) {
    g_autoptr(GDBusMessage) reply = GetSocketMessage(channel);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(g_dbus_message_get_message_type(reply), G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
    const gchar *path = nullptr;
    // The & form borrows the string from the message body, so path is valid only while reply lives
    // and must not be freed.
    g_variant_get(g_dbus_message_get_body(reply), "(&s)", &path);
    EXPECT_EQ(std::string(path), socket_dir_ + "/ch" + std::to_string(channel) + ".sock");
    struct stat st;
    ASSERT_EQ(g_stat(path, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    GUnixFDList *fds = g_dbus_message_get_unix_fd_list(reply);
    ASSERT_NE(fds, nullptr);
    ASSERT_EQ(g_unix_fd_list_get_length(fds), 1);
    // Returns a duplicate that the caller owns, hence the close below; the list keeps its own
    // descriptor. On failure it gives -1.
    gint fd = g_unix_fd_list_get(fds, 0, nullptr);
    ASSERT_GE(fd, 0);
    // Asking for SO_TYPE fails on anything but a socket, so this proves both that the descriptor
    // is one and that it is a stream.
    int type = 0;
    socklen_t len = sizeof type;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    close(fd);
  }
  // GetSocketNoFdList: the next reply carries the path alone.
  Control("GetSocketNoFdList", g_variant_new("(u)", 1u));
  g_autoptr(GDBusMessage) bare = GetSocketMessage(1);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(g_dbus_message_get_message_type(bare), G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
  EXPECT_EQ(g_dbus_message_get_unix_fd_list(bare), nullptr);
  // The count of 1 was used up by the previous reply, so the descriptor list must be back.
  g_autoptr(GDBusMessage) again = GetSocketMessage(1);
  EXPECT_NE(g_dbus_message_get_unix_fd_list(again), nullptr);
}

}  // namespace
