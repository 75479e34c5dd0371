// SPDX-License-Identifier: LGPL-2.1-or-later
// The Coordinator (the simulator) killed in the middle of a synchronous bus call, of a
// synchronous socket command and of a burst of asynchronous socket commands. Every call must
// come back with a clean failure, no reply may reach a callback twice or reach the callback of
// a failed send, nothing may be left open, and the library must work again once the
// Coordinator has restarted: socket commands through the socket client's reconnect (same
// socket path), bus calls through the dropped proxy.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <velmora.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.h"
#include "robustness_util.h"
#include "simulator_fixture.h"
#include "socket/socket_internal.h"

namespace {

const bool kBus = RegisterPrivateBus();

constexpr const char *kSendFailed = "Failed to send command via socket";
// The D-Bus default timeout, plus a margin: no call may block longer than this.
constexpr auto kCallDeadline = std::chrono::seconds(30);

struct CallResult {
  gboolean ok = FALSE;
  GError *error = nullptr;  // owned
};

class CoordinatorFaultTest : public SimulatorFixture {
 protected:
  CoordinatorFaultTest() : SimulatorFixture("velmora-faults-XXXXXX") {}
  void SetUp() override {
    g_mkdir(socket_dir_.c_str(), 0700);
    ASSERT_TRUE(StartCoordinator());
    WarmUpOnce();
    descriptors_ = OpenDescriptorCount();
    velmora_init();
  }
  void TearDown() override {
    velmora_cleanup();
    SimulatorFixture::TearDown();
    // Nothing the library opened may outlive its clean-up. GLib releases some helpers from
    // its worker thread, a moment later: give it that moment.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= descriptors_; }, 5000))
        << "open descriptors: " << OpenDescriptorCount() << ", before the test " << descriptors_
        << ":\n"
        << DescriptorList();
  }

  // GLib makes some process-wide helpers (a worker context, thread pools) on first use; one
  // round of every kind of call before the first count keeps them out of the figures.
  static void WarmUpOnce() {
    static bool warm = false;
    if (warm) return;
    warm = true;
    velmora_init();
    gint value = -1;
    auto calls = std::async(std::launch::async, [&value] {
      EXPECT_TRUE(velmora_goto_home(TRUE, 1, "faults", 1, 0, nullptr, nullptr, nullptr));
      EXPECT_TRUE(QueueSync(1, &value, nullptr));
      EXPECT_EQ(
          velmora_queue(0, 2, "faults", 1, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
          1);
    });
    calls.wait();
    velmora_cleanup();
  }

  // The same socket folder every time, so that a restarted Coordinator listens where the
  // library's socket clients reconnect.
  bool StartCoordinator() { return StartSimulator(2, 8, {"--status-cache-dir", cache_dir_}); }

  static gboolean QueueSync(int channel, gint *value, GError **error) {
    return velmora_queue(1, channel, "faults", 1, 3, value, nullptr, nullptr, nullptr, nullptr,
                         error);
  }

  // A synchronous socket command answered within two attempts (the send that notices the
  // broken connection may fail; the next one reconnects).
  static void ExpectSocketHeals(int channel) {
    for (int attempt = 1; attempt <= 2; attempt++) {
      g_autoptr(GError) error = nullptr;
      gint value = -1;
      if (QueueSync(channel, &value, &error)) return;
      EXPECT_NE(error, nullptr);
    }
    ADD_FAILURE() << "socket commands on channel " << channel << " did not recover";
  }

  // Runs call in a thread of its own and waits for it within kCallDeadline.
  static CallResult RunWithDeadline(std::future<CallResult> &future) {
    if (future.wait_for(kCallDeadline) != std::future_status::ready)
      ADD_FAILURE() << "the call did not come back";
    return future.get();
  }

  int descriptors_ = 0;
};

TEST_F(CoordinatorFaultTest, KilledDuringSynchronousBusCall) {
  // Channel 2 gets its proxy before the Coordinator goes; channel 1's proxy is dropped by the
  // failed call.
  ASSERT_TRUE(velmora_goto_home(TRUE, 2, "faults", 1, 0, nullptr, nullptr, nullptr));
  SimSetDelay("GotoHome", 20000);
  const int before = SimCallCount("GotoHome");
  auto future = std::async(std::launch::async, [] {
    CallResult r;
    r.ok = velmora_goto_home(TRUE, 1, "faults", 1, 0, nullptr, nullptr, &r.error);
    return r;
  });
  ASSERT_TRUE(WaitUntil([&] { return SimCallCount("GotoHome") > before; }, 10000));
  simulator_.Kill();

  CallResult result = RunWithDeadline(future);
  EXPECT_FALSE(result.ok);
  ASSERT_NE(result.error, nullptr);
  EXPECT_EQ(result.error->domain, G_DBUS_ERROR) << result.error->message;
  g_clear_error(&result.error);

  ASSERT_TRUE(StartCoordinator());
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(velmora_goto_home(TRUE, 1, "faults", 1, 0, nullptr, nullptr, &error))
      << error->message;
  // The proxy made before the restart works again within one failed call.
  bool healed = false;
  for (int attempt = 0; attempt < 2 && !healed; attempt++) {
    g_clear_error(&error);
    healed = velmora_goto_home(TRUE, 2, "faults", 1, 0, nullptr, nullptr, &error);
  }
  EXPECT_TRUE(healed) << error->message;
}

TEST_F(CoordinatorFaultTest, KilledDuringSynchronousSocketCommand) {
  gint value = -1;
  ASSERT_TRUE(QueueSync(1, &value, nullptr));
  PtzSocketClient *client = socket_layer_client(1);
  SimSetSocketFault("delay", 1, 20000);
  const int before = SimCallCount("28");
  auto future = std::async(std::launch::async, [] {
    CallResult r;
    gint reply = -1;
    r.ok = QueueSync(1, &reply, &r.error);
    return r;
  });
  ASSERT_TRUE(WaitUntil([&] { return SimCallCount("28") > before; }, 10000));
  simulator_.Kill();

  CallResult result = RunWithDeadline(future);
  EXPECT_FALSE(result.ok);
  ASSERT_NE(result.error, nullptr);
  EXPECT_STREQ(result.error->message, kSendFailed);
  g_clear_error(&result.error);

  // While the Coordinator is away every command fails at once, at the connection step
  // (GetSocket is asked again and finds nobody): FALSE without an error.
  for (int i = 0; i < 3; i++) {
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(QueueSync(1, &value, &error));
  }

  ASSERT_TRUE(StartCoordinator());
  ExpectSocketHeals(1);
  // Healed by a new GetSocket and a new client.
  EXPECT_NE(socket_layer_client(1), client);
}

// One asynchronous request of the burst.
struct BurstSlot {
  std::atomic<int> replies{0};
  std::atomic<bool> error_payload{false};  // the callback had an error payload
  gint result = 0;                         // what the send returned
};

void CountReply(gpointer user_data, const guint8 *, gint32 length) {
  auto *slot = static_cast<BurstSlot *>(user_data);
  if (length < 0) slot->error_payload = true;
  slot->replies++;
}

TEST_F(CoordinatorFaultTest, KilledDuringBurstOfAsynchronousCommands) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  // The last requests of each thread go out only after the kill, whatever the speed of the
  // machine: sends to a dead Coordinator are part of the burst too.
  constexpr int kAfterKill = 25;
  gint value = -1;
  ASSERT_TRUE(QueueSync(1, &value, nullptr));
  ASSERT_TRUE(QueueSync(2, &value, nullptr));
  // Slow answers, so that many requests are in flight when the Coordinator dies.
  SimSetSocketFault("delay", kThreads * kPerThread, 2);
  const guint pending_before = socket_layer_pending_count();

