// SPDX-License-Identifier: LGPL-2.1-or-later
// The bus layer against the Coordinator simulator: a preset round trip through the public
// API, and a Coordinator that vanishes in the middle of a sequence of calls.
#include <gtest/gtest.h>
#include <velmora.h>

#include "bus_test_util.h"
#include "dbus/dbus_internal.h"
#include "private_bus.h"
#include "simulator_fixture.h"

namespace {

// Drives the library's public calls over a private bus against a running simulator, which keeps
// its presets between calls. The fixture starts the simulator before velmora_init and cleans the
// library up before the base fixture's own teardown. One test takes presets through create, query,
// goto and remove; the other kills the simulator and starts it again without a second
// velmora_init.
const bool kBus = RegisterPrivateBus();

class BusSimulatorTest : public SimulatorFixture {
 protected:
  BusSimulatorTest() : SimulatorFixture("velmora-sc-XXXXXX") {}
  void SetUp() override {
    ASSERT_TRUE(StartSimulator(2, 8));
    velmora_init();
  }
  void TearDown() override {
    velmora_cleanup();
    SimulatorFixture::TearDown();
  }
};

TEST_F(BusSimulatorTest, PresetRoundTrip) {
  g_autoptr(GError) error = nullptr;
  gint door = -1, gate = -1;
  ASSERT_TRUE(velmora_create_preset_name(1, "test", 1, "door", &door, &error)) << error->message;
  ASSERT_TRUE(velmora_create_preset_name(1, "test", 1, "gate", &gate, &error));
  EXPECT_NE(door, gate);

  // A name that already exists is the Coordinator's error, passed on as GDBus made it.
  gint again = 0;
  EXPECT_FALSE(velmora_create_preset_name(1, "test", 1, "door", &again, &error));
  // The failed call overwrites the 0 with -1, so a caller cannot take an old value for a new
  // preset's number.
  EXPECT_EQ(again, -1);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_dbus_error_is_remote_error(error));
  g_clear_error(&error);

  gchar **presets = nullptr;
  guint16 count = 0;
  ASSERT_TRUE(velmora_query_presets(1, "test", 1, FALSE, &presets, &count, &error));
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(presets[0], "door");
  EXPECT_STREQ(presets[1], "gate");
  // The caller owns both the strings and the array, so the strings go first.
  for (int i = 0; i < count; i++) g_free(presets[i]);
  g_clear_pointer(&presets, g_free);

  EXPECT_TRUE(velmora_goto_preset_name(TRUE, 1, "test", 1, "gate", 0, nullptr, nullptr, &error));
  EXPECT_TRUE(velmora_goto_preset_number(TRUE, 1, "test", 1, door, 0, nullptr, nullptr, &error));
  EXPECT_TRUE(velmora_remove_preset_name(1, "test", 1, "gate", &error));
  // The name was removed just above, so this call fails and sets error, which has to be null again
  // before the next call.
  EXPECT_FALSE(velmora_goto_preset_name(TRUE, 1, "test", 1, "gate", 0, nullptr, nullptr, &error));
  g_clear_error(&error);
  EXPECT_TRUE(velmora_remove_preset_number(1, "test", 1, door, &error));
  // Channel 2 keeps its own presets.
  ASSERT_TRUE(velmora_query_presets(2, "test", 1, FALSE, &presets, &count, &error));
  EXPECT_EQ(presets, nullptr);

  PTZDriverCapabilities *caps = nullptr;
  ASSERT_TRUE(velmora_get_ptz_driver_capabilities(2, &caps, &error));
  g_free(caps);
}

TEST_F(BusSimulatorTest, CoordinatorVanishesAndComesBack) {
  ASSERT_TRUE(velmora_goto_home(TRUE, 1, "test", 1, 0, nullptr, nullptr, nullptr));
  simulator_.Kill();
  for (int i = 0; i < 3; i++) {
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(velmora_goto_home(TRUE, 1, "test", 1, 0, nullptr, nullptr, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_DBUS_ERROR) << error->message;
    // The failed call dropped the channel's proxy, so the next pass starts without one and must
    // fail the same way.
    EXPECT_EQ(peek_channel_proxy(1), nullptr);
  }
  ASSERT_TRUE(StartSimulator(2, 8));
  g_autoptr(GError) error = nullptr;
  // The same library state recovers by itself once the name has an owner again.
  EXPECT_TRUE(velmora_goto_home(TRUE, 1, "test", 1, 0, nullptr, nullptr, &error))
      << (error ? error->message : "");
  gint index = -1;
  EXPECT_TRUE(velmora_add_user_group("ops", TRUE, 0, 0, 0, &index, &error));
}

}  // namespace
