// SPDX-License-Identifier: LGPL-2.1-or-later
// Asynchronous socket commands against peers that never answer or never read: each command
// ends once by its deadline, a late reply is dropped, the bound refuses the next command at
// once, and no send waits for a peer that does not read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <velmora.h>
#include <velmora_common/ptz_serialize.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.h"
#include "robustness_util.h"
#include "socket/socket_internal.h"
#include "test_config.h"

namespace {

const bool kBus = RegisterPrivateBus();

constexpr const char *kSendFailed = "Failed to send command via socket";
constexpr const char *kBusy = "Too many socket commands waiting for a reply on this channel";

struct Ending {
  std::atomic<int> calls{0};
  std::atomic<gint32> length{0};
  std::atomic<bool> send_failed{false};  // velmora's domain, code 127, the send-failed text
};

void RecordEnding(gpointer user_data, const guint8 *payload, gint32 length) {
  auto *ending = static_cast<Ending *>(user_data);
  if (length < 0) {
    GArray *view = ptz_serialize_view(payload, static_cast<guint32>(-length));
    guint32 offset = 0;
    GQuark domain = static_cast<GQuark>(ptz_deserialize_32bit(view, &offset));
    gint code = ptz_deserialize_32bit(view, &offset);
    g_autofree gchar *message = ptz_deserialize_string(view, &offset);
    ptz_serialize_view_free(view);
    ending->send_failed =
        domain == velmora_error_quark() && code == 127 && g_strcmp0(message, kSendFailed) == 0;
  }
  ending->length = length;
  ending->calls++;
}

gboolean QueueAsync(Ending *ending, GError **error) {
  return velmora_queue(0, 1, "deadline", 1, 1, nullptr, nullptr, nullptr, RecordEnding, ending,
                       error);
}

class AsyncDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = g_dir_make_tmp("velmora-deadline-XXXXXX", nullptr);
    peer_ = std::make_unique<GetSocketPeer>(PrivateBus::Get().address(), 1);
  }
  void TearDown() override {
    velmora_cleanup();
    server_.reset();
    peer_.reset();
    if (listen_fd_ >= 0) close(listen_fd_);
    g_unlink(SocketPath().c_str());
    g_rmdir(dir_);
    g_free(dir_);
  }
  // The configuration with the given reply deadline, then the library.
  void Init(int reply_timeout_ms) {
    config_.Write("[PTZProperties]\nChannels=1\nMaxPresets=8\nSocketReplyTimeoutMs=" +
                  std::to_string(reply_timeout_ms) + "\n");
    velmora_init();
  }
  std::string SocketPath() const { return std::string(dir_) + "/ch1.sock"; }
  // A peer that reads every request and answers as mode says.
  RawSocketServer &Server(PeerMode mode) {
    server_ = std::make_unique<RawSocketServer>(SocketPath());
    server_->SetMode(mode);
    peer_->SetPath(1, SocketPath());
    return *server_;
  }
  // A peer that accepts no connection and reads nothing: connections wait in its backlog.
  void DeafPeer() {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    g_strlcpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path);
    ASSERT_EQ(bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listen_fd_, 4), 0);
    peer_->SetPath(1, SocketPath());
  }

  TestConfig config_;
  gchar *dir_ = nullptr;
  std::unique_ptr<GetSocketPeer> peer_;
  std::unique_ptr<RawSocketServer> server_;
  int listen_fd_ = -1;
};

TEST_F(AsyncDeadlineTest, DeadlineEndsEachCommandOnceWithTheSendFailedPayload) {
  Server(PeerMode::kSilent);
  Init(150);
  std::vector<Ending> endings(8);
  for (Ending &ending : endings) ASSERT_TRUE(QueueAsync(&ending, nullptr));
  EXPECT_TRUE(WaitUntil([&] { return socket_layer_pending_count() == 0; }, 10000));
  for (Ending &ending : endings) {
    EXPECT_TRUE(WaitUntil([&] { return ending.calls.load() == 1; }, 5000));
    EXPECT_TRUE(ending.send_failed);
    EXPECT_LT(ending.length, 0);
  }
  // The connection stays up: no "GetSocket" again.
  EXPECT_EQ(peer_->calls(), 1);
}

TEST_F(AsyncDeadlineTest, ReplyAfterTheDeadlineIsDropped) {
  RawSocketServer &server = Server(PeerMode::kLate);
  server.SetLateMs(600);
  Init(150);
  Ending late;
  ASSERT_TRUE(QueueAsync(&late, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return late.calls.load() == 1; }, 5000));
  EXPECT_TRUE(late.send_failed);
  // The reply comes at 600 ms and is dropped; the next command gets its own answer.
  g_usleep(700 * 1000);
  server.SetMode(PeerMode::kNormal);
  Ending next;
  ASSERT_TRUE(QueueAsync(&next, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return next.calls.load() == 1; }, 5000));
  EXPECT_GE(next.length, 0);
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(socket_layer_pending_count(), 0u);
}

TEST_F(AsyncDeadlineTest, BoundRefusesTheNextCommandAtOnce) {
  Server(PeerMode::kSilent);
  Init(60000);
  std::vector<Ending> endings(VELMORA_SOCKET_MAX_PENDING + 1);
  for (int i = 0; i < VELMORA_SOCKET_MAX_PENDING; i++)
    ASSERT_TRUE(QueueAsync(&endings[static_cast<size_t>(i)], nullptr)) << i;
  g_autoptr(GError) error = nullptr;
  Ending &refused = endings.back();
  EXPECT_FALSE(QueueAsync(&refused, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, velmora_error_quark());
  EXPECT_EQ(error->code, 127);
  EXPECT_STREQ(error->message, kBusy);
  EXPECT_EQ(socket_layer_pending_count(), static_cast<guint>(VELMORA_SOCKET_MAX_PENDING));
  velmora_cleanup();  // ends the others, each once
  EXPECT_EQ(refused.calls, 0);
  for (int i = 0; i < VELMORA_SOCKET_MAX_PENDING; i++)
    EXPECT_EQ(endings[static_cast<size_t>(i)].calls, 1);
  EXPECT_EQ(socket_layer_pending_count(), 0u);
}

TEST_F(AsyncDeadlineTest, SendsToAPeerThatReadsNothingReturnAtOnce) {
  DeafPeer();
  Init(60000);
  std::vector<Ending> endings(VELMORA_SOCKET_MAX_PENDING + 1);
  std::atomic<int> sent{0};
  std::atomic<bool> finished{false};
  g_autoptr(GError) error = nullptr;
  std::thread sender([&] {
    for (Ending &ending : endings) {
      if (!QueueAsync(&ending, &error)) break;
      sent++;
    }
    finished = true;
  });
  // Nobody reads the socket: the sender can only finish by not waiting for it.
  for (int i = 0; i < 3000 && !finished; i++) g_usleep(10000);
  EXPECT_TRUE(finished);
  sender.join();
  EXPECT_EQ(sent, VELMORA_SOCKET_MAX_PENDING);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, kBusy);
  velmora_cleanup();  // ends the commands sent, while their records still exist
  for (int i = 0; i < sent; i++) EXPECT_EQ(endings[static_cast<size_t>(i)].calls, 1);
}

}  // namespace