  // Each slot's command ends once (checked below) before the slots go.
  std::unique_ptr<BurstSlot[]> owned_slots(new BurstSlot[kThreads * kPerThread]);
  BurstSlot *slots = owned_slots.get();
  std::atomic<bool> killed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, slots, &killed] {
      for (int i = 0; i < kPerThread; i++) {
        if (i == kPerThread - kAfterKill) WaitUntil([&] { return killed.load(); }, 60000);
        BurstSlot &slot = slots[t * kPerThread + i];
        GError *error = nullptr;
        slot.result = velmora_queue(0, 1 + (i % 2), "burst", t, i, nullptr, nullptr, nullptr,
                                    CountReply, &slot, &error);
        g_clear_error(&error);
      }
    });
  }
  // Kill once a part of the burst has been answered.
  auto answered = [&] {
    int n = 0;
    for (int i = 0; i < kThreads * kPerThread; i++) n += slots[i].replies;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return answered() >= 100; }, 20000));
  simulator_.Kill();
  killed = true;
  for (auto &thread : threads) thread.join();

  // Every request that left is answered once, by the Coordinator or, when the kill cut it
  // off, by the library's error payload; failed sends left nothing behind.
  int sent = 0, failed = 0;
  for (int i = 0; i < kThreads * kPerThread; i++) {
    if (slots[i].result == 1)
      sent++;
    else
      failed++;
  }
  EXPECT_TRUE(WaitUntil([&] { return answered() == sent; }, 10000));
  EXPECT_EQ(socket_layer_pending_count(), pending_before);
  for (int i = 0; i < kThreads * kPerThread; i++) {
    EXPECT_EQ(slots[i].replies, slots[i].result == 1 ? 1 : 0) << "request " << i;
  }
  // A request sent after the kill fails: by its result, or, when it joined frames still
  // waiting to be written to the dead connection, by an error payload in its callback.
  for (int t = 0; t < kThreads; t++) {
    for (int i = kPerThread - kAfterKill; i < kPerThread; i++) {
      const BurstSlot &slot = slots[t * kPerThread + i];
      EXPECT_TRUE(slot.result != 1 || slot.error_payload) << "thread " << t << ", request " << i;
    }
  }
  printf("burst: %d requests, %d sent, %d failed to send, %d callbacks\n", kThreads * kPerThread,
         sent, failed, answered());

  ASSERT_TRUE(StartCoordinator());
  ExpectSocketHeals(1);
  ExpectSocketHeals(2);
  static BurstSlot after;  // outlives the test: clean-up ends a command still waiting
  bool delivered = false;
  for (int attempt = 0; attempt < 2 && !delivered; attempt++) {
    if (velmora_queue(0, 1, "burst", 9, 9, nullptr, nullptr, nullptr, CountReply, &after,
                      nullptr) == 1)
      delivered = WaitUntil([&] { return after.replies > 0; }, 10000);
  }
  EXPECT_TRUE(delivered);
}

}  // namespace
