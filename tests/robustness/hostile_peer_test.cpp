// SPDX-License-Identifier: LGPL-2.1-or-later
// The socket commands against hostile peers: a Coordinator of the test's own hands out the
// channel sockets, and a raw command socket server answers with garbage, closes in the middle
// of a frame, answers for unknown sequence numbers, sends replies far larger than the
// library's 256-byte reply buffer, or never answers. Every call must come back with a clean
// failure, and the channel must work again once the peer behaves.
#include <gtest/gtest.h>
#include <velmora.h>
#include <velmora_common/ptz_serialize.h>
#include <velmora_common/ptz_socket_client.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "private_bus.h"
#include "robustness_util.h"
#include "socket/socket_internal.h"
#include "test_config.h"

namespace {

const bool kBus = RegisterPrivateBus();

constexpr const char *kCorrupt = "Corrupt response message from socket.";
constexpr const char *kSendFailed = "Failed to send command via socket";

// One asynchronous reply as the callback saw it.
struct AsyncReply {
  std::atomic<int> calls{0};
  std::atomic<gint32> length{0};
  std::mutex mutex;  // guards payload
  Bytes payload;
};

void RecordReply(gpointer user_data, const guint8 *payload, gint32 length) {
  auto *reply = static_cast<AsyncReply *>(user_data);
  {
    std::lock_guard<std::mutex> lock(reply->mutex);
    const size_t n = static_cast<size_t>(length < 0 ? -static_cast<gint64>(length) : length);
    reply->payload.assign(payload, payload + n);
  }
  reply->length = length;
  reply->calls++;
}

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Set(2, 8);
    dir_ = g_dir_make_tmp("velmora-hostile-XXXXXX", nullptr);
    peer_ = std::make_unique<GetSocketPeer>(PrivateBus::Get().address(), 2);
    for (int channel = 1; channel <= 2; channel++) {
      servers_[channel - 1] = std::make_unique<RawSocketServer>(std::string(dir_) + "/ch" +
                                                                std::to_string(channel) + ".sock");
      peer_->SetPath(channel, servers_[channel - 1]->path());
    }
    velmora_init();
  }
  void TearDown() override {
    // Figures for docs/robustness.md.
    printf("peer: %zu requests served on %d connections; %d GetSocket calls\n",
           server(1).Requests().size() + server(2).Requests().size(),
           server(1).connections() + server(2).connections(), peer_->calls());
    velmora_cleanup();
    for (auto &server : servers_) server.reset();
    peer_.reset();
    g_rmdir(dir_);
    g_free(dir_);
  }

  RawSocketServer &server(int channel) { return *servers_[channel - 1]; }

  // A synchronous queue command on channel 1; TRUE with the three reply values.
  static gboolean Queue(gint values[3], GError **error) {
    return velmora_queue(1, 1, "robustness", 7, 42, &values[0], &values[1], &values[2], nullptr,
                         nullptr, error);
  }

  // An asynchronous queue command on channel 1. The result is TRUE (1) only when sent.
  static gint QueueAsync(AsyncReply *reply, GError **error) {
    return velmora_queue(0, 1, "robustness", 7, 42, nullptr, nullptr, nullptr, RecordReply, reply,
                         error);
  }

  // The channel answers a synchronous command correctly within two attempts (the send that
  // notices a broken connection fails; the next one reconnects). Returns the attempts used.
  int HealsSync(guint32 marker) {
    server(1).SetMode(PeerMode::kNormal);
    server(1).SetMarker(marker);
    for (int attempt = 1; attempt <= 2; attempt++) {
      gint values[3] = {-1, -1, -1};
      g_autoptr(GError) error = nullptr;
      if (Queue(values, &error)) {
        EXPECT_EQ(values[0], static_cast<gint>(marker));
        return attempt;
      }
    }
    ADD_FAILURE() << "channel did not recover";
    return 0;
  }

  // Same for the asynchronous path: a reply reaches the callback within two sends.
  int HealsAsync(guint32 marker) {
    server(1).SetMode(PeerMode::kNormal);
    server(1).SetMarker(marker);
    for (int attempt = 1; attempt <= 2; attempt++) {
      auto reply = std::make_unique<AsyncReply>();
      g_autoptr(GError) error = nullptr;
      if (QueueAsync(reply.get(), &error) == 1) {
        if (!WaitUntil([&] { return reply->calls > 0; }, 10000)) {
          (void)reply.release();  // its entry stays pending and points at it
          ADD_FAILURE() << "no reply";
          return 0;
        }
        std::lock_guard<std::mutex> lock(reply->mutex);
        EXPECT_EQ(reply->payload, U32s({marker, 2, 3}));
        return attempt;
      }
      EXPECT_NE(error, nullptr);  // the failed send released its handler
    }
    ADD_FAILURE() << "channel did not recover";
    return 0;
  }

  TestConfig config_;
  gchar *dir_ = nullptr;
  std::unique_ptr<GetSocketPeer> peer_;
  std::unique_ptr<RawSocketServer> servers_[2];
};

