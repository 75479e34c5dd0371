// SPDX-License-Identifier: LGPL-2.1-or-later
// The socket commands end to end against the Coordinator simulator: every command on both
// paths, the Coordinator's error payloads, and a restarted Coordinator healing without the
// application's help.
#include <gtest/gtest.h>
#include <velmora.h>
#include <velmora_common/ptz_serialize.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "private_bus.h"
#include "simulator_process.h"
#include "test_config.h"

namespace {

const bool kBus = RegisterPrivateBus();

// Replies of asynchronous commands, which arrive in the socket client's reader thread.
class Replies {
 public:
  static void OnReply(gpointer user_data, const guint8 *payload, gint32 length) {
    auto *self = static_cast<Replies *>(user_data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    gint32 bytes = length < 0 ? -length : length;
    self->replies_.push_back({length, std::vector<guint8>(payload, payload + bytes)});
    self->cond_.notify_all();
  }
  // Waits (bounded, as a hang guard) for the n-th reply and returns it.
  std::pair<gint32, std::vector<guint8>> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, std::chrono::seconds(10), [&] { return replies_.size() >= n; });
    if (replies_.size() < n) return {0, {}};
    return replies_[n - 1];
  }

 private:
  // Guards replies_: written by the reader thread, read by the test.
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::pair<gint32, std::vector<guint8>>> replies_;
};

std::vector<gint32> Values(const std::vector<guint8> &bytes, int count) {
  GArray *view = ptz_serialize_view(bytes.data(), static_cast<guint32>(bytes.size()));
  guint32 offset = 0;
  std::vector<gint32> values;
  for (int i = 0; i < count; i++) values.push_back(ptz_deserialize_32bit(view, &offset));
  ptz_serialize_view_free(view);
  return values;
}

void Control(const char *method, GVariant *args) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_autoptr(GError) error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "com.tavoro.PTZ.Coordinator", "/org/velmora/Simulator", "org.velmora.Simulator.Control",
      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  g_variant_unref(reply);
}

class SocketSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Set(2, 8);
    dir_ = g_dir_make_tmp("velmora-socksim-XXXXXX", nullptr);
    g_setenv("VELMORA_STATUS_CACHE_DIR", dir_, TRUE);
    socket_dir_ = std::string(dir_) + "/sockets";
    ASSERT_TRUE(StartSimulator());
    velmora_init();
  }
  void TearDown() override {
    velmora_cleanup();
    simulator_.Stop();
    g_autofree gchar *command = g_strdup_printf("rm -rf '%s'", dir_);
    (void)system(command);
    g_free(dir_);
  }
  // A fixed socket folder, so that a restarted simulator serves the same paths.
  bool StartSimulator() { return simulator_.Start({"--socket-dir", socket_dir_}); }

  TestConfig config_;
  gchar *dir_ = nullptr;
  std::string socket_dir_;
  SimulatorProcess simulator_;
};

TEST_F(SocketSimulatorTest, EveryCommandOnBothPaths) {
  g_autoptr(GError) error = nullptr;
  gint r1 = -1, r2 = -1, r3 = -1;
  // Queue, synchronous: joining answers with the value, the queue's length, the number.
  ASSERT_TRUE(velmora_queue(1, 2, "cam-app", 77, 1, &r1, &r2, &r3, nullptr, nullptr, &error))
      << (error ? error->message : "");
  EXPECT_EQ(r1, 1);
  EXPECT_EQ(r2, 1);
  EXPECT_EQ(r3, 77);

  EXPECT_TRUE(velmora_image(TRUE, 2, "cam-app", 77, 1, 2, 3, 4, nullptr, nullptr, &error));
  EXPECT_TRUE(velmora_auxiliary(TRUE, 2, "cam-app", 77, "wiper", nullptr, nullptr, &error));
  EXPECT_TRUE(velmora_move_ptz_ext(TRUE, 2, "cam-app", 77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr,
                                   &error))
      << (error ? error->message : "");

  // The asynchronous path: each answer reaches the callback.
  Replies replies;
  ASSERT_TRUE(
      velmora_image(FALSE, 2, "cam-app", 77, 5, 6, 7, 8, Replies::OnReply, &replies, &error));
  auto image = replies.Wait(1);
  EXPECT_EQ(Values(image.second, 6), (std::vector<gint32>{18, 77, 5, 6, 7, 8}));
  // The on-screen menu goes asynchronously whatever sync says.
  ASSERT_TRUE(velmora_osd_menu(TRUE, 2, "cam-app", 77, 42, Replies::OnReply, &replies, &error));
  EXPECT_EQ(Values(replies.Wait(2).second, 3), (std::vector<gint32>{11, 77, 42}));
  // Queue with sync 2 goes asynchronously and leaves the out-values alone.
  r1 = r2 = r3 = -1;
  ASSERT_TRUE(
      velmora_queue(2, 2, "cam-app", 77, 0, &r1, &r2, &r3, Replies::OnReply, &replies, &error));
  EXPECT_EQ(Values(replies.Wait(3).second, 3), (std::vector<gint32>{0, 1, 77}));
  EXPECT_EQ(r1, -1);
  ASSERT_TRUE(
      velmora_auxiliary(FALSE, 2, "cam-app", 77, "wiper", Replies::OnReply, &replies, &error));
  auto aux = replies.Wait(4);
  EXPECT_GE(aux.first, 0);
  EXPECT_EQ(Values(aux.second, 2), (std::vector<gint32>{9, 77}));
}

TEST_F(SocketSimulatorTest, CoordinatorErrorPayloads) {
  Control("SetSocketFault", g_variant_new("(suiisu)", "error", 1u, 4660, 3, "busy", 0u));
  gint r1 = -1, r2 = -1, r3 = -1;
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(velmora_queue(1, 1, "cam-app", 1, 1, &r1, &r2, &r3, nullptr, nullptr, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, 4660u);
  EXPECT_EQ(error->code, 3);
  EXPECT_STREQ(error->message, "busy");
  EXPECT_EQ(r1, -1);

  Control("SetSocketFault", g_variant_new("(suiisu)", "error", 1u, 4660, 4, "later", 0u));
  Replies replies;
  g_clear_error(&error);
  EXPECT_TRUE(
      velmora_image(FALSE, 1, "cam-app", 1, 0, 0, 0, 0, Replies::OnReply, &replies, &error));
  auto reply = replies.Wait(1);
  ASSERT_LT(reply.first, 0);
  EXPECT_EQ(Values(reply.second, 2), (std::vector<gint32>{4660, 4}));
}

TEST_F(SocketSimulatorTest, RestartedCoordinatorHealsTheChannel) {
  gint r1, r2, r3;
  ASSERT_TRUE(velmora_queue(1, 1, "cam-app", 1, 0, &r1, &r2, &r3, nullptr, nullptr, nullptr));
  simulator_.Kill();
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(velmora_queue(1, 1, "cam-app", 1, 0, &r1, &r2, &r3, nullptr, nullptr, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Failed to send command via socket");
  ASSERT_TRUE(StartSimulator());
  g_clear_error(&error);
  EXPECT_TRUE(velmora_queue(1, 1, "cam-app", 1, 0, &r1, &r2, &r3, nullptr, nullptr, &error))
      << (error ? error->message : "");
}

}  // namespace
