// SPDX-License-Identifier: LGPL-2.1-or-later
// The Coordinator killed and restarted many times while bus calls or socket commands go on:
// after a warm-up the process must not grow, whatever the library keeps per Coordinator
// instance or per socket connection.
//
// VELMORA_RESTARTS=N sets the number of restarts (default 300, some 4 s; docs/robustness.md
// has the figures).
#include <gtest/gtest.h>
#include <malloc.h>
#include <velmora.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "private_bus.h"
#include "robustness_util.h"
#include "simulator_fixture.h"

// As in the soak test: a small ASan quarantine keeps freed blocks from looking like growth.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options(void);
extern "C" const char *__asan_default_options(void) { return "quarantine_size_mb=1"; }

namespace {

const bool kBus = RegisterPrivateBus();

constexpr int kDefaultRestarts = 300;
constexpr int kWarmUp = 10;
// Growth allowed after the warm-up: allocator noise (some 150 KiB over 290 restarts). The
// fault this guards against kept 9-13 KiB per restart, about 3.5 MiB over the same run.
// Under AddressSanitizer, whose allocator grows by about as much over such a run whatever
// the library does, the figures are printed but not held to a bound (LeakSanitizer checks
// that build for leaks).
constexpr long kRssToleranceKiB = 512;
// The heap in use (what malloc has handed out and not had back) is not subject to that noise:
// it may grow by at most this much after the warm-up.
constexpr long kHeapToleranceKiB = 64;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCheckRss = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCheckRss = false;
#else
constexpr bool kCheckRss = true;
#endif
#else
constexpr bool kCheckRss = true;
#endif

class CoordinatorRestartTest : public SimulatorFixture {
 protected:
  CoordinatorRestartTest() : SimulatorFixture("velmora-restart-XXXXXX") {}
  void SetUp() override {
    ASSERT_TRUE(Start());
    velmora_init();
  }
  void TearDown() override {
    velmora_cleanup();
    SimulatorFixture::TearDown();
  }
  bool Start() {
    return StartSimulator(2, 8, {"--status-cache-dir", cache_dir_, "--no-status-cache"});
  }

  // One restart: calls that fail while the Coordinator is gone (dropping the proxies), then
  // calls once it is back (making new ones).
  void Restart(int n) {
    simulator_.Kill();
    EXPECT_FALSE(velmora_goto_home(TRUE, 1, "restart", n, 0, nullptr, nullptr, nullptr));
    gint index = -1;
    EXPECT_FALSE(velmora_add_user_group("g", TRUE, 1, 2, 3, &index, nullptr));
    ASSERT_TRUE(Start());
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(velmora_goto_home(TRUE, 1, "restart", n, 0, nullptr, nullptr, &error))
        << error->message;
    // Channel 2's proxy was made before the restart: its first call may fail (and drop it).
    PTZDriverCapabilities *caps = nullptr;
    if (velmora_get_ptz_driver_capabilities(2, &caps, nullptr)) g_free(caps);
    if (!velmora_goto_home(TRUE, 2, "restart", n, 0, nullptr, nullptr, nullptr)) {
      ASSERT_TRUE(velmora_goto_home(TRUE, 2, "restart", n, 0, nullptr, nullptr, &error))
          << error->message;
    }
    ASSERT_TRUE(velmora_add_user_group("g", TRUE, 1, 2, 3, &index, &error)) << error->message;
    // The application's main context is never run here, as in an application that only
    // makes bus calls: nothing of the library's may wait there.
  }

  // One restart under socket commands on both channels: one while the Coordinator is gone
  // (it fails at the connection step), then, once it is back, one per channel, which asks
  // "GetSocket" again and works on a new client.
  void RestartSocket(int n, bool sync) {
    simulator_.Kill();
    EXPECT_FALSE(Queue(sync, 1, n));
    ASSERT_TRUE(Start());
    for (int channel = 1; channel <= 2; channel++) ASSERT_TRUE(Queue(sync, channel, n));
  }

