// SPDX-License-Identifier: LGPL-2.1-or-later
// Motion events: subscriptions, delivery, forged signals, unsubscribe and clean-up.
#include <gtest/gtest.h>
#include <velmora.h>
#include <velmora_common/wire.h>

#include <map>
#include <random>
#include <vector>

#include "bus_test_util.h"
#include "dbus/dbus_internal.h"
#include "dbus/subscriber_table.h"
#include "private_bus.h"
#include "recording_peer.h"
#include "test_config.h"

namespace {

const bool kBus = RegisterPrivateBus();

struct Received {
  std::vector<std::string> events;
};

void OnEvent(GVariant *parameters, gpointer user_data) {
  g_autofree gchar *printed = g_variant_print(parameters, FALSE);
  static_cast<Received *>(user_data)->events.push_back(printed);
}

class BusEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(coordinator_.Own(VELMORA_BUS_COORDINATOR_NAME));
    config_.Set(2, 4);
    velmora_init();
  }
  void TearDown() override {
    velmora_cleanup();
    Drain();  // lets GDBus release the ended subscriptions' records
  }

  // Emits "PtzAction" for channel from the Coordinator's connection and waits for it.
  void Emit(RecordingPeer &from, gint channel, const char *action) {
    g_autofree gchar *path = g_strdup_printf(VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT, channel);
    from.EmitSignal(path, VELMORA_BUS_COORDINATOR_INTERFACE, VELMORA_SIGNAL_PTZ_ACTION,
                    g_variant_new("(isddd)", channel, action, 1.0, 2.0, 1.0));
    SyncWith(from);
  }

  TestConfig config_;
  RecordingPeer coordinator_;
};

TEST_F(BusEventsTest, SubscriptionsOfAChannelAllReceiveItsSignalsOnly) {
  Received a, b, other;
  g_autoptr(GError) error = nullptr;
  guint id_a = velmora_subscribe_event_ptz_moving(1, OnEvent, &a, &error);
  guint id_b = velmora_subscribe_event_ptz_moving(1, OnEvent, &b, &error);
  guint id_other = velmora_subscribe_event_ptz_moving(2, OnEvent, &other, &error);
  ASSERT_NE(id_a, 0u);
  ASSERT_NE(id_b, 0u);
  ASSERT_NE(id_other, 0u);
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(velmora_interface_dbus_get_video_channel_from_event(id_other, nullptr), 2);

  Emit(coordinator_, 1, "moving");
  ASSERT_TRUE(RunUntil([&] { return a.events.size() == 1 && b.events.size() == 1; }));
  EXPECT_EQ(a.events[0], "(1, 'moving', 1.0, 2.0, 1.0)");
  EXPECT_TRUE(other.events.empty());

  // Ending one leaves the other working.
  ASSERT_TRUE(velmora_unsubscribe_event(id_a, nullptr));
  Emit(coordinator_, 1, "stopped");
  ASSERT_TRUE(RunUntil([&] { return b.events.size() == 2; }));
  EXPECT_EQ(a.events.size(), 1u);

  // Twice: the record is gone.
  error = nullptr;
  EXPECT_FALSE(velmora_unsubscribe_event(id_a, &error));
  ExpectVelmoraError(error, "Missing dbus subscriber data");
}

