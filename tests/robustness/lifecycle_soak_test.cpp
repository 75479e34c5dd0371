// SPDX-License-Identifier: LGPL-2.1-or-later
// Many init/clean-up cycles with event subscriptions and connected channels in between, against
// the simulator: after a warm-up, the process must not grow (resident memory, open
// descriptors), and the library must still work at the end.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <velmora.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "private_bus.h"
#include "robustness_util.h"
#include "simulator_fixture.h"
#include "socket/socket_internal.h"

// Under AddressSanitizer freed blocks wait in a quarantine of 256 MB by default, which fills
// up over the cycles and would look like growth; a small one keeps the figures meaningful.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options(void);
extern "C" const char *__asan_default_options(void) { return "quarantine_size_mb=1"; }

namespace {

const bool kBus = RegisterPrivateBus();

constexpr int kCycles = 10000;
constexpr int kWarmUp = 1000;
// Every cycle a multiple of this subscribes and connects; the others only init and clean up.
// A subscribing, connecting cycle costs a handful of bus and socket round trips (some
// milliseconds); VELMORA_SOAK_FULL_EVERY=1 makes every cycle one, for a longer soak.
constexpr int kDefaultFullEvery = 20;
int full_every = kDefaultFullEvery;
// Growth allowed after the warm-up: allocator noise (some 100-200 KiB), not a leak. A leak
// of 128 bytes per cycle would already exceed it. AddressSanitizer's allocator adds some
// 2-3 MiB of its own over the run, however much the library does per cycle; that build
// finds leaks exactly with LeakSanitizer instead.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_SOAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_SOAK_UNDER_ASAN 1
#endif
#endif
#ifdef VELMORA_SOAK_UNDER_ASAN
constexpr long kRssToleranceKiB = 6144;
#else
constexpr long kRssToleranceKiB = 1024;
#endif

void IgnoreEvent(GVariant *, gpointer) {}

std::atomic<int> async_replies{0};
void CountReply(gpointer, const guint8 *, gint32) { async_replies++; }

// Lets GLib run what it scheduled for this thread (the destroy notifications of ended signal
// subscriptions), as the application's main loop would.
void RunPending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class LifecycleSoakTest : public SimulatorFixture {
 protected:
  LifecycleSoakTest() : SimulatorFixture("velmora-soak-XXXXXX") {}
  void SetUp() override {
    ASSERT_TRUE(StartSimulator(2, 8, {"--status-cache-dir", cache_dir_, "--no-status-cache"}));
  }

  // One cycle: init, then (every full_every-th cycle) two subscriptions (one ended by hand,
  // one by the clean-up) and both channels connected by a command, every tenth such cycle an
  // asynchronous one too; then clean-up.
  static void Cycle(int n) {
    velmora_init();
    if (n % full_every != 0) {
      velmora_cleanup();
      return;
    }
    g_autoptr(GError) error = nullptr;
    guint first = velmora_subscribe_event_ptz_moving(1, IgnoreEvent, nullptr, &error);
    ASSERT_NE(first, 0u) << error->message;
    ASSERT_NE(velmora_subscribe_event_ptz_moving(2, IgnoreEvent, nullptr, &error), 0u);
    for (int channel = 1; channel <= 2; channel++) {
      gint value = -1;
      ASSERT_TRUE(velmora_queue(1, channel, "soak", n, 0, &value, nullptr, nullptr, nullptr,
                                nullptr, &error))
          << "cycle " << n << ": " << (error != nullptr ? error->message : "no error");
    }
    if (n % (10 * full_every) == 0) {
      const int before = async_replies;
      ASSERT_EQ(
          velmora_queue(0, 1, "soak", n, 0, nullptr, nullptr, nullptr, CountReply, nullptr, &error),
          1);
      ASSERT_TRUE(WaitUntil([&] { return async_replies > before; }, 10000));
    }
    ASSERT_TRUE(velmora_unsubscribe_event(first, &error));
    velmora_cleanup();
    RunPending();
  }
};

TEST_F(LifecycleSoakTest, TenThousandCyclesDoNotGrowTheProcess) {
  const char *every = g_getenv("VELMORA_SOAK_FULL_EVERY");
  if (every != nullptr && atoi(every) > 0) full_every = atoi(every);
  for (int n = 0; n < kWarmUp; n++) {
    Cycle(n);
    if (HasFatalFailure()) return;
  }
  const long rss_start = ResidentKiB();
  const int fds_start = OpenDescriptorCount();
  const guint pending_start = socket_layer_pending_count();
  for (int n = kWarmUp; n < kCycles; n++) {
    Cycle(n);
    if (HasFatalFailure()) return;
  }
  const long rss_end = ResidentKiB();
  const int fds_end = OpenDescriptorCount();
  printf(
      "%d cycles (%d subscribing and connecting): resident %ld KiB after the warm-up, "
      "%ld KiB at the end; %d descriptors, then %d; %d asynchronous replies\n",
      kCycles, (kCycles + full_every - 1) / full_every, rss_start, rss_end, fds_start, fds_end,
      async_replies.load());
  // No growth. One fewer is possible: a descriptor that a cycle of the warm-up left closing
  // (a connection going away on GDBus's worker thread) can still be open at the first count.
  EXPECT_LE(fds_end, fds_start);
  EXPECT_LE(rss_end - rss_start, kRssToleranceKiB);
  EXPECT_EQ(socket_layer_pending_count(), pending_start);
}

}  // namespace
