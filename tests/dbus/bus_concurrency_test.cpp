// SPDX-License-Identifier: LGPL-2.1-or-later
// Bus operations from several threads at once, against the simulator: mixed calls on
// several channels with injected failures that drop proxies, a Coordinator killed and
// restarted under them, and a slow call on one channel that must hold up no other.
#include <gtest/gtest.h>
#include <velmora.h>
#include <velmora_common/wire.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bus_test_util.h"
#include "dbus/dbus_internal.h"
#include "log_capture.h"
#include "private_bus.h"
#include "simulator_fixture.h"

namespace {

const bool kBus = RegisterPrivateBus();

constexpr int kChannels = 4;
constexpr int kMaxPresets = 16;
constexpr int kThreads = 8;
constexpr const char *kInjected = "org.velmora.Simulator.Error.Injected";

GVariant *SimControl(const char *method, GVariant *args) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_autoptr(GError) error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      bus, VELMORA_BUS_COORDINATOR_NAME, "/org/velmora/Simulator", "org.velmora.Simulator.Control",
      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  EXPECT_NE(reply, nullptr) << method << ": " << (error != nullptr ? error->message : "");
  return reply;
}

void FailNext(const char *method, guint count) {
  g_autoptr(GVariant) r = SimControl("FailNext", g_variant_new("(suss)", method, count, "", ""));
}

void SetDelay(const char *method, guint ms) {
  g_autoptr(GVariant) r = SimControl("SetDelay", g_variant_new("(su)", method, ms));
}

// How many calls of method on path the simulator has received.
int CallsReceived(const char *path, const char *method) {
  g_autoptr(GVariant) reply = SimControl("GetCalls", nullptr);
  if (reply == nullptr) return -1;
  g_autoptr(GVariant) calls = g_variant_get_child_value(reply, 0);
  int count = 0;
  GVariantIter iter;
  g_variant_iter_init(&iter, calls);
  const gchar *p = nullptr, *m = nullptr;
  GVariant *args = nullptr;
  while (g_variant_iter_next(&iter, "(&s&sv)", &p, &m, &args)) {
    if (g_strcmp0(p, path) == 0 && g_strcmp0(m, method) == 0) count++;
    g_variant_unref(args);
  }
  return count;
}

// Polls until done() holds; the 10 s bound only guards against a hang.
bool WaitFor(const std::function<bool()> &done) {
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_usleep(1000);
  }
  return true;
}

void Ignore(GVariant *, gpointer) {}

// Runs the calling thread's thread-default main context (where its subscriptions deliver and
// GDBus releases their records) until nothing is pending.
void DrainThreadDefault() {
  GMainContext *context = g_main_context_get_thread_default();
  while (g_main_context_iteration(context, FALSE)) {
  }
}

// What one thread saw. A failed call must carry an error that GDBus or the Coordinator made
// (the library's own errors mean the layer's state went wrong: "not initialized", "out of
// range", a lost proxy); a successful one sets no error and gives sane out-parameters.
struct Tally {
  int ok = 0;
  int failed = 0;
  std::map<std::string, int> injected;  // per method
  std::vector<std::string> insane;

  // Makes one call with an error location of its own and accounts for its outcome.
  bool Call(const char *method, const std::function<gboolean(GError **)> &call) {
    g_autoptr(GError) error = nullptr;
    gboolean result = call(&error);
    if (result) {
      ok++;
      if (error != nullptr) insane.push_back(std::string(method) + ": TRUE with an error");
      return true;
    }
    failed++;
    if (error == nullptr) {
      insane.push_back(std::string(method) + ": FALSE without an error");
    } else if (error->domain == velmora_error_quark()) {
      insane.push_back(std::string(method) + ": " + error->message);
    } else {
      g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
      if (g_strcmp0(remote, kInjected) == 0) injected[method]++;
    }
    return false;
  }
  void Insane(const std::string &what) { insane.push_back(what); }
  void Merge(const Tally &other) {
    ok += other.ok;
    failed += other.failed;
    for (const auto &i : other.injected) injected[i.first] += i.second;
    insane.insert(insane.end(), other.insane.begin(), other.insane.end());
  }
};