// Many subscriptions on both channels, ended in an order unlike the one they were made in,
// the table growing and emptying twice: after each end, every id still held gives its
// channel and ends once, and every ended one is unknown.
TEST_F(BusEventsTest, ManySubscriptionsEndInAnyOrder) {
  Received received;
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    std::vector<std::pair<guint, gint>> held;  // id, channel
    for (int i = 0; i < 300; i++) {
      const gint channel = 1 + (i % 3 == 0);
      guint id = velmora_subscribe_event_ptz_moving(channel, OnEvent, &received, nullptr);
      ASSERT_NE(id, 0u);
      held.emplace_back(id, channel);
    }
    std::vector<guint> ended;
    // Every seventh from the middle on, wrapping: ends land inside runs of the table.
    for (size_t step = 0, at = held.size() / 2; !held.empty(); step++) {
      at = (at + 7) % held.size();
      guint id = held[at].first;
      ASSERT_TRUE(velmora_unsubscribe_event(id, nullptr));
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
      ended.push_back(id);
      if (step % 50 != 0 && !held.empty()) continue;
      for (const auto &[still, channel] : held)
        ASSERT_EQ(velmora_interface_dbus_get_video_channel_from_event(still, nullptr), channel);
      for (guint gone : ended)
        ASSERT_EQ(velmora_interface_dbus_get_video_channel_from_event(gone, nullptr), -1);
    }
    Drain();
  }
  // Nothing left to end at clean-up, and the table takes new subscriptions after it.
  velmora_cleanup();
  velmora_init();
  guint id = velmora_subscribe_event_ptz_moving(2, OnEvent, &received, nullptr);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(velmora_interface_dbus_get_video_channel_from_event(id, nullptr), 2);
  EXPECT_TRUE(received.events.empty());
}

// The subscriber table against a std::map under random inserts, takes and lookups of ids
// from a small range, so that home slots collide, runs wrap around the end of the array and
// takes land in the middle of runs; growing included.
TEST(SubscriberTableTest, AgreesWithAMapUnderRandomOperations) {
  for (guint range : {40u, 400u}) {
    SCOPED_TRACE(range);
    SubscriberTable *table = subscriber_table::create();
    std::vector<SubscriberRecord> records(range + 1);
    std::map<guint, SubscriberRecord *> reference;
    std::mt19937 random(range);
    for (int op = 0; op < 20000; op++) {
      const guint id = 1 + random() % range;
      switch (random() % 3) {
        case 0:
          subscriber_table::insert(table, id, &records[id]);
          reference[id] = &records[id];
          break;
        case 1: {
          auto it = reference.find(id);
          SubscriberRecord *expected = it == reference.end() ? nullptr : it->second;
          ASSERT_EQ(subscriber_table::take(table, id), expected) << "take " << id;
          if (it != reference.end()) reference.erase(it);
          break;
        }
        default: {
          auto it = reference.find(id);
          ASSERT_EQ(subscriber_table::lookup(table, id),
                    it == reference.end() ? nullptr : it->second)
              << "lookup " << id;
        }
      }
      ASSERT_EQ(table->count, reference.size());
      if (op % 97 == 0)
        for (guint k = 1; k <= range; k++) {
          auto it = reference.find(k);
          ASSERT_EQ(subscriber_table::lookup(table, k),
                    it == reference.end() ? nullptr : it->second)
              << "lookup " << k << " after op " << op;
        }
    }
    EXPECT_EQ(subscriber_table::lookup(table, 0), nullptr);
    EXPECT_EQ(subscriber_table::take(table, 0), nullptr);
    subscriber_table::destroy(table);
  }
}

TEST_F(BusEventsTest, SignalsFromAnotherConnectionAreNotDelivered) {
  Received received;
  ASSERT_NE(velmora_subscribe_event_ptz_moving(1, OnEvent, &received, nullptr), 0u);
  RecordingPeer forger;  // same interface, member and path, but not the Coordinator
  Emit(forger, 1, "moving");
  Emit(coordinator_, 1, "stopped");
  ASSERT_TRUE(RunUntil([&] { return !received.events.empty(); }));
  Drain();
  ASSERT_EQ(received.events.size(), 1u);
  EXPECT_EQ(received.events[0], "(1, 'stopped', 1.0, 2.0, 1.0)");
}