enum class Outcome { kAnswered, kCorruptReply, kSendFailure };

struct SyncCase {
  const char *name;
  PeerMode mode;
  guint32 huge_size;
  Outcome outcome;
  bool breaks_connection;
};

TEST_F(HostilePeerTest, SynchronousCommandsFailCleanlyAndRecover) {
  const SyncCase cases[] = {
      {"junk body", PeerMode::kGarbageBody, 0, Outcome::kCorruptReply, false},
      {"body shorter than the header", PeerMode::kShortBody, 0, Outcome::kCorruptReply, false},
      {"payload length past the body", PeerMode::kLengthPastEnd, 0, Outcome::kCorruptReply, false},
      // The synchronous path does not compare sequence numbers: the reply is taken.
      {"unknown sequence number", PeerMode::kUnknownSequence, 0, Outcome::kAnswered, false},
      // Read and dropped whole: the command ran, so the reply is reported as corrupt.
      {"4 KiB reply", PeerMode::kHugeBody, 4096, Outcome::kCorruptReply, false},
      {"1 MiB reply", PeerMode::kHugeBody, 1u << 20, Outcome::kCorruptReply, false},
      {"not a frame", PeerMode::kGarbageStream, 0, Outcome::kSendFailure, true},
      {"closed mid-frame", PeerMode::kCloseMidFrame, 0, Outcome::kSendFailure, true},
      {"silent, then closed", PeerMode::kSilentThenClose, 0, Outcome::kSendFailure, true},
  };
  ASSERT_EQ(HealsSync(1), 1);
  guint32 marker = 100;
  for (const SyncCase &c : cases) {
    SCOPED_TRACE(c.name);
    server(1).SetMode(c.mode);
    server(1).SetHugeSize(c.huge_size);
    const int connections = server(1).connections();
    gint values[3] = {-1, -1, -1};
    g_autoptr(GError) error = nullptr;
    const gboolean ok = Queue(values, &error);
    if (c.outcome == Outcome::kAnswered) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(values[0], 9);
    } else {
      EXPECT_FALSE(ok);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain, velmora_error_quark());
      EXPECT_EQ(error->code, VELMORA_ERROR_CODE);
      EXPECT_STREQ(error->message, c.outcome == Outcome::kCorruptReply ? kCorrupt : kSendFailed);
      EXPECT_EQ(values[0], -1);  // untouched
    }
    const int attempts = HealsSync(++marker);
    if (!c.breaks_connection) {
      // The stream stayed in step: the next command is answered at once, on the same
      // connection.
      EXPECT_EQ(attempts, 1);
      EXPECT_EQ(server(1).connections(), connections);
    } else {
      EXPECT_GT(server(1).connections(), connections);
    }
  }
}

