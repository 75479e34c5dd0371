// SPDX-License-Identifier: LGPL-2.1-or-later
// Lifecycle and configuration: init, clean-up, the counts, the channel check and the bus
// layer's state, against a recording peer on a private bus.
#include <gtest/gtest.h>
#include <velmora.h>
#include <velmora_common/wire.h>

#include "dbus/dbus_internal.h"
#include "front/front_internal.h"
#include "log_capture.h"
#include "private_bus.h"
#include "recording_peer.h"
#include "test_config.h"

namespace {

// Drives the library through init, use and clean-up, and checks the counts, errors, proxies and
// recorded bus calls that result. The initialiser here calls RegisterPrivateBus during static
// initialisation, before a test body runs. Each test writes its configuration through the
// fixture's config_ and then calls velmora_init, which picks up the channel and preset counts.
// Those counts are process-wide and outlive clean-up, so a test sets the values it relies on,
// while the proxy table goes away with clean-up. Tests that expect traffic own the coordinator
// name with a RecordingPeer before making a call.
const bool kBus = RegisterPrivateBus();

// Returns void because ASSERT_NE needs it. A null error ends only this helper, before the
// dereferences below, and the calling test carries on.
void ExpectVelmoraError(const GError *error, const char *message) {
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, velmora_error_quark());
  EXPECT_EQ(error->code, 127);
  EXPECT_STREQ(error->message, message);
}

class LifecycleTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals, including a RecordingPeer, are destroyed, but while config_
  // still exists.
  void TearDown() override { velmora_cleanup(); }
  TestConfig config_;
};

TEST_F(LifecycleTest, ErrorDomainIsTheNamedQuark) {
  EXPECT_EQ(velmora_error_quark(), g_quark_from_string("velmora_error_quark"));
  EXPECT_EQ(velmora_error_quark(), velmora_error_quark());
}

struct ConfigCase {
  const char *name;
  const char *contents;  // nullptr: no file
  gint channels;
  gint max_presets;
};

// Row order matters, because no row resets the counts. The third row stores MaxPresets=-2, and the
// next two, which supply no usable key, still expect 1 and -2.
TEST_F(LifecycleTest, ConfigurationRules) {
  // Every row starts from a fresh clean-up; earlier values carry over where a key is absent,
  // so each row sets both keys or states what it inherits.
  const ConfigCase rows[] = {
      {"both keys", "[PTZProperties]\nChannels=3\nMaxPresets=8\n", 3, 8},
      {"zero channels become one", "[PTZProperties]\nChannels=0\nMaxPresets=5\n", 1, 5},
      {"negative channels become one", "[PTZProperties]\nChannels=-4\nMaxPresets=-2\n", 1, -2},
      {"absent keys keep the earlier values", "[PTZProperties]\n", 1, -2},
      {"another section is not read", "[Other]\nChannels=9\nMaxPresets=9\n", 1, -2},
      {"a malformed value is absent", "[PTZProperties]\nChannels=2x\nMaxPresets=6\n", 1, 6},
      {"no file keeps the earlier values", nullptr, 1, 6},
      {"not INI at all", "garbage\x01\x02", 1, 6},
      {"counts beyond 16 bits are capped", "[PTZProperties]\nChannels=2147483647\n", 65535, 6},
      {"the cap itself", "[PTZProperties]\nChannels=65535\n", 65535, 6},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // A null pointer means the file is removed, which differs from a file whose contents hold no
    // usable key.
    if (row.contents != nullptr)
      config_.Write(row.contents);
    else
      config_.Remove();
    EXPECT_TRUE(velmora_init());
    EXPECT_EQ(velmora_get_num_video_channels(), row.channels);
    EXPECT_EQ(velmora_get_max_num_ptz_presets(), row.max_presets);
    EXPECT_TRUE(velmora_cleanup());
    // The counts survive clean-up.
    EXPECT_EQ(velmora_get_num_video_channels(), row.channels);
    EXPECT_EQ(velmora_get_max_num_ptz_presets(), row.max_presets);
  }
}

TEST_F(LifecycleTest, ChannelCheckBounds) {
  config_.Set(3, 4);
  velmora_init();
  for (gint channel : {1, 3}) EXPECT_TRUE(check_video_channel(channel, nullptr)) << channel;
  // With three channels the valid range is 1 to 3, so 0 and 4 are the nearest values outside it.
  for (gint channel : {0, -1, 4, G_MININT, G_MAXINT}) {
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(check_video_channel(channel, &error)) << channel;
    ExpectVelmoraError(error, "The video channel is out of range");
  }
  // A caller may pass no error location and still get the refusal.
  EXPECT_FALSE(check_video_channel(0, nullptr));
}

