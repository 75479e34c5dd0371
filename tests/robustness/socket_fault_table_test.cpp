// SPDX-License-Identifier: LGPL-2.1-or-later
// Every asynchronous socket command ends exactly once, whatever happens to its connection:
// answered by the Coordinator, or failed by the library with an error payload of its own
// when the reply is broken, the connection dies, the layer is cleaned up or the Coordinator
// is killed. Nothing stays pending afterwards, and a Coordinator restarted with another
// socket folder is found again on the next command.
//
// VELMORA_KILL_LOOP=N runs the kill-and-restart loop N times (default 5; docs/robustness.md
// has the figures of a run with 100).
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <velmora.h>
#include <velmora_common/ptz_serialize.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.h"
#include "robustness_util.h"
#include "simulator_process.h"
#include "socket/socket_internal.h"
#include "test_config.h"

namespace {

const bool kBus = RegisterPrivateBus();

constexpr const char *kCorrupt = "Corrupt response message from socket.";
constexpr const char *kSendFailed = "Failed to send command via socket";

// How one asynchronous command ended, as its callback saw it.
struct Ending {
  std::atomic<int> calls{0};
  std::atomic<gint32> length{0};
  std::atomic<bool> library_error{false};  // velmora's domain in the error payload
  std::string message;                     // of a library error; written before calls++
};

void RecordEnding(gpointer user_data, const guint8 *payload, gint32 length) {
  auto *ending = static_cast<Ending *>(user_data);
  if (length < 0) {
    GArray *view = ptz_serialize_view(payload, static_cast<guint32>(-length));
    guint32 offset = 0;
    GQuark domain = static_cast<GQuark>(ptz_deserialize_32bit(view, &offset));
    ptz_deserialize_32bit(view, &offset);
    g_autofree gchar *message = ptz_deserialize_string(view, &offset);
    ptz_serialize_view_free(view);
    if (domain == velmora_error_quark()) {
      ending->library_error = true;
      ending->message = message != nullptr ? message : "";
    }
  }
  ending->length = length;
  ending->calls++;
}

// A burst of asynchronous queue commands on channel 1 and how each one ended.
struct Burst {
  explicit Burst(int n) : endings(static_cast<size_t>(n)), sent(static_cast<size_t>(n), 0) {}
  std::vector<Ending> endings;
  std::vector<int> sent;  // 1: the command returned TRUE

  void Send(int from, int to) {
    for (int i = from; i < to; i++)
      sent[i] = velmora_queue(0, 1, "table", i, 1, nullptr, nullptr, nullptr, RecordEnding,
                              &endings[i], nullptr);
  }
  int Called() const {
    int n = 0;
    for (const Ending &e : endings) n += e.calls;
    return n;
  }
  int Sent() const {
    int n = 0;
    for (int s : sent) n += s;
    return n;
  }
  // Every sent command ended exactly once, every unsent one never.
  bool AllEndedOnce() const {
    for (size_t i = 0; i < sent.size(); i++)
      if (endings[i].calls != (sent[i] ? 1 : 0)) return false;
    return true;
  }
  void ExpectEachEndedOnce(const char *only_message = nullptr) const {
    EXPECT_TRUE(WaitUntil([&] { return Called() >= Sent(); }, 10000));
    for (size_t i = 0; i < sent.size(); i++) {
      EXPECT_EQ(endings[i].calls, sent[i] ? 1 : 0) << "command " << i;
      if (only_message != nullptr && sent[i]) {
        EXPECT_TRUE(endings[i].library_error) << "command " << i;
        EXPECT_EQ(endings[i].message, only_message) << "command " << i;
      }
    }
  }
};

// ---- Hostile peers: a GetSocket peer and a raw command socket server ----

class PeerFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Set(2, 8);
    dir_ = g_dir_make_tmp("velmora-table-XXXXXX", nullptr);
    peer_ = std::make_unique<GetSocketPeer>(PrivateBus::Get().address(), 2);
    server_ = std::make_unique<RawSocketServer>(std::string(dir_) + "/ch1.sock");
    peer_->SetPath(1, server_->path());
    velmora_init();
  }
  void TearDown() override {
    velmora_cleanup();
    EXPECT_EQ(socket_layer_pending_count(), 0u);
    server_.reset();
    peer_.reset();
    g_rmdir(dir_);
    g_free(dir_);
  }

  gboolean QueueSync() {
    gint value = -1;
    return velmora_queue(1, 1, "table", 1, 1, &value, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  TestConfig config_;
  gchar *dir_ = nullptr;
  std::unique_ptr<GetSocketPeer> peer_;
  std::unique_ptr<RawSocketServer> server_;
};

TEST_F(PeerFaultTest, EveryCommandEndsOnceWhateverTheReply) {
  const struct {
    const char *name;
    PeerMode mode;
    const char *message;  // the library's error each command ends with
  } cases[] = {
      {"frame shorter than its header", PeerMode::kShortBody, kCorrupt},
      {"garbage body", PeerMode::kGarbageBody, kCorrupt},
      {"lengths past the frame", PeerMode::kLengthPastEnd, kCorrupt},
      {"oversize frame (not a frame)", PeerMode::kGarbageStream, kSendFailed},
      {"closed mid-frame", PeerMode::kCloseMidFrame, kSendFailed},
      {"closed before the reply", PeerMode::kSilentThenClose, kSendFailed},
  };
  ASSERT_TRUE(QueueSync());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetMode(c.mode);
    Burst burst(8);
    burst.Send(0, 8);
    EXPECT_EQ(burst.Sent(), 8);
    burst.ExpectEachEndedOnce(c.message);
    EXPECT_TRUE(WaitUntil([] { return socket_layer_pending_count() == 0; }, 5000));
    // The channel serves again at once, on a new connection where the old one broke.
    server_->SetMode(PeerMode::kNormal);
    EXPECT_TRUE(QueueSync());
  }
}