// How an asynchronous command ends.
enum class AsyncEnd {
  kPayload,       // its callback once, with the payload
  kCorruptReply,  // its callback once, with the library's corrupt-reply error payload
  kLost,          // its callback once, with the library's send-failed error payload
  kPending,       // no callback yet: the connection is up and the peer silent (until clean-up)
};

struct AsyncCase {
  const char *name;
  PeerMode mode;
  guint32 huge_size;
  AsyncEnd end;
  gint32 payload_length;  // kPayload only
};

// The library's own error payload: velmora's domain, code 127 and message.
void ExpectLibraryError(AsyncReply *reply, const char *message) {
  EXPECT_LT(reply->length, 0);
  std::lock_guard<std::mutex> lock(reply->mutex);
  GArray *view =
      ptz_serialize_view(reply->payload.data(), static_cast<guint32>(reply->payload.size()));
  guint32 offset = 0;
  EXPECT_EQ(static_cast<GQuark>(ptz_deserialize_32bit(view, &offset)), velmora_error_quark());
  EXPECT_EQ(ptz_deserialize_32bit(view, &offset), VELMORA_ERROR_CODE);
  g_autofree gchar *text = ptz_deserialize_string(view, &offset);
  EXPECT_STREQ(text, message);
  ptz_serialize_view_free(view);
}

TEST_F(HostilePeerTest, AsynchronousCommandsFailCleanlyAndRecover) {
  const AsyncCase cases[] = {
      {"only an unknown sequence number", PeerMode::kUnknownSequence, 0, AsyncEnd::kCorruptReply,
       0},
      {"junk body", PeerMode::kGarbageBody, 0, AsyncEnd::kCorruptReply, 0},
      {"body shorter than the header", PeerMode::kShortBody, 0, AsyncEnd::kCorruptReply, 0},
      {"payload length past the body", PeerMode::kLengthPastEnd, 0, AsyncEnd::kCorruptReply, 0},
      {"1 MiB reply", PeerMode::kHugeBody, 1u << 20, AsyncEnd::kPayload, (1 << 20) - 16},
      {"not a frame", PeerMode::kGarbageStream, 0, AsyncEnd::kLost, 0},
      {"closed mid-frame", PeerMode::kCloseMidFrame, 0, AsyncEnd::kLost, 0},
      {"never answered", PeerMode::kSilent, 0, AsyncEnd::kPending, 0},
  };
  ASSERT_EQ(HealsAsync(1), 1);
  const guint pending_start = socket_layer_pending_count();
  guint32 marker = 200;
  std::vector<std::unique_ptr<AsyncReply>> replies;
  for (const AsyncCase &c : cases) {
    SCOPED_TRACE(c.name);
    server(1).SetMode(c.mode);
    server(1).SetHugeSize(c.huge_size);
    const guint pending = socket_layer_pending_count();
    replies.push_back(std::make_unique<AsyncReply>());
    AsyncReply *reply = replies.back().get();
    g_autoptr(GError) error = nullptr;
    const size_t requests = server(1).Requests().size();
    ASSERT_EQ(QueueAsync(reply, &error), 1);
    // The peer picks its behaviour when it reads the request; change it only after that.
    ASSERT_TRUE(WaitUntil([&] { return server(1).Requests().size() > requests; }, 10000));
    if (c.end != AsyncEnd::kPending) {
      ASSERT_TRUE(WaitUntil([&] { return reply->calls > 0; }, 10000));
    }
    // Replies on one connection are dispatched in order by one thread: once the follow-up
    // command has its answer, the hostile reply has been dealt with. A broken connection is
    // found again at once.
    EXPECT_EQ(HealsAsync(++marker), 1);
    EXPECT_EQ(reply->calls, c.end == AsyncEnd::kPending ? 0 : 1);
    switch (c.end) {
      case AsyncEnd::kPayload: {
        EXPECT_EQ(reply->length, c.payload_length);
        std::lock_guard<std::mutex> lock(reply->mutex);
        EXPECT_EQ(reply->payload, Bytes(static_cast<size_t>(c.payload_length), 0x11));
        break;
      }
      case AsyncEnd::kCorruptReply:
        ExpectLibraryError(reply, kCorrupt);
        break;
      case AsyncEnd::kLost:
        ExpectLibraryError(reply, kSendFailed);
        break;
      case AsyncEnd::kPending:
        break;
    }
    EXPECT_EQ(socket_layer_pending_count(), pending + (c.end == AsyncEnd::kPending ? 1u : 0u));
  }
  // Clean-up ends the one left waiting: its callback runs once, before clean-up returns.
  velmora_cleanup();
  EXPECT_EQ(socket_layer_pending_count(), 0u);
  EXPECT_EQ(pending_start, 0u);
  for (auto &reply : replies) EXPECT_EQ(reply->calls, 1);
  ExpectLibraryError(replies.back().get(), kSendFailed);
  velmora_init();
}