TEST_F(BusEventsTest, NoCallbackAfterCleanup) {
  Received received;
  ASSERT_NE(velmora_subscribe_event_ptz_moving(2, OnEvent, &received, nullptr), 0u);
  // A signal already queued in the main context when clean-up runs must not arrive either.
  g_autofree gchar *path = g_strdup(VELMORA_BUS_COORDINATOR_PATH "/2");
  coordinator_.EmitSignal(path, VELMORA_BUS_COORDINATOR_INTERFACE, VELMORA_SIGNAL_PTZ_ACTION,
                          g_variant_new("(isddd)", 2, "moving", 0.0, 0.0, 1.0));
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GVariant *pong = g_dbus_connection_call_sync(bus, coordinator_.unique_name().c_str(), "/",
                                               "org.velmora.Test", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (pong != nullptr) g_variant_unref(pong);
  velmora_cleanup();
  Drain();
  Emit(coordinator_, 2, "stopped");
  EXPECT_TRUE(received.events.empty());

  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(velmora_unsubscribe_event(1, &error));
  ExpectVelmoraError(error, "Missing dbus subscriber table");
}

TEST_F(BusEventsTest, SubscribeFailures) {
  Received received;
  g_autoptr(GError) error = nullptr;
  // The callback test comes before the channel check.
  EXPECT_EQ(velmora_subscribe_event_ptz_moving(0, nullptr, &received, &error), 0u);
  ExpectVelmoraError(error, "No viable callback supplied.");
  g_clear_error(&error);
  EXPECT_EQ(velmora_subscribe_event_ptz_moving(3, OnEvent, &received, &error), 0u);
  ExpectVelmoraError(error, "The video channel is out of range");
  g_clear_error(&error);
  EXPECT_EQ(velmora_interface_dbus_get_video_channel_from_event(12345, &error), -1);
  ExpectVelmoraError(error, "Missing dbus subscriber data");
  // The layer function with an id it does not hold removes nothing and succeeds.
  EXPECT_TRUE(velmora_interface_dbus_unsubscribe_event(1, 12345, nullptr));
}

TEST_F(BusEventsTest, EventsSurviveAFailedCallOnTheChannel) {
  Received received;
  ASSERT_NE(velmora_subscribe_event_ptz_moving(1, OnEvent, &received, nullptr), 0u);
  coordinator_.SetError("GotoHome", "org.velmora.Test.Error.Busy", "busy");
  EXPECT_FALSE(velmora_goto_home(TRUE, 1, "t", 0, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(peek_channel_proxy(1), nullptr);  // dropped
  Emit(coordinator_, 1, "moving");
  ASSERT_TRUE(RunUntil([&] { return received.events.size() == 1; }));
}

struct SelfEnding {
  guint id = 0;
  int calls = 0;
  gboolean unsubscribed = FALSE;
};

void EndInsideCallback(GVariant *, gpointer user_data) {
  auto *self = static_cast<SelfEnding *>(user_data);
  self->calls++;
  self->unsubscribed = velmora_unsubscribe_event(self->id, nullptr);
}

TEST_F(BusEventsTest, UnsubscribingInsideTheCallbackEndsIt) {
  SelfEnding self;
  self.id = velmora_subscribe_event_ptz_moving(1, EndInsideCallback, &self, nullptr);
  ASSERT_NE(self.id, 0u);
  Received after;
  ASSERT_NE(velmora_subscribe_event_ptz_moving(1, OnEvent, &after, nullptr), 0u);
  // Two signals queued before the first is dispatched: the second must not reach the ended
  // subscription.
  g_autofree gchar *path = g_strdup(VELMORA_BUS_COORDINATOR_PATH "/1");
  for (int i = 0; i < 2; i++)
    coordinator_.EmitSignal(path, VELMORA_BUS_COORDINATOR_INTERFACE, VELMORA_SIGNAL_PTZ_ACTION,
                            g_variant_new("(isddd)", 1, "moving", 0.0, 0.0, 1.0));
  ASSERT_TRUE(RunUntil([&] { return after.events.size() == 2; }));
  Drain();
  EXPECT_EQ(self.calls, 1);
  EXPECT_TRUE(self.unsubscribed);
}

}  // namespace