TEST_F(PeerFaultTest, CleanUpEndsCommandsInFlight) {
  server_->SetMode(PeerMode::kSilent);
  Burst burst(16);
  burst.Send(0, 16);
  ASSERT_EQ(burst.Sent(), 16);
  ASSERT_TRUE(WaitUntil([&] { return server_->Requests().size() >= 16; }, 5000));
  EXPECT_EQ(burst.Called(), 0);
  velmora_cleanup();
  // All ended before clean-up returned, and none runs later.
  EXPECT_EQ(socket_layer_pending_count(), 0u);
  const int called = burst.Called();
  EXPECT_EQ(called, 16);
  burst.ExpectEachEndedOnce(kSendFailed);
  g_usleep(50 * 1000);
  EXPECT_EQ(burst.Called(), called);
  velmora_init();
}

// A reply callback that issues a synchronous command while another thread cleans up: the
// clean-up neither holds clientlock while it releases the clients nor waits for the
// callback under it.
struct Reentry {
  std::atomic<int> calls{0};
  std::atomic<bool> in_callback{false};
  std::atomic<bool> cleaned{false};
};

void ReenterDuringCleanUp(gpointer user_data, const guint8 *, gint32) {
  auto *state = static_cast<Reentry *>(user_data);
  if (state->calls++ > 0) return;
  state->in_callback = true;
  // Give the other thread time to enter the clean-up, then call back into the library.
  WaitUntil([&] { return state->cleaned.load(); }, 200);
  gint value = -1;
  velmora_queue(1, 1, "table", 1, 1, &value, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(PeerFaultTest, CallbackCommandDuringCleanUpDoesNotDeadlock) {
  ASSERT_TRUE(QueueSync());
  Reentry state;
  ASSERT_EQ(velmora_queue(0, 1, "table", 1, 1, nullptr, nullptr, nullptr, ReenterDuringCleanUp,
                          &state, nullptr),
            TRUE);
  ASSERT_TRUE(WaitUntil([&] { return state.in_callback.load(); }, 5000));
  auto cleanup = std::async(std::launch::async, [&] {
    velmora_cleanup();
    state.cleaned = true;
  });
  ASSERT_EQ(cleanup.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "clean-up deadlocked with the callback";
  EXPECT_EQ(state.calls, 1);
  velmora_init();
}

// ---- The Coordinator simulator, with its default (new) socket folder at every start ----

class SimulatorFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Set(2, 8);
    dir_ = g_dir_make_tmp("velmora-restart-XXXXXX", nullptr);
    // The simulator makes its socket folder below $XDG_RUNTIME_DIR: a new one per start.
    g_setenv("XDG_RUNTIME_DIR", dir_, TRUE);
    cache_dir_ = std::string(dir_) + "/cache";
    g_mkdir(cache_dir_.c_str(), 0700);
    g_setenv("VELMORA_STATUS_CACHE_DIR", cache_dir_.c_str(), TRUE);
    ASSERT_TRUE(Start());
    velmora_init();
  }
  void TearDown() override {
    velmora_cleanup();
    EXPECT_EQ(socket_layer_pending_count(), 0u);
    simulator_.Stop();
    g_unsetenv("XDG_RUNTIME_DIR");
    g_autofree gchar *command = g_strdup_printf("rm -rf '%s'", dir_);
    EXPECT_EQ(system(command), 0);
    g_free(dir_);
  }

  bool Start() { return simulator_.Start({"--status-cache-dir", cache_dir_}); }

  static gboolean QueueSync(GError **error = nullptr) {
    gint value = -1;
    return velmora_queue(1, 1, "table", 1, 3, &value, nullptr, nullptr, nullptr, nullptr, error);
  }

  // One round: a burst of `size` asynchronous commands, the Coordinator killed once a part
  // has been answered, a restart. Every command ends once; the first command after the
  // restart succeeds.
  void KillDuringBurst(int size) {
    SimSetSocketFault("delay", static_cast<guint>(size), 1);
    Burst burst(size);
    burst.Send(0, size / 4);
    WaitUntil([&] { return burst.Called() > 0; }, 5000);
    std::thread sender([&] { burst.Send(size / 4, size); });
    WaitUntil([&] { return burst.Called() >= size / 8; }, 5000);
    simulator_.Kill();
    sender.join();
    EXPECT_TRUE(WaitUntil([&] { return burst.AllEndedOnce(); }, 10000));
    burst.ExpectEachEndedOnce();
    EXPECT_EQ(socket_layer_pending_count(), 0u);
    ASSERT_TRUE(Start());
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(QueueSync(&error)) << (error != nullptr ? error->message : "no error");
    totals_.sent += burst.Sent();
    totals_.called += burst.Called();
  }

  struct Totals {
    long sent = 0, called = 0;
  } totals_;
  TestConfig config_;
  gchar *dir_ = nullptr;
  std::string cache_dir_;
  SimulatorProcess simulator_;
};

TEST_F(SimulatorFaultTest, KilledDuringSynchronousCommand) {
  ASSERT_TRUE(QueueSync());
  SimSetSocketFault("delay", 1, 20000);
  const int before = SimCallCount("28");
  auto future = std::async(std::launch::async, [] {
    GError *error = nullptr;
    gboolean ok = QueueSync(&error);
    std::string message = error != nullptr ? error->message : "";
    g_clear_error(&error);
    return std::make_pair(ok, message);
  });
  ASSERT_TRUE(WaitUntil([&] { return SimCallCount("28") > before; }, 10000));
  simulator_.Kill();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = future.get();
  EXPECT_FALSE(result.first);
  EXPECT_EQ(result.second, kSendFailed);
  ASSERT_TRUE(Start());
  EXPECT_TRUE(QueueSync());
}

TEST_F(SimulatorFaultTest, RestartWithANewSocketFolderHealsOnTheNextCommand) {
  ASSERT_TRUE(QueueSync());
  auto channel_path = [] {
    velmora::MutexLocker hold(clientlock_mutex);
    return std::string(socket_layer.paths[0]);
  };
  const std::string old_path = channel_path();
  simulator_.Stop();
  ASSERT_TRUE(Start());
  // No command failed in between, and none fails now.
  for (int i = 0; i < 10; i++) EXPECT_TRUE(QueueSync()) << "command " << i;
  EXPECT_NE(channel_path(), old_path);
}

TEST_F(SimulatorFaultTest, KilledDuringAsynchronousBursts) {
  const char *env = g_getenv("VELMORA_KILL_LOOP");
  const int rounds = env != nullptr ? atoi(env) : 5;
  ASSERT_TRUE(QueueSync());
  // A first round lets GLib and the allocator settle before the figures are taken.
  KillDuringBurst(200);
  const int descriptors = OpenDescriptorCount();
  const long resident = ResidentKiB();
  for (int round = 0; round < rounds && !HasFatalFailure(); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    KillDuringBurst(200);
  }
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= descriptors; }, 5000))
      << DescriptorList();
  printf(
      "kill loop: %d kills, %ld commands sent, %ld callbacks, %u pending, descriptors %d "
      "-> %d, resident %ld -> %ld KiB\n",
      rounds, totals_.sent, totals_.called, socket_layer_pending_count(), descriptors,
      OpenDescriptorCount(), resident, ResidentKiB());
  EXPECT_EQ(totals_.sent, totals_.called);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Allocator noise only (a stranded entry per lost reply would be 1.7 MB over 100 rounds);
  // the sanitizers' allocators keep freed memory in quarantine, and LeakSanitizer checks
  // leaks exactly in that build.
  EXPECT_LT(ResidentKiB() - resident, 1024);
#endif
}

}  // namespace