// One round of every kind of bus operation on channel; TRUE when all of them succeeded.
bool MixedRound(Tally &t, int thread, int round, gint channel) {
  bool all = true;
  auto call = [&](const char *method, const std::function<gboolean(GError **)> &fn) {
    bool ok = t.Call(method, fn);
    all = all && ok;
    return ok;
  };
  call("MovePTZ", [&](GError **e) {
    return velmora_move_ptz_orvex(TRUE, channel, "mix", thread, 0.0, 1, 0.0, 1, 0, 1, 100, nullptr,
                                  nullptr, e);
  });
  call("GotoHome", [&](GError **e) {
    return velmora_goto_home(TRUE, channel, "mix", thread, 0, nullptr, nullptr, e);
  });

  g_autofree gchar *name = g_strdup_printf("p%d-%d", thread, round);
  gint number = 0;
  bool created = call("CreatePreset", [&](GError **e) {
    return velmora_create_preset_name(channel, "mix", thread, name, &number, e);
  });
  if (created ? number < 1 || number > kMaxPresets : number != -1)
    t.Insane("CreatePreset gave " + std::to_string(number));

  gchar **presets = nullptr;
  guint16 count = 0;
  if (call("QueryPresets", [&](GError **e) {
        return velmora_query_presets(channel, "mix", thread, FALSE, &presets, &count, e);
      })) {
    bool found = false;
    for (guint16 i = 0; i < count; i++) found = found || g_strcmp0(presets[i], name) == 0;
    if (created && !found) t.Insane(std::string("QueryPresets lacks ") + name);
    for (guint16 i = 0; i < count; i++) g_free(presets[i]);
    g_free(presets);
  } else if (presets != nullptr) {
    t.Insane("QueryPresets failed but handed back a list");
  }
  if (created) {
    call("RemovePresetName",
         [&](GError **e) { return velmora_remove_preset_name(channel, "mix", thread, name, e); });
  }

  PTZDriverCapabilities *caps = nullptr;
  bool read = call(
      "Get", [&](GError **e) { return velmora_get_ptz_driver_capabilities(channel, &caps, e); });
  if (read != (caps != nullptr)) t.Insane("capabilities: result and record disagree");
  g_free(caps);

  guint id = 0;
  if (call("subscribe", [&](GError **e) {
        id = velmora_subscribe_event_ptz_moving(channel, Ignore, nullptr, e);
        return id != 0;
      })) {
    call("unsubscribe", [&](GError **e) { return velmora_unsubscribe_event(id, e); });
    g_autoptr(GError) again = nullptr;
    if (velmora_unsubscribe_event(id, &again) ||
        g_strcmp0(again != nullptr ? again->message : "", "Missing dbus subscriber data") != 0)
      t.Insane("a subscription ended twice");
  }

  gint index = -2;
  bool added = call("Add", [&](GError **e) {
    return velmora_add_user_group("g", TRUE, thread, 2, 3, &index, e);
  });
  if (added ? index < 0 : index != -1) t.Insane("Add gave " + std::to_string(index));
  if (added) call("Remove", [&](GError **e) { return velmora_remove_user_group(index, e); });
  return all;
}

// Runs body(thread, channel) in kThreads threads, each with a main context of its own as
// thread-default (where its subscriptions deliver and their records are released), and
// returns the merged tallies.
Tally RunThreads(const std::function<void(Tally &, int, gint)> &body) {
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      GMainContext *context = g_main_context_new();
      g_main_context_push_thread_default(context);
      body(tallies[t], t, t % kChannels + 1);
      DrainThreadDefault();
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
  }
  for (auto &th : threads) th.join();
  Tally all;
  for (const auto &t : tallies) all.Merge(t);
  return all;
}

