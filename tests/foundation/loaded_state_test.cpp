// SPDX-License-Identifier: LGPL-2.1-or-later
// A process that has loaded the library and never initialised it.
#include <gtest/gtest.h>
#include <velmora.h>

#include "log_capture.h"

namespace {

void ExpectVelmoraError(GError *error, const char *message) {
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, velmora_error_quark());
  EXPECT_EQ(error->code, 127);
  EXPECT_STREQ(error->message, message);
}

TEST(LoadedState, NothingWorksBeforeInit) {
  EXPECT_EQ(velmora_get_num_video_channels(), 0);
  EXPECT_EQ(velmora_get_max_num_ptz_presets(), 0);
  EXPECT_TRUE(velmora_cleanup());  // releases nothing
  EXPECT_EQ(velmora_get_num_video_channels(), 0);

  for (gint channel : {0, 1, 2}) {
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(velmora_goto_home(TRUE, channel, "t", 0, 0, nullptr, nullptr, &error));
    ExpectVelmoraError(error, "The video channel is out of range");
  }
  // The bus layer itself refuses work.
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(velmora_interface_dbus_goto_home(TRUE, 1, "t", 0, 0, nullptr, nullptr, &error));
  ExpectVelmoraError(error, "The Velmora library is not initialized (dbus interface)");
  g_clear_error(&error);
  EXPECT_FALSE(velmora_unsubscribe_event(1, &error));
  ExpectVelmoraError(error, "Missing dbus subscriber table");
  g_clear_error(&error);

  // Socket layer: no tables yet, a calling mistake without an error.
  LogCapture log;
  gint r1 = 0, r2 = 0, r3 = 0;
  EXPECT_FALSE(
      velmora_interface_socket_queue(1, 1, "t", 0, 0, &r1, &r2, &r3, nullptr, nullptr, &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(log.HasCritical("client != NULL"));
}

}  // namespace