TEST_F(LifecycleTest, AfterCleanupBusOperationsReportNotInitialised) {
  config_.Set(2, 4);
  velmora_init();
  velmora_cleanup();
  velmora_cleanup();  // twice is harmless
  g_autoptr(GError) error = nullptr;
  // Channel 2 is still in range because the count survives clean-up, so the refusal comes from the
  // bus layer and not from the channel check.
  EXPECT_FALSE(velmora_goto_home(TRUE, 2, "t", 0, 0, nullptr, nullptr, &error));
  ExpectVelmoraError(error, "The Velmora library is not initialized (dbus interface)");
  // The variable is reused, and a GError location must be null before the next call can set it.
  g_clear_error(&error);
  EXPECT_FALSE(velmora_unsubscribe_event(5, &error));
  ExpectVelmoraError(error, "Missing dbus subscriber table");
}

TEST_F(LifecycleTest, PresetRangeFollowsConfiguration) {
  RecordingPeer peer;
  ASSERT_TRUE(peer.Own(VELMORA_BUS_COORDINATOR_NAME));
  const struct {
    const char *max_presets_line;
    gint preset;
    bool sent;
  } rows[] = {
      {"", 1, false},  // absent: 0 presets
      {"MaxPresets=5\n", 0, false},
      {"MaxPresets=5\n", -1, false},
      {"MaxPresets=5\n", 6, false},
      {"MaxPresets=5\n", 1, true},
      {"MaxPresets=5\n", 5, true},
      {"MaxPresets=0\n", 1, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.max_presets_line) + " preset " + std::to_string(row.preset));
    velmora_cleanup();
    // Start from a fresh process-like state for MaxPresets by writing both keys.
    config_.Write(std::string("[PTZProperties]\nChannels=1\n") +
                  (row.max_presets_line[0] ? row.max_presets_line : "MaxPresets=0\n"));
    // The counts survive the clean-up above, so only the explicit MaxPresets in the file stops a
    // row from inheriting the previous row's limit.
    velmora_init();
    peer.ClearCalls();
    g_autoptr(GError) error = nullptr;
    gboolean ok =
        velmora_goto_preset_number(TRUE, 1, "t", 0, row.preset, 0, nullptr, nullptr, &error);
    EXPECT_EQ(ok, row.sent);
    if (!row.sent) ExpectVelmoraError(error, "The preset number is out of range");
    // A refused preset must not reach the bus. With MaxPresets=5, presets 1 and 5 each give one
    // call, while 0, -1 and 6 give none.
    EXPECT_EQ(peer.Calls().size(), row.sent ? 1u : 0u);
  }
}

TEST_F(LifecycleTest, ReinitWithMoreChannelsGrowsTablesAndKeepsProxies) {
  RecordingPeer peer;
  ASSERT_TRUE(peer.Own(VELMORA_BUS_COORDINATOR_NAME));
  config_.Set(1, 4);
  velmora_init();
  // The first call on a channel creates its proxy, so there is something for the second init to
  // preserve.
  ASSERT_TRUE(velmora_goto_home(TRUE, 1, "t", 0, 0, nullptr, nullptr, nullptr));
  GDBusProxy *first = peek_channel_proxy(1);
  ASSERT_NE(first, nullptr);

  config_.Set(4, 4);
  velmora_init();  // no clean-up in between
  EXPECT_EQ(velmora_get_num_video_channels(), 4);
  EXPECT_EQ(peek_channel_proxy(1), first);  // contents kept
  peer.ClearCalls();
  // Channel 4 lay outside the one-channel table, so this call succeeds only if the second init
  // made room for it.
  ASSERT_TRUE(velmora_goto_home(TRUE, 4, "t", 0, 0, nullptr, nullptr, nullptr));
  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, VELMORA_BUS_COORDINATOR_PATH "/4");
}

TEST_F(LifecycleTest, LayerFunctionsWithABadChannelStayInsideTheTable) {
  config_.Set(2, 4);
  velmora_init();
  // The count is 2, so 3 is the first value past the end. 65537 would become the valid channel 1
  // if it were cut to 16 bits.
  for (gint channel : {0, -1, 3, 65537, G_MAXINT}) {
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(
        velmora_interface_dbus_goto_home(TRUE, channel, "t", 0, 0, nullptr, nullptr, &error))
        << channel;
    ExpectVelmoraError(error, "The video channel is out of range");
  }
  drop_coordinator_dbus_proxy(3);  // harmless
  velmora_cleanup();
  drop_coordinator_dbus_proxy(1);  // after clean-up: no table, nothing to do
}

TEST_F(LifecycleTest, InitCleanupInitMakesNewProxies) {
  RecordingPeer peer;
  ASSERT_TRUE(peer.Own(VELMORA_BUS_COORDINATOR_NAME));
  config_.Set(2, 4);
  velmora_init();
  ASSERT_TRUE(velmora_goto_home(TRUE, 2, "t", 0, 0, nullptr, nullptr, nullptr));
  velmora_cleanup();
  EXPECT_FALSE(proxy_table_exists());
  velmora_init();
  // Init alone leaves the slot empty. The proxy appears with the first call on that channel.
  EXPECT_EQ(peek_channel_proxy(2), nullptr);
  ASSERT_TRUE(velmora_goto_home(TRUE, 2, "t", 0, 0, nullptr, nullptr, nullptr));
  EXPECT_NE(peek_channel_proxy(2), nullptr);
}

}  // namespace