  // A queue command; an asynchronous one is waited for and has to be answered.
  static bool Queue(bool sync, int channel, int n) {
    gint r1 = 0, r2 = 0, r3 = 0;
    if (sync)
      return velmora_queue(1, channel, "restart", n, 0, &r1, &r2, &r3, nullptr, nullptr, nullptr);
    std::atomic<int> answered{0};  // 1: a payload, -1: an error payload
    auto done = [](gpointer data, const guint8 *, gint32 length) {
      static_cast<std::atomic<int> *>(data)->store(length >= 0 ? 1 : -1);
    };
    if (!velmora_queue(0, channel, "restart", n, 0, nullptr, nullptr, nullptr, done, &answered,
                       nullptr))
      return false;
    WaitUntil([&] { return answered.load() != 0; }, 10000);
    return answered.load() == 1;
  }

  // Runs the restarts (VELMORA_RESTARTS of them), prints the figures and checks the growth
  // after the warm-up.
  void RunRestarts(const char *what, const std::function<void(int)> &restart) {
    int restarts = kDefaultRestarts;
    const char *env = g_getenv("VELMORA_RESTARTS");
    if (env != nullptr && atoi(env) > kWarmUp) restarts = atoi(env);
    for (int n = 0; n < kWarmUp; n++) {
      restart(n);
      if (HasFatalFailure()) return;
    }
    const long rss_start = ResidentKiB();
    const long heap_start = static_cast<long>(mallinfo2().uordblks / 1024);
    const gint64 start_us = g_get_monotonic_time();
    for (int n = kWarmUp; n < restarts; n++) {
      restart(n);
      if (HasFatalFailure()) return;
    }
    const long rss_end = ResidentKiB();
    const long heap_end = static_cast<long>(mallinfo2().uordblks / 1024);
    printf(
        "%s: %d restarts (%d after the warm-up, %.1f s): resident %ld -> %ld KiB (%+.2f KiB per "
        "restart), heap in use %ld -> %ld KiB\n",
        what, restarts, restarts - kWarmUp,
        static_cast<double>(g_get_monotonic_time() - start_us) / G_USEC_PER_SEC, rss_start, rss_end,
        static_cast<double>(rss_end - rss_start) / (restarts - kWarmUp), heap_start, heap_end);
    if (kCheckRss) {
      EXPECT_LE(rss_end - rss_start, kRssToleranceKiB);
      EXPECT_LE(heap_end - heap_start, kHeapToleranceKiB);
    }
  }
};

// The socket runs come first, so that they measure the socket channel alone; the last test
// makes a bus call first.
TEST_F(CoordinatorRestartTest, RestartsDuringSyncSocketCommandsDoNotGrowTheProcess) {
  RunRestarts("sync socket commands", [this](int n) { RestartSocket(n, true); });
}

TEST_F(CoordinatorRestartTest, RestartsDuringAsyncSocketCommandsDoNotGrowTheProcess) {
  RunRestarts("async socket commands", [this](int n) { RestartSocket(n, false); });
}

TEST_F(CoordinatorRestartTest, RestartsDuringBusCallsDoNotGrowTheProcess) {
  RunRestarts("bus calls", [this](int n) { Restart(n); });
}

// A bus call leaves proxies alive (the user-group proxy outlives velmora_cleanup) whose
// name-owner changes are delivered to the bus layer's own contexts; a process that then
// makes only socket commands must not keep them (they were some 4 KiB per restart).
TEST_F(CoordinatorRestartTest, SocketCommandsAfterABusCallDoNotGrowTheProcess) {
  gint index = -1;
  velmora_add_user_group("restart", TRUE, 1, 2, 3, &index, nullptr);
  velmora_goto_home(TRUE, 1, "restart", 0, 0, nullptr, nullptr, nullptr);
  RunRestarts("socket commands after a bus call", [this](int n) { RestartSocket(n, true); });
}

}  // namespace
