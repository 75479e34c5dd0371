// SPDX-License-Identifier: LGPL-2.1-or-later
// Motion events under load: one thread delivers events (it runs the main context in which
// the subscriptions deliver), a second subscribes and unsubscribes in a loop, a third floods
// the channel with "PtzAction" signals. A subscription record released while a delivery of
// it is queued or running is a use-after-free that ASan and TSan report; with the record
// released by GDBus's destroy notify there is none, by construction.
//
// The Coordinator here is a bare connection that owns the name and emits, so that nothing
// of the test's own runs in GDBus's threads.
#include <gtest/gtest.h>
#include <velmora.h>
#include <velmora_common/wire.h>

#include <atomic>
#include <thread>

#include "bus_test_util.h"
#include "private_bus.h"
#include "test_config.h"

namespace {

const bool kBus = RegisterPrivateBus();

std::atomic<int> deliveries{0};

void CountDelivery(GVariant *, gpointer user_data) {
  // Reads the record's user data, as every callback does: a freed record shows up here.
  if (user_data != &deliveries) abort();
  deliveries++;
}

// A connection of its own on the private bus that owns the Coordinator's name.
GDBusConnection *OwnCoordinatorName() {
  g_autoptr(GError) error = nullptr;
  GDBusConnection *c = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SYSTEM_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) return nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", VELMORA_BUS_COORDINATOR_NAME, 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  guint32 result = 0;
  if (reply != nullptr) g_variant_get(reply, "(u)", &result);
  if (result != 1) g_clear_object(&c);  // 1: primary owner
  return c;
}

TEST(BusEventsStressTest, SubscribeAndUnsubscribeDuringAFloodOfEvents) {
  TestConfig config;
  config.Set(2, 4);
  g_autoptr(GDBusConnection) coordinator = OwnCoordinatorName();
  ASSERT_NE(coordinator, nullptr);
  velmora_init();
  // One subscription that lasts, so that deliveries are known to be happening.
  ASSERT_NE(velmora_subscribe_event_ptz_moving(1, CountDelivery, &deliveries, nullptr), 0u);

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) {
      g_dbus_connection_emit_signal(coordinator, nullptr, VELMORA_BUS_COORDINATOR_PATH "/1",
                                    VELMORA_BUS_COORDINATOR_INTERFACE, VELMORA_SIGNAL_PTZ_ACTION,
                                    g_variant_new("(isddd)", 1, "moving", 0.0, 0.0, 1.0), nullptr);
      g_usleep(100);
    }
  });
  std::atomic<bool> churn_done{false};
  std::atomic<int> churn_failures{0};
  std::thread churn([&] {
    for (int i = 0; i < 400; i++) {
      guint id = velmora_subscribe_event_ptz_moving(1, CountDelivery, &deliveries, nullptr);
      if (id == 0 || !velmora_unsubscribe_event(id, nullptr)) churn_failures++;
      if (i % 50 == 0) g_usleep(1000);  // lets deliveries of the short-lived ones queue up
    }
    churn_done = true;
  });
  while (!churn_done) g_main_context_iteration(nullptr, FALSE);
  churn.join();
  const int before = deliveries;
  EXPECT_TRUE(RunUntil([&] { return deliveries > before; }));
  stop = true;
  flood.join();
  velmora_cleanup();
  Drain();
  EXPECT_EQ(churn_failures, 0);
}

}  // namespace