// A client with a short timeout, driven through the layer function: a reply that comes after
// the caller gave up is dropped, and the next request gets its own reply, not the stale one.
TEST_F(HostilePeerTest, LateReplyAfterTimeoutIsNotTakenForTheNextOne) {
  std::unique_ptr<PtzSocketClient, decltype(&g_object_unref)> owned(
      ptz_socket_client_command_new(server(1).path().c_str(), 300, 1), g_object_unref);
  PtzSocketClient *client = owned.get();
  ASSERT_NE(client, nullptr);
  server(1).SetMarker(1);
  server(1).SetLateMs(600);
  server(1).SetMode(PeerMode::kLate);
  GArray *payload = ptz_serialize_create_array();
  ptz_serialize_32bit(payload, 5);
  GArray *reply = nullptr;
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(velmora_interface_socket_execute(client, PTZ_CMD_QUEUE, &payload, &reply, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, kSendFailed);
  EXPECT_EQ(reply, nullptr);

  server(1).SetMarker(2);
  server(1).SetMode(PeerMode::kNormal);
  // The peer answers the next request only after it sent the late reply, which may take
  // longer than this client waits: try a few times, but never accept the stale answer.
  gboolean ok = FALSE;
  for (int attempt = 0; attempt < 5 && !ok; attempt++) {
    g_clear_error(&error);
    ok = velmora_interface_socket_execute(client, PTZ_CMD_QUEUE, &payload, &reply, &error);
  }
  ASSERT_TRUE(ok) << error->message;
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(Bytes(reinterpret_cast<guint8 *>(reply->data),
                  reinterpret_cast<guint8 *>(reply->data) + reply->len),
            U32s({2, 2, 3}));
  g_array_free(reply, TRUE);
  g_array_free(payload, TRUE);
  EXPECT_EQ(server(1).connections(), 1);
}

// GetSocket answered by a D-Bus error: the command fails, no client is made, and the next
// command asks again.
TEST_F(HostilePeerTest, GetSocketAnsweredByAnError) {
  peer_->SetAnswerWithError(true);
  for (int i = 0; i < 3; i++) {
    g_autoptr(GError) error = nullptr;
    gint value = -1;
    EXPECT_FALSE(velmora_queue(1, 2, "robustness", 1, 0, &value, nullptr, nullptr, nullptr, nullptr,
                               &error));
    EXPECT_EQ(value, -1);
    // A channel that cannot be connected is a plain FALSE: only syslog says why.
    EXPECT_EQ(socket_layer_client(2), nullptr);
  }
  EXPECT_EQ(peer_->calls(), 3);
  EXPECT_EQ(server(2).connections(), 0);

  peer_->SetAnswerWithError(false);
  gint values[3] = {-1, -1, -1};
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(velmora_queue(1, 2, "robustness", 1, 0, &values[0], &values[1], &values[2], nullptr,
                            nullptr, &error))
      << (error != nullptr ? error->message : "");
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(peer_->calls(), 4);
}

}  // namespace
