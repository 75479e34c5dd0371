// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's bus calls against the python-dbusmock template of the Coordinator, as an
// application's own tests would run them.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <velmora.h>

#include <string>

#include "private_bus.h"
#include "test_config.h"

namespace {

// Drives the velmora C calls against a python-dbusmock process, which SetUp spawns for each test
// and TearDown ends. Beside the library stands call(), the test's own way over the system bus:
// has_owner uses it to see whether a name is up, and calls_of uses it to read back what the mock
// recorded. The order matters: the mock has to own its socket name before velmora_init runs, and
// velmora_cleanup comes before the mock is killed.
const bool kBus = RegisterPrivateBus();

const char kChannel1[] = "/com/tavoro/PTZ/Coordinator/1";

// Takes over a floating args and returns a reference the caller has to release. A failed call, a
// reply of another type than reply_type or no answer within 5000 ms gives null and a test failure
// that does not stop the test, so callers check for null.
GVariant *call(const char *dest, const char *path, const char *interface, const char *method,
               GVariant *args, const char *reply_type) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_autoptr(GError) error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(bus, dest, path, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &error);
  EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
  return reply;
}

// The bus daemon itself answers, so asking about a name nobody owns is no error. If the call
// fails, owned keeps its FALSE and the name counts as absent.
bool has_owner(const char *name) {
  g_autoptr(GVariant) reply =
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
           g_variant_new("(s)", name), "(b)");
  gboolean owned = FALSE;
  if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
  return owned;
}

// The arguments of every call of method on the object, as GVariant text, in order.
std::vector<std::string> calls_of(const char *path, const char *method) {
  std::vector<std::string> out;
  g_autoptr(GVariant) reply = call("com.tavoro.PTZ.Coordinator", path, "org.freedesktop.DBus.Mock",
                                   "GetMethodCalls", g_variant_new("(s)", method), "(a(tav))");
  if (reply == nullptr) return out;
  // The reply is a tuple around one array. Each entry has type (tav): child 1 holds the arguments,
  // and the number in child 0 is left out because it cannot be predicted.
  g_autoptr(GVariant) list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); i++) {
    g_autoptr(GVariant) entry = g_variant_get_child_value(list, i);
    g_autoptr(GVariant) args = g_variant_get_child_value(entry, 1);
    // FALSE leaves out type annotations: a 7 prints as <7> whatever its integer type, so the
    // comparisons check values but not integer widths.
    g_autofree gchar *text = g_variant_print(args, FALSE);
    out.emplace_back(text);
  }
  return out;
}

class DbusmockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Set(2, 16);
    // The JSON after -p sets what the tests expect back: move_capabilities 5, and one preset,
    // door, which makes the next one created number 2.
    const gchar *argv[] = {"/usr/bin/python3",
                           "-m",
                           "dbusmock",
                           "--system",
                           "--template",
                           VELMORA_DBUSMOCK_TEMPLATE,
                           "-p",
                           R"({"channels": 2, "move_capabilities": 5, "presets": ["door"]})",
                           nullptr};
    g_autoptr(GError) error = nullptr;
    // DO_NOT_REAP_CHILD leaves the child to the waitpid in TearDown. The message is evaluated on
    // failure alone, when error is set.
    ASSERT_TRUE(g_spawn_async(
        nullptr, const_cast<gchar **>(argv), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
        nullptr, &pid_, &error))
        << error->message;
    // Up to 200 waits of 25 ms, about 5 s, for the interpreter to start and claim the name.
    for (int i = 0; i < 200 && !has_owner("com.tavoro.PTZ.Coordinator.Socket"); i++)
      g_usleep(25 * 1000);
    ASSERT_TRUE(has_owner("com.tavoro.PTZ.Coordinator.Socket")) << "the mock did not come up";
    ASSERT_TRUE(velmora_init());
  }
  // gtest also runs this after a failed assertion in SetUp. If the spawn failed, pid_ is still 0,
  // and kill(0) would signal the test's own process group.
  void TearDown() override {
    velmora_cleanup();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
    }
    // Waits up to 2 s for the name to go, so that the next SetUp does not take the old mock for
    // its own.
    for (int i = 0; i < 100 && has_owner("com.tavoro.PTZ.Coordinator"); i++) g_usleep(20 * 1000);
  }

  TestConfig config_;
  GPid pid_ = 0;
};