class BusConcurrencyTest : public SimulatorFixture {
 protected:
  BusConcurrencyTest() : SimulatorFixture("velmora-conc-XXXXXX") {}
  void SetUp() override {
    ASSERT_TRUE(StartSimulator(kChannels, kMaxPresets, FastHeadArgs()));
    velmora_init();
  }
  void TearDown() override {
    velmora_cleanup();
    forget_user_group_proxy();
    SimulatorFixture::TearDown();
    // No GLib critical or warning on any thread (a main context pushed by two threads at
    // once, a subscription ended twice, ...).
    for (const auto &m : log_.Criticals()) ADD_FAILURE() << m;
  }

  LogCapture log_;

  // Every channel and the user groups work from this thread, with a proxy in each slot.
  void ExpectAllChannelsWork() {
    for (gint c = 1; c <= kChannels; c++) {
      g_autoptr(GError) error = nullptr;
      EXPECT_TRUE(velmora_goto_home(TRUE, c, "after", 0, 0, nullptr, nullptr, &error))
          << c << ": " << (error != nullptr ? error->message : "");
      EXPECT_NE(peek_channel_proxy(c), nullptr) << c;
    }
    gint index = -1;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(velmora_add_user_group("after", TRUE, 1, 2, 3, &index, &error))
        << (error != nullptr ? error->message : "");
    EXPECT_NE(peek_user_group_proxy(), nullptr);
  }
};

TEST_F(BusConcurrencyTest, MixedCallsFromManyThreadsWithInjectedFailures) {
  // Failures that drop channel proxies (GotoHome, CreatePreset, QueryPresets), the
  // user-group proxy (Add) and none (the property read), consumed while the other threads
  // go on calling. Each must reach exactly one caller, as the injected error.
  const std::map<std::string, int> faults = {
      {"GotoHome", 24}, {"CreatePreset", 8}, {"QueryPresets", 8}, {"Add", 8}, {"Get", 8}};
  for (const auto &f : faults) FailNext(f.first.c_str(), f.second);

  constexpr int kRounds = 25;
  Tally all = RunThreads([](Tally &t, int thread, gint channel) {
    for (int round = 0; round < kRounds; round++) {
      MixedRound(t, thread, round, channel);
      DrainThreadDefault();
    }
  });

  for (const auto &s : all.insane) ADD_FAILURE() << s;
  EXPECT_EQ(all.injected, faults);
  EXPECT_GT(all.ok, kThreads * kRounds * 8);
  ExpectAllChannelsWork();
}

TEST_F(BusConcurrencyTest, CoordinatorKilledAndRestartedUnderConcurrentCalls) {
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> failures{0};
  std::atomic<int> generation{0};
  std::atomic<int> recovered{0};  // threads with a fully successful round after the restart

  std::thread driver([&] {
    Tally all = RunThreads([&](Tally &t, int thread, gint channel) {
      bool back = false;
      for (int round = 0; !stop; round++) {
        int started_in = generation;
        int failed_before = t.failed;
        bool fine = MixedRound(t, thread, round, channel);
        failures += t.failed - failed_before;
        rounds++;
        if (fine && started_in == 1 && !back) {
          back = true;
          recovered++;
        }
        DrainThreadDefault();
      }
      if (!back) t.Insane("thread " + std::to_string(thread) + " never recovered");
    });
    for (const auto &s : all.insane) ADD_FAILURE() << s;
  });

  EXPECT_TRUE(WaitFor([&] { return rounds >= kThreads * 2; }));
  simulator_.Kill();
  EXPECT_TRUE(WaitFor([&] { return failures >= kThreads * 8; }));
  EXPECT_TRUE(StartSimulator(kChannels, kMaxPresets, FastHeadArgs()));
  generation = 1;
  EXPECT_TRUE(WaitFor([&] { return recovered == kThreads; }));
  stop = true;
  driver.join();
  ExpectAllChannelsWork();
}