// Motion and preset calls reach the mock with their arguments unchanged, and its answers
// (presets, capabilities, user group index) come back through the library.
TEST_F(DbusmockTest, BusCallsReachTheMockAndItsAnswersComeBack) {
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(velmora_move_ptz_orvex(TRUE, 1, "mock", 7, 12.5, 0, -3.25, 1, 250, 0, 80, nullptr,
                                     nullptr, &error))
      << error->message;
  ASSERT_TRUE(velmora_goto_home(TRUE, 1, "mock", 7, 100, nullptr, nullptr, &error));
  // The channel selects the object path and is not among the recorded arguments; neither is the
  // leading TRUE.
  EXPECT_EQ(
      calls_of(kChannel1, "MovePTZ"),
      std::vector<std::string>{"[<'mock'>, <7>, <12.5>, <0>, <-3.25>, <1>, <250>, <0>, <80>]"});
  EXPECT_EQ(calls_of(kChannel1, "GotoHome"), std::vector<std::string>{"[<'mock'>, <7>, <100>]"});

  gint number = 0;
  ASSERT_TRUE(velmora_create_preset_name(1, "mock", 7, "window", &number, &error));
  EXPECT_EQ(number, 2);
  gchar **presets = nullptr;
  guint16 count = 0;
  ASSERT_TRUE(velmora_query_presets(1, "mock", 7, FALSE, &presets, &count, &error));
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(presets[0], "door");
  EXPECT_STREQ(presets[1], "window");
  // The caller owns both the strings and the array: strings first, then the array that points to
  // them.
  for (guint16 i = 0; i < count; i++) g_free(presets[i]);
  g_free(presets);

  PTZDriverCapabilities *caps = nullptr;
  ASSERT_TRUE(velmora_get_ptz_driver_capabilities(2, &caps, &error));
  EXPECT_EQ(caps->move_capabilities, 5);
  EXPECT_EQ(caps->extra_capabilities, 31);
  g_free(caps);

  gint index = -1;
  ASSERT_TRUE(velmora_add_user_group("ops", TRUE, 1, 2, 3, &index, &error));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(velmora_remove_user_group(index, &error));
}

// user_data is the test's local string, so the test unsubscribes before it returns.
void on_event(GVariant *parameters, gpointer user_data) {
  g_autofree gchar *text = g_variant_print(parameters, FALSE);
  *static_cast<std::string *>(user_data) = text;
}

// EmitPtzAction on the mock reaches a subscriber; GetSocket is not faked, and a socket
// command fails instead of hanging.
TEST_F(DbusmockTest, EventsArriveAndSocketCommandsFailCleanly) {
  g_autoptr(GError) error = nullptr;
  std::string event;
  guint id = velmora_subscribe_event_ptz_moving(1, on_event, &event, &error);
  ASSERT_NE(id, 0u) << error->message;
  g_autoptr(GVariant) done =
      call("com.tavoro.PTZ.Coordinator", "/com/tavoro/PTZ/Coordinator", "org.freedesktop.DBus.Mock",
           "EmitPtzAction", g_variant_new("(isddd)", 1, "stopped", 45.0, -10.0, 2.0), "()");
  // The handler runs from the main context, which nothing else iterates here; without these turns
  // event would stay empty. The limit is about 2 s.
  for (int i = 0; i < 200 && event.empty(); i++) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(10 * 1000);
  }
  EXPECT_EQ(event, "(1, 'stopped', 45.0, -10.0, 2.0)");
  EXPECT_TRUE(velmora_unsubscribe_event(id, &error));

  gint r1 = 0, r2 = 0, r3 = 0;
  EXPECT_FALSE(velmora_queue(1, 1, "mock", 7, 1, &r1, &r2, &r3, nullptr, nullptr, &error));
}

}  // namespace