// A call blocked on its reply (the simulator holds channel 1's GotoHome for 2 s) holds up no
// other call: not another channel's (whose proxy is made meanwhile), not another call on the
// same channel, not the user groups nor a subscription. Each of those must complete before
// the slow call returns.
TEST_F(BusConcurrencyTest, SlowCallHoldsUpNoOtherCall) {
  ASSERT_TRUE(velmora_goto_home(TRUE, 1, "warm", 0, 0, nullptr, nullptr, nullptr));
  ASSERT_EQ(peek_channel_proxy(2), nullptr);
  SetDelay("GotoHome", 2000);
  g_autoptr(GVariant) cleared = SimControl("ClearCalls", nullptr);

  std::atomic<int> order{0};
  int slow_done_at = -1;
  gboolean slow_ok = FALSE;
  std::thread slow([&] {
    slow_ok = velmora_goto_home(TRUE, 1, "slow", 0, 0, nullptr, nullptr, nullptr);
    slow_done_at = order++;
  });
  ASSERT_TRUE(
      WaitFor([] { return CallsReceived(VELMORA_BUS_COORDINATOR_PATH "/1", "GotoHome") == 1; }));

  g_autoptr(GError) error = nullptr;
  // A stop on channel 2, whose proxy does not exist yet.
  EXPECT_TRUE(velmora_move_ptz_orvex(TRUE, 2, "stop", 0, 0.0, 3, 0.0, 3, 0, 3, 100, nullptr,
                                     nullptr, &error))
      << error->message;
  PTZDriverCapabilities *caps = nullptr;
  EXPECT_TRUE(velmora_get_ptz_driver_capabilities(1, &caps, &error)) << error->message;
  g_free(caps);
  gint index = -1;
  EXPECT_TRUE(velmora_add_user_group("fast", TRUE, 1, 2, 3, &index, &error)) << error->message;
  guint id = velmora_subscribe_event_ptz_moving(1, Ignore, nullptr, &error);
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(velmora_unsubscribe_event(id, &error));
  const int fast_done_at = order++;

  slow.join();
  EXPECT_TRUE(slow_ok);
  EXPECT_LT(fast_done_at, slow_done_at);
  Drain();
}

// A failed call drops only the proxy it used: while channel 1's slow GotoHome is on its way
// to failing, other calls drop that proxy and put a new one in the slot, which the slow
// call's failure must leave in place.
TEST_F(BusConcurrencyTest, LateFailureLeavesTheNewerProxy) {
  ASSERT_TRUE(velmora_goto_home(TRUE, 1, "warm", 0, 0, nullptr, nullptr, nullptr));
  GDBusProxy *first = peek_channel_proxy(1);
  ASSERT_NE(first, nullptr);
  SetDelay("GotoHome", 2000);
  FailNext("GotoHome", 1);
  g_autoptr(GVariant) cleared = SimControl("ClearCalls", nullptr);

  std::atomic<bool> slow_done{false};
  g_autoptr(GError) slow_error = nullptr;
  gboolean slow_ok = TRUE;
  std::thread slow([&] {
    slow_ok = velmora_goto_home(TRUE, 1, "slow", 0, 0, nullptr, nullptr, &slow_error);
    slow_done = true;
  });
  ASSERT_TRUE(
      WaitFor([] { return CallsReceived(VELMORA_BUS_COORDINATOR_PATH "/1", "GotoHome") == 1; }));

  FailNext("MovePTZ", 1);
  EXPECT_FALSE(velmora_move_ptz_orvex(TRUE, 1, "m", 0, 0.0, 1, 0.0, 1, 0, 1, 100, nullptr, nullptr,
                                      nullptr));
  EXPECT_EQ(peek_channel_proxy(1), nullptr);
  EXPECT_TRUE(velmora_move_ptz_orvex(TRUE, 1, "m", 0, 0.0, 1, 0.0, 1, 0, 1, 100, nullptr, nullptr,
                                     nullptr));
  GDBusProxy *second = peek_channel_proxy(1);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);  // the slow call's reference keeps the first one alive
  EXPECT_FALSE(slow_done) << "the slow call returned before the slot was refilled";

  slow.join();
  EXPECT_FALSE(slow_ok);
  ASSERT_NE(slow_error, nullptr);
  g_autofree gchar *remote = g_dbus_error_get_remote_error(slow_error);
  EXPECT_STREQ(remote, kInjected);
  EXPECT_EQ(peek_channel_proxy(1), second);
}

}  // namespace
