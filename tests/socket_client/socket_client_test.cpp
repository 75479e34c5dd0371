// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket client against a real PtzSocketServer and, for hostile behaviour, a raw peer
// on a listening Unix socket of the test's own.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velmora_common/ptz_socket_client.h"
#include "velmora_common/ptz_socket_server.h"

namespace {

// Hang guard for waits on other threads; never a timing expectation.
constexpr auto kGuard = std::chrono::seconds(60);

struct ClientUnref {
  void operator()(PtzSocketClient *client) const { g_object_unref(client); }
};
using ClientPtr = std::unique_ptr<PtzSocketClient, ClientUnref>;

// A temporary folder holding the socket path.
class TempDir {
 public:
  TempDir() : dir_(g_dir_make_tmp("velmora-sock-XXXXXX", nullptr)) {}
  ~TempDir() {
    g_unlink(path().c_str());
    g_rmdir(dir_);
    g_free(dir_);
  }
  std::string path() const { return std::string(dir_) + "/cmd.sock"; }

 private:
  gchar *dir_;
};

// Replies with the request itself.
GBytes *EchoHandler(const guint8 *request, gsize length, gpointer) {
  return g_bytes_new(request, length);
}

PtzSocketServer *StartEcho(const std::string &path) {
  GError *error = nullptr;
  PtzSocketServer *server = ptz_socket_server_new(path.c_str(), EchoHandler, nullptr, &error);
  EXPECT_NE(server, nullptr) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  return server;
}

// One synchronous round trip of text; returns the send's result and the reply.
gint SyncText(PtzSocketClient *client, const std::string &text, std::string *reply,
              guint32 capacity = 256) {
  std::vector<guint8> buffer(capacity);
  guint32 length = capacity;
  gint rc = ptz_socket_client_command_sync_send(
      client, reinterpret_cast<const guint8 *>(text.data()), static_cast<guint32>(text.size()),
      buffer.data(), &length);
  if (reply != nullptr && rc == PTZ_SOCKET_OK)
    reply->assign(reinterpret_cast<const char *>(buffer.data()), length);
  return rc;
}

gint AsyncText(PtzSocketClient *client, const std::string &text) {
  return ptz_socket_client_command_async_send(client, reinterpret_cast<const guint8 *>(text.data()),
                                              static_cast<guint32>(text.size()), nullptr);
}

// --- raw peer: the test's own end of the socket --------------------------------------------

void PutU32(guint8 *p, guint32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<guint8>(v >> (8 * i));
}
guint32 GetU32(const guint8 *p) {
  return guint32{p[0]} | guint32{p[1]} << 8 | guint32{p[2]} << 16 | guint32{p[3]} << 24;
}

bool ReadAll(int fd, void *dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = recv(fd, static_cast<char *>(dst) + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void *src, size_t n) {
  return send(fd, src, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

struct RawFrame {
  guint32 tag = 0;
  std::string body;
};

bool ReadFrame(int fd, RawFrame *frame) {
  guint8 header[8];
  if (!ReadAll(fd, header, 8)) return false;
  frame->tag = GetU32(header + 4);
  frame->body.resize(GetU32(header));
  return ReadAll(fd, &frame->body[0], frame->body.size());
}

void WriteHeader(int fd, guint32 length, guint32 tag) {
  guint8 header[8];
  PutU32(header, length);
  PutU32(header + 4, tag);
  ASSERT_TRUE(WriteAll(fd, header, 8));
}

void WriteFrame(int fd, guint32 tag, const std::string &body) {
  WriteHeader(fd, static_cast<guint32>(body.size()), tag);
  ASSERT_TRUE(body.empty() || WriteAll(fd, body.data(), body.size()));
}

// Echoes frames until the client goes away.
void EchoLoop(int fd) {
  RawFrame frame;
  while (ReadFrame(fd, &frame)) WriteFrame(fd, frame.tag, frame.body);
}

// Listens at a path; the script accepts and serves connections in a thread of its own.
class RawPeer {
 public:
  using Script = std::function<void(RawPeer &)>;

  RawPeer(const std::string &path, Script script) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    g_strlcpy(address.sun_path, path.c_str(), sizeof address.sun_path);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listen_fd_, 8), 0);
    thread_ = std::thread([this, script] { script(*this); });
  }
  ~RawPeer() {
    thread_.join();
    for (int fd : accepted_) close(fd);
    close(listen_fd_);
  }

  // The next connection, or -1 when none comes within the guard.
  int Accept() {
    struct pollfd pfd = {listen_fd_, POLLIN, 0};
    if (poll(&pfd, 1, 60000) <= 0) return -1;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }

 private:
  int listen_fd_ = -1;
  std::vector<int> accepted_;
  std::thread thread_;
};

// A one-shot flag another thread can wait for.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kGuard, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

// --- tests against the real server ----------------------------------------------------------

class SocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = StartEcho(dir_.path()); }
  void TearDown() override { ptz_socket_server_free(server_); }

  ClientPtr NewClient(gint reconnect = 1) {
    return ClientPtr(ptz_socket_client_command_new(dir_.path().c_str(), -1, reconnect));
  }

  TempDir dir_;
  PtzSocketServer *server_ = nullptr;
};

TEST_F(SocketClientTest, SyncRoundTripsIncludingEmptyAndMaximalBodies) {
  ClientPtr client = NewClient();
  ASSERT_NE(client, nullptr);
  EXPECT_STREQ(ptz_socket_client_get_path(client.get()), dir_.path().c_str());

  std::string reply;
  EXPECT_EQ(SyncText(client.get(), "hello", &reply), PTZ_SOCKET_OK);
  EXPECT_EQ(reply, "hello");
  EXPECT_EQ(SyncText(client.get(), "", &reply), PTZ_SOCKET_OK);
  EXPECT_EQ(reply, "");

  // The largest frame crosses the socket in many pieces both ways.
  std::string big(PTZ_SOCKET_MAX_FRAME, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(SyncText(client.get(), big, &reply, PTZ_SOCKET_MAX_FRAME), PTZ_SOCKET_OK);
  EXPECT_TRUE(reply == big);

  // One byte over the maximum is refused before anything is sent; the client stays usable.
  std::string too_big(PTZ_SOCKET_MAX_FRAME + 1, 'y');
  EXPECT_EQ(SyncText(client.get(), too_big, nullptr), PTZ_SOCKET_ERR_INVALID);
  EXPECT_EQ(AsyncText(client.get(), too_big), PTZ_SOCKET_ERR_INVALID);
  EXPECT_EQ(SyncText(client.get(), "after", &reply), PTZ_SOCKET_OK);
  EXPECT_EQ(reply, "after");
}

TEST_F(SocketClientTest, NewFailsWithoutServer) {
  TempDir other;
  EXPECT_EQ(ptz_socket_client_command_new(other.path().c_str(), -1, 1), nullptr);
}

// A reply that does not fit is read and dropped whole and comes back as 0 bytes, so that the
// caller can tell it from a send that failed.
TEST_F(SocketClientTest, ReplyLongerThanCapacityIsDiscardedAndStreamStaysInStep) {
  ClientPtr client = NewClient();
  ASSERT_NE(client, nullptr);
  std::string request(100, 'r');
  std::vector<guint8> buffer(16, 0xAB);
  guint32 length = 16;
  EXPECT_EQ(ptz_socket_client_command_sync_send(client.get(),
                                                reinterpret_cast<const guint8 *>(request.data()),
                                                100, buffer.data(), &length),
            PTZ_SOCKET_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer, std::vector<guint8>(16, 0xAB));  // nothing written into a short buffer

  std::string reply;
  EXPECT_EQ(SyncText(client.get(), "next", &reply, 16), PTZ_SOCKET_OK);
  EXPECT_EQ(reply, "next");
}

// Collects async replies and the threads they arrive in.
struct AsyncLog {
  std::mutex mutex;
  std::condition_variable cond;
  std::map<std::string, int> seen;
  std::set<std::thread::id> threads;
  size_t total = 0;
  std::vector<gpointer> failed;      // tags reported to the failure callback
  std::vector<gpointer> reply_tags;  // tags seen inside the reply callback

  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, kGuard, [&] { return total >= n; });
  }
};

gboolean LogReply(gpointer client, const guint8 *bytes, gint length) {
  auto *log = static_cast<AsyncLog *>(
      ptz_socket_client_get_callback_data(static_cast<PtzSocketClient *>(client)));
  std::lock_guard<std::mutex> lock(log->mutex);
  log->seen[std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length))]++;
  log->threads.insert(std::this_thread::get_id());
  log->total++;
  gpointer tag = nullptr;
  if (ptz_socket_client_get_reply_tag(static_cast<PtzSocketClient *>(client), &tag))
    log->reply_tags.push_back(tag);
  log->cond.notify_all();
  return TRUE;
}

void LogFailure(gpointer client, gpointer tag) {
  auto *log = static_cast<AsyncLog *>(
      ptz_socket_client_get_callback_data(static_cast<PtzSocketClient *>(client)));
  std::lock_guard<std::mutex> lock(log->mutex);
  log->failed.push_back(tag);
  log->cond.notify_all();
}

gint AsyncTagged(PtzSocketClient *client, const std::string &text, gpointer tag) {
  return ptz_socket_client_command_async_send(client, reinterpret_cast<const guint8 *>(text.data()),
                                              static_cast<guint32>(text.size()), tag);
}

TEST_F(SocketClientTest, ConcurrentSyncAndAsyncSendsEachGetTheirOwnReply) {
  ClientPtr client = NewClient();
  ASSERT_NE(client, nullptr);
  AsyncLog log;
  ptz_socket_client_register_callback(client.get(), LogReply, &log);

  constexpr int kSyncThreads = 8, kAsyncThreads = 4, kRounds = 300;
  std::atomic<int> sync_failures{0};
  std::vector<std::thread> threads;
  std::set<std::thread::id> senders;
  std::mutex senders_mutex;
  for (int t = 0; t < kSyncThreads + kAsyncThreads; t++) {
    threads.emplace_back([&, t] {
      {
        std::lock_guard<std::mutex> lock(senders_mutex);
        senders.insert(std::this_thread::get_id());
      }
      for (int i = 0; i < kRounds; i++) {
        // Lengths vary so that frames of all sizes interleave on the socket.
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(i) +
                           std::string(static_cast<size_t>((t * 31 + i * 7) % 200), '.');
        if (t < kSyncThreads && i % 10 == 9) {
          // Too long for the buffer, whichever thread happens to read it.
          std::string long_text = text + std::string(300, '#');
          std::vector<guint8> small(64);
          guint32 length = 64;
          if (ptz_socket_client_command_sync_send(
                  client.get(), reinterpret_cast<const guint8 *>(long_text.data()),
                  static_cast<guint32>(long_text.size()), small.data(), &length) != PTZ_SOCKET_OK ||
              length != 0)
            sync_failures++;
        } else if (t < kSyncThreads) {
          std::string reply;
          if (SyncText(client.get(), text, &reply) != PTZ_SOCKET_OK || reply != text)
            sync_failures++;
        } else {
          EXPECT_EQ(AsyncText(client.get(), text), PTZ_SOCKET_OK);
        }
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(sync_failures.load(), 0);

  ASSERT_TRUE(log.WaitFor(kAsyncThreads * kRounds));
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.total, static_cast<size_t>(kAsyncThreads * kRounds));
  EXPECT_EQ(log.seen.size(), static_cast<size_t>(kAsyncThreads * kRounds));  // each once
  for (auto &entry : log.seen) EXPECT_EQ(entry.second, 1) << entry.first;
  ASSERT_EQ(log.threads.size(), 1u);  // all in the one reader thread, none in a sender
  EXPECT_EQ(senders.count(*log.threads.begin()), 0u);
  EXPECT_NE(*log.threads.begin(), std::this_thread::get_id());
}

// The callback sends on the client itself: synchronously, then asynchronously once.
struct Reentry {
  PtzSocketClient *client = nullptr;
  std::string sync_reply;
  gint sync_rc = 0;
  std::vector<std::string> replies;
  Gate done;
};

gboolean ReentrantReply(gpointer client, const guint8 *bytes, gint length) {
  auto *state = static_cast<Reentry *>(
      ptz_socket_client_get_callback_data(static_cast<PtzSocketClient *>(client)));
  std::string body(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
  state->replies.push_back(body);
  if (body == "first") {
    state->sync_rc = SyncText(state->client, "inside", &state->sync_reply);
    EXPECT_EQ(AsyncText(state->client, "second"), PTZ_SOCKET_OK);
  } else {
    state->done.Open();
  }
  return TRUE;
}

TEST_F(SocketClientTest, CallbackMaySendOnItsClient) {
  ClientPtr client = NewClient();
  ASSERT_NE(client, nullptr);
  Reentry state;
  state.client = client.get();
  ptz_socket_client_register_callback(client.get(), ReentrantReply, &state);
  ASSERT_EQ(AsyncText(client.get(), "first"), PTZ_SOCKET_OK);
  ASSERT_TRUE(state.done.Wait());
  EXPECT_EQ(state.sync_rc, PTZ_SOCKET_OK);
  EXPECT_EQ(state.sync_reply, "inside");
  EXPECT_EQ(state.replies, (std::vector<std::string>{"first", "second"}));
}

struct ReconnectCase {
  gint reconnect;
  gint second_rc;
};

class ServerRestartTest : public SocketClientTest,
                          public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(ServerRestartTest, SendAfterRestartFailsOnceThenReconnectsIfAllowed) {
  ClientPtr client = NewClient(GetParam().reconnect);
  ASSERT_NE(client, nullptr);
  std::string reply;
  ASSERT_EQ(SyncText(client.get(), "before", &reply), PTZ_SOCKET_OK);

  ptz_socket_server_free(server_);
  server_ = StartEcho(dir_.path());
  ASSERT_NE(server_, nullptr);

  // The old connection is gone: the first send finds out before anything of its request
  // went out.
  EXPECT_EQ(SyncText(client.get(), "lost", &reply), PTZ_SOCKET_ERR_NOT_CONNECTED);
  EXPECT_EQ(SyncText(client.get(), "after", &reply), GetParam().second_rc);
  if (GetParam().second_rc == PTZ_SOCKET_OK) {
    EXPECT_EQ(reply, "after");
    // Asynchronous sends use the new connection too.
    AsyncLog log;
    ptz_socket_client_register_callback(client.get(), LogReply, &log);
    EXPECT_EQ(AsyncText(client.get(), "async"), PTZ_SOCKET_OK);
    ASSERT_TRUE(log.WaitFor(1));
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.seen["async"], 1);
  } else {
    EXPECT_EQ(AsyncText(client.get(), "async"), PTZ_SOCKET_ERR_NOT_CONNECTED);
  }
}

INSTANTIATE_TEST_SUITE_P(Reconnect, ServerRestartTest,
                         ::testing::Values(ReconnectCase{1, PTZ_SOCKET_OK},
                                           ReconnectCase{0, PTZ_SOCKET_ERR_NOT_CONNECTED}));

// Dropping the last reference waits for a callback in progress; dropping it from inside
// the callback is safe as well.
struct DisposeState {
  Gate entered;
  Gate release;
  std::atomic<bool> finished{false};
  bool unref_inside = false;
};

gboolean BlockingReply(gpointer client, const guint8 *, gint) {
  auto *state = static_cast<DisposeState *>(
      ptz_socket_client_get_callback_data(static_cast<PtzSocketClient *>(client)));
  state->entered.Open();
  if (state->unref_inside) {
    g_object_unref(client);
  } else {
    state->release.Wait();
  }
  state->finished = true;
  return TRUE;
}

TEST_F(SocketClientTest, DisposeWaitsForCallbackInProgress) {
  PtzSocketClient *client = ptz_socket_client_command_new(dir_.path().c_str(), -1, 1);
  ASSERT_NE(client, nullptr);
  DisposeState state;
  ptz_socket_client_register_callback(client, BlockingReply, &state);
  ASSERT_EQ(AsyncText(client, "a"), PTZ_SOCKET_OK);
  ASSERT_EQ(AsyncText(client, "b"), PTZ_SOCKET_OK);  // may or may not be delivered
  ASSERT_TRUE(state.entered.Wait());
  std::thread unref([&] {
    g_object_unref(client);
    EXPECT_TRUE(state.finished.load());
  });
  state.release.Open();
  unref.join();
}

TEST_F(SocketClientTest, LastReferenceMayBeDroppedInsideCallback) {
  PtzSocketClient *client = ptz_socket_client_command_new(dir_.path().c_str(), -1, 1);
  ASSERT_NE(client, nullptr);
  DisposeState state;
  state.unref_inside = true;
  ptz_socket_client_register_callback(client, BlockingReply, &state);
  ASSERT_EQ(AsyncText(client, "a"), PTZ_SOCKET_OK);
  ASSERT_TRUE(state.entered.Wait());
  // The reader thread ends on its own; nothing waits for it. Its leftovers are checked
  // by the sanitizer builds.
  while (!state.finished.load()) std::this_thread::yield();
}

// --- hostile peers --------------------------------------------------------------------------

enum class Misbehaviour { kAbsurdLength, kCloseMidHeader, kCloseMidBody, kCloseWithoutReply };

class HostilePeerTest : public ::testing::TestWithParam<Misbehaviour> {};

// Two callers wait at once; the peer then breaks the stream. Both fail, and the next send
// reconnects to a well-behaved peer.
TEST_P(HostilePeerTest, BrokenStreamFailsEveryWaiterAndNextSendReconnects) {
  TempDir dir;
  Misbehaviour how = GetParam();
  RawPeer peer(dir.path(), [how](RawPeer &self) {
    int fd = self.Accept();
    ASSERT_GE(fd, 0);
    RawFrame a, b;
    ASSERT_TRUE(ReadFrame(fd, &a));
    ASSERT_TRUE(ReadFrame(fd, &b));
    switch (how) {
      case Misbehaviour::kAbsurdLength:
        WriteHeader(fd, 0xFFFFFFF0u, a.tag);
        WriteAll(fd, "junk", 4);
        break;
      case Misbehaviour::kCloseMidHeader:
        WriteAll(fd, "\x05\x00", 2);
        break;
      case Misbehaviour::kCloseMidBody:
        WriteHeader(fd, 100, a.tag);
        WriteAll(fd, "only a part", 11);
        break;
      case Misbehaviour::kCloseWithoutReply:
        break;
    }
    shutdown(fd, SHUT_RDWR);
    int again = self.Accept();
    ASSERT_GE(again, 0);
    EchoLoop(again);
  });

  ClientPtr client(ptz_socket_client_command_new(dir.path().c_str(), -1, 1));
  ASSERT_NE(client, nullptr);
  gint rc[2] = {0, 0};
  std::thread first([&] { rc[0] = SyncText(client.get(), "one", nullptr); });
  std::thread second([&] { rc[1] = SyncText(client.get(), "two", nullptr); });
  first.join();
  second.join();
  EXPECT_EQ(rc[0], PTZ_SOCKET_ERR_IO);
  EXPECT_EQ(rc[1], PTZ_SOCKET_ERR_IO);

  std::string reply;
  EXPECT_EQ(SyncText(client.get(), "three", &reply), PTZ_SOCKET_OK);
  EXPECT_EQ(reply, "three");
  client.reset();  // lets the echo loop end
}

INSTANTIATE_TEST_SUITE_P(Peers, HostilePeerTest,
                         ::testing::Values(Misbehaviour::kAbsurdLength,
                                           Misbehaviour::kCloseMidHeader,
                                           Misbehaviour::kCloseMidBody,
                                           Misbehaviour::kCloseWithoutReply));

// An asynchronous request outstanding when the connection breaks is reported once to the
// failure callback with its tag; a reply with its wire tag on the next connection is not
// delivered. The reply callback learns the tag of the request it answers.
TEST(SocketClientAsyncTest, RepliesOutstandingAtBreakAreReportedOnce) {
  TempDir dir;
  Gate closed;
  RawPeer peer(dir.path(), [&](RawPeer &self) {
    int fd = self.Accept();
    ASSERT_GE(fd, 0);
    RawFrame lost;
    ASSERT_TRUE(ReadFrame(fd, &lost));
    EXPECT_EQ(lost.tag % 2, 0u);  // asynchronous tags are even
    shutdown(fd, SHUT_RDWR);
    closed.Open();
    int again = self.Accept();
    ASSERT_GE(again, 0);
    RawFrame next;
    ASSERT_TRUE(ReadFrame(again, &next));
    WriteFrame(again, lost.tag, "stale");
    WriteFrame(again, next.tag, next.body);
    EchoLoop(again);
  });

  ClientPtr client(ptz_socket_client_command_new(dir.path().c_str(), -1, 1));
  ASSERT_NE(client, nullptr);
  AsyncLog log;
  ptz_socket_client_register_callback(client.get(), LogReply, &log);
  ptz_socket_client_register_failure_callback(client.get(), LogFailure);
  gpointer lost_tag = GUINT_TO_POINTER(41), fresh_tag = GUINT_TO_POINTER(42);
  ASSERT_EQ(AsyncTagged(client.get(), "lost", lost_tag), PTZ_SOCKET_OK);
  ASSERT_TRUE(closed.Wait());
  // The send that runs into the break fails; one of the next two reconnects.
  gint rc = PTZ_SOCKET_ERR_IO;
  for (int attempt = 0; attempt < 3 && rc != PTZ_SOCKET_OK; attempt++)
    rc = AsyncTagged(client.get(), "fresh", fresh_tag);
  ASSERT_EQ(rc, PTZ_SOCKET_OK);
  ASSERT_TRUE(log.WaitFor(1));
  std::string reply;
  EXPECT_EQ(SyncText(client.get(), "sync", &reply), PTZ_SOCKET_OK);  // stream in step
  EXPECT_EQ(reply, "sync");
  std::unique_lock<std::mutex> lock(log.mutex);
  // The loss may be reported after the fresh reply; both come.
  log.cond.wait_for(lock, kGuard, [&] { return !log.failed.empty(); });
  EXPECT_EQ(log.seen, (std::map<std::string, int>{{"fresh", 1}}));
  EXPECT_EQ(log.failed, std::vector<gpointer>{lost_tag});
  EXPECT_EQ(log.reply_tags, std::vector<gpointer>{fresh_tag});
  client.reset();
}

// Replies written in one go and in reverse order, the last of them split across two
// writes, then the reply to a request held back while 200 later ones were answered (the
// outstanding-request table must make room around it): each reaches the reply callback
// once, in stream order, with its own request's tag.
TEST(SocketClientAsyncTest, BurstOfRepliesOutOfOrderEachReachesItsRequestOnce) {
  constexpr guint kRequests = 201;
  TempDir dir;
  RawPeer peer(dir.path(), [&](RawPeer &self) {
    int fd = self.Accept();
    ASSERT_GE(fd, 0);
    std::vector<RawFrame> frames(kRequests);
    for (RawFrame &frame : frames) ASSERT_TRUE(ReadFrame(fd, &frame));
    std::string burst;
    for (guint i = kRequests - 1; i >= 1; i--) {
      guint8 header[8];
      PutU32(header, static_cast<guint32>(frames[i].body.size()));
      PutU32(header + 4, frames[i].tag);
      burst.append(reinterpret_cast<const char *>(header), 8).append(frames[i].body);
    }
    ASSERT_TRUE(WriteAll(fd, burst.data(), burst.size() - 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the tail comes later
    ASSERT_TRUE(WriteAll(fd, burst.data() + burst.size() - 3, 3));
    WriteFrame(fd, frames[0].tag, frames[0].body);
    EchoLoop(fd);
  });

  ClientPtr client(ptz_socket_client_command_new(dir.path().c_str(), -1, 0));
  ASSERT_NE(client, nullptr);
  AsyncLog log;
  ptz_socket_client_register_callback(client.get(), LogReply, &log);
  ptz_socket_client_register_failure_callback(client.get(), LogFailure);
  std::map<std::string, int> expected_seen;
  std::vector<gpointer> expected_tags;
  for (guint i = 0; i < kRequests; i++) {
    const std::string body = "request " + std::to_string(i);
    ASSERT_EQ(AsyncTagged(client.get(), body, GUINT_TO_POINTER(i + 1)), PTZ_SOCKET_OK);
    expected_seen[body] = 1;
    expected_tags.push_back(GUINT_TO_POINTER(i == 0 ? 1 : kRequests + 1 - i));
  }
  std::rotate(expected_tags.begin(), expected_tags.begin() + 1, expected_tags.end());
  ASSERT_TRUE(log.WaitFor(kRequests));
  std::string reply;
  EXPECT_EQ(SyncText(client.get(), "after", &reply), PTZ_SOCKET_OK);  // stream in step
  EXPECT_EQ(reply, "after");
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.total, kRequests);
  EXPECT_EQ(log.seen, expected_seen);
  EXPECT_EQ(log.reply_tags, expected_tags);
  EXPECT_TRUE(log.failed.empty());
  client.reset();
}

// Releasing a client with asynchronous requests outstanding reports each of them before the
// unref returns; a send that could not go out is reported by its result alone.
TEST(SocketClientAsyncTest, ReleaseReportsOutstandingRequests) {
  TempDir dir;
  Gate done;
  RawPeer peer(dir.path(), [&](RawPeer &self) {
    int fd = self.Accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(done.Wait());  // reads nothing, answers nothing
  });
  PtzSocketClient *client = ptz_socket_client_command_new(dir.path().c_str(), -1, 0);
  ASSERT_NE(client, nullptr);
  AsyncLog log;
  ptz_socket_client_register_callback(client, LogReply, &log);
  ptz_socket_client_register_failure_callback(client, LogFailure);
  for (guint i = 1; i <= 3; i++)
    ASSERT_EQ(AsyncTagged(client, "x", GUINT_TO_POINTER(i)), PTZ_SOCKET_OK);
  g_object_unref(client);
  std::lock_guard<std::mutex> lock(log.mutex);
  std::set<gpointer> failed(log.failed.begin(), log.failed.end());
  EXPECT_EQ(log.failed.size(), 3u);
  EXPECT_EQ(failed,
            (std::set<gpointer>{GUINT_TO_POINTER(1), GUINT_TO_POINTER(2), GUINT_TO_POINTER(3)}));
  EXPECT_EQ(log.total, 0u);
  done.Open();
}

TEST(SocketClientTimeoutTest, SilentPeerTimesOutAndLateReplyIsDropped) {
  TempDir dir;
  Gate timed_out;
  RawPeer peer(dir.path(), [&](RawPeer &self) {
    int fd = self.Accept();
    ASSERT_GE(fd, 0);
    RawFrame first;
    ASSERT_TRUE(ReadFrame(fd, &first));
    ASSERT_TRUE(timed_out.Wait());
    WriteFrame(fd, first.tag, "late");  // the caller has given up on it
    EchoLoop(fd);
  });

  ClientPtr client(ptz_socket_client_command_new(dir.path().c_str(), 200, 0));
  ASSERT_NE(client, nullptr);
  std::string reply;
  EXPECT_EQ(SyncText(client.get(), "unanswered", &reply), PTZ_SOCKET_ERR_TIMEOUT);
  timed_out.Open();
  // The connection survives a timeout (reconnect is off here): the next caller skips the late
  // frame and gets its own.
  EXPECT_EQ(SyncText(client.get(), "answered", &reply), PTZ_SOCKET_OK);
  EXPECT_EQ(reply, "answered");
  client.reset();
}

// Callers that queue up behind one whose reply does not come: each of them gets its own
// reply while that one still waits (whoever reads the socket hands them over), the one left
// waiting times out alone, and afterwards a new caller is answered (nobody keeps the socket
// to itself).
TEST(SocketClientTimeoutTest, WaitingCallersAreAnsweredWhileAnotherWaitsInVain) {
  TempDir dir;
  Gate first_read, timed_out;
  RawPeer peer(dir.path(), [&](RawPeer &self) {
    int fd = self.Accept();
    ASSERT_GE(fd, 0);
    RawFrame withheld, frame;
    ASSERT_TRUE(ReadFrame(fd, &withheld));
    first_read.Open();
    std::vector<RawFrame> others;
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(ReadFrame(fd, &frame));
      others.push_back(frame);
    }
    // Answered newest first, the first request not at all until its caller gave up.
    for (auto it = others.rbegin(); it != others.rend(); ++it) WriteFrame(fd, it->tag, it->body);
    ASSERT_TRUE(timed_out.Wait());
    WriteFrame(fd, withheld.tag, "late");
    EchoLoop(fd);
  });

  ClientPtr client(ptz_socket_client_command_new(dir.path().c_str(), 1500, 0));
  ASSERT_NE(client, nullptr);
  std::string first_reply;
  std::atomic<gint> first_rc{0};
  std::thread first([&] { first_rc = SyncText(client.get(), "withheld", &first_reply); });
  ASSERT_TRUE(first_read.Wait());
  std::vector<std::thread> others;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; i++) {
    others.emplace_back([&, i] {
      std::string text = "other-" + std::to_string(i), reply;
      if (SyncText(client.get(), text, &reply) == PTZ_SOCKET_OK && reply == text) answered++;
    });
  }
  for (auto &thread : others) thread.join();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(first_rc.load(), 0);  // answered while the first still waits, not after its timeout
  first.join();
  EXPECT_EQ(first_rc, PTZ_SOCKET_ERR_TIMEOUT);
  timed_out.Open();
  std::string reply;
  EXPECT_EQ(SyncText(client.get(), "after", &reply), PTZ_SOCKET_OK);
  EXPECT_EQ(reply, "after");
  client.reset();
}

TEST(SocketClientTimeoutTest, PeerStallingInsideFrameBreaksConnection) {
  TempDir dir;
  Gate finished;
  RawPeer peer(dir.path(), [&](RawPeer &self) {
    int fd = self.Accept();
    ASSERT_GE(fd, 0);
    RawFrame request;
    ASSERT_TRUE(ReadFrame(fd, &request));
    WriteHeader(fd, 10, request.tag);
    WriteAll(fd, "abc", 3);  // and nothing more until the client has given up
    ASSERT_TRUE(finished.Wait());
  });

  ClientPtr client(ptz_socket_client_command_new(dir.path().c_str(), 200, 0));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(SyncText(client.get(), "q", nullptr), PTZ_SOCKET_ERR_IO);
  // Broken and not reconnecting: later sends fail at once.
  EXPECT_EQ(SyncText(client.get(), "q", nullptr), PTZ_SOCKET_ERR_NOT_CONNECTED);
  finished.Open();
}

// Against a peer that reads nothing, asynchronous sends return at once: what the socket does
// not take is queued up to PTZ_SOCKET_MAX_QUEUED_BYTES, then refused with nothing written. A
// synchronous send waits behind the queue, times out without having begun, and leaves the
// connection up; once the peer reads, the reader thread writes the queue out whole and in
// order.
TEST(SocketClientAsyncTest, SendsToAPeerThatReadsNothingNeverWait) {
  TempDir dir;
  Gate reading;
  RawPeer peer(dir.path(), [&](RawPeer &self) {
    int fd = self.Accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(reading.Wait());
    EchoLoop(fd);
  });
  ClientPtr client(ptz_socket_client_command_new(dir.path().c_str(), 200, 0));
  ASSERT_NE(client, nullptr);
  ptz_socket_client_set_async_limits(client.get(), 60000, 0);
  AsyncLog log;
  ptz_socket_client_register_callback(client.get(), LogReply, &log);
  ptz_socket_client_register_failure_callback(client.get(), LogFailure);

  const std::string frame(64 * 1024, 'q');
  std::atomic<int> sent{0};
  std::atomic<gint> refused{0};
  std::atomic<bool> finished{false};
  std::thread sender([&] {
    for (int i = 0; i < 1000; i++) {
      gint rc = AsyncText(client.get(), frame);
      if (rc != PTZ_SOCKET_OK) {
        refused = rc;
        break;
      }
      sent++;
    }
    finished = true;
  });
  // The peer still reads nothing: the sender can only have finished by not waiting.
  for (int i = 0; i < 6000 && !finished; i++) g_usleep(10000);
  EXPECT_TRUE(finished);
  sender.join();
  EXPECT_EQ(refused, PTZ_SOCKET_ERR_BUSY);
  EXPECT_GE(sent, static_cast<int>(PTZ_SOCKET_MAX_QUEUED_BYTES / frame.size()));
  EXPECT_EQ(SyncText(client.get(), "q", nullptr), PTZ_SOCKET_ERR_TIMEOUT);
  EXPECT_TRUE(ptz_socket_client_is_connected(client.get()));

  reading.Open();
  ASSERT_TRUE(log.WaitFor(static_cast<size_t>(sent.load())));
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.seen[frame], sent.load());
  EXPECT_TRUE(log.failed.empty());
}

// A peer that reads every request and answers none until told: each request is reported lost
// once, at its deadline, and the replies that come later are dropped; the connection serves
// on.
// Frames that wait in the outbox go out in the order they were sent, whoever writes them
// (the reader thread as the peer reads, or the sender itself every few KiB it queued), and
// none overtakes them once the socket has room again.
TEST(SocketClientAsyncTest, QueuedFramesReachThePeerInSendOrder) {
  TempDir dir;
  Gate reading;
  std::mutex order_mutex;
  std::vector<std::string> order;
  RawPeer peer(dir.path(), [&](RawPeer &self) {
    int fd = self.Accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(reading.Wait());
    RawFrame frame;
    while (ReadFrame(fd, &frame)) {
      {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(frame.body.substr(0, frame.body.find(' ')));
      }
      WriteFrame(fd, frame.tag, frame.body);
    }
  });
  ClientPtr client(ptz_socket_client_command_new(dir.path().c_str(), 5000, 0));
  ASSERT_NE(client, nullptr);
  ptz_socket_client_set_async_limits(client.get(), 60000, 0);
  AsyncLog log;
  ptz_socket_client_register_callback(client.get(), LogReply, &log);
  ptz_socket_client_register_failure_callback(client.get(), LogFailure);

  constexpr int kFrames = 3000;
  std::vector<std::string> sent;
  for (int i = 0; i < kFrames; i++) {
    // The socket fills within the first few hundred; the peer starts reading half-way.
    if (i == kFrames / 2) reading.Open();
    std::string text = std::to_string(i) + " " + std::string(1000, 'o');
    ASSERT_EQ(AsyncText(client.get(), text), PTZ_SOCKET_OK) << i;
    sent.push_back(std::to_string(i));
    // Then slower than the peer reads, so that the socket has room while frames wait.
    if (i > kFrames / 2 && i % 8 == 0) g_usleep(50);
  }
  ASSERT_TRUE(log.WaitFor(kFrames));
  std::lock_guard<std::mutex> lock(order_mutex);
  EXPECT_EQ(order, sent);
  EXPECT_TRUE(log.failed.empty());
}

TEST(SocketClientAsyncTest, DeadlineReportsEachRequestOnceAndDropsItsLateReply) {
  TempDir dir;
  Gate expired;
  RawPeer peer(dir.path(), [&](RawPeer &self) {
    int fd = self.Accept();
    ASSERT_GE(fd, 0);
    std::vector<RawFrame> held(3);
    for (RawFrame &request : held) ASSERT_TRUE(ReadFrame(fd, &request));
    ASSERT_TRUE(expired.Wait());
    for (const RawFrame &request : held) WriteFrame(fd, request.tag, "late");
    EchoLoop(fd);
  });
  ClientPtr client(ptz_socket_client_command_new(dir.path().c_str(), -1, 0));
  ASSERT_NE(client, nullptr);
  ptz_socket_client_set_async_limits(client.get(), 100, 0);
  AsyncLog log;
  ptz_socket_client_register_callback(client.get(), LogReply, &log);
  ptz_socket_client_register_failure_callback(client.get(), LogFailure);
  for (guint i = 1; i <= 3; i++)
    ASSERT_EQ(AsyncTagged(client.get(), "x", GUINT_TO_POINTER(i)), PTZ_SOCKET_OK);
  {
    std::unique_lock<std::mutex> lock(log.mutex);
    ASSERT_TRUE(log.cond.wait_for(lock, kGuard, [&] { return log.failed.size() >= 3; }));
    EXPECT_EQ(std::set<gpointer>(log.failed.begin(), log.failed.end()),
              (std::set<gpointer>{GUINT_TO_POINTER(1), GUINT_TO_POINTER(2), GUINT_TO_POINTER(3)}));
  }
  expired.Open();
  ASSERT_EQ(AsyncTagged(client.get(), "after", GUINT_TO_POINTER(4)), PTZ_SOCKET_OK);
  ASSERT_TRUE(log.WaitFor(1));
  client.reset();
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.total, 1u);
  EXPECT_EQ(log.seen["after"], 1);
  EXPECT_EQ(log.seen.count("late"), 0u);
  EXPECT_EQ(log.failed.size(), 3u);
}

// At the bound, a send is refused at once and leaves nothing behind: only the requests that
// were sent are reported when the client goes.
TEST(SocketClientAsyncTest, BoundRefusesTheNextSendAndKeepsNothingOfIt) {
  TempDir dir;
  Gate done;
  RawPeer peer(dir.path(), [&](RawPeer &self) {
    ASSERT_GE(self.Accept(), 0);
    ASSERT_TRUE(done.Wait());
  });
  PtzSocketClient *client = ptz_socket_client_command_new(dir.path().c_str(), -1, 0);
  ASSERT_NE(client, nullptr);
  ptz_socket_client_set_async_limits(client, 60000, 2);
  AsyncLog log;
  ptz_socket_client_register_callback(client, LogReply, &log);
  ptz_socket_client_register_failure_callback(client, LogFailure);
  EXPECT_EQ(AsyncTagged(client, "a", GUINT_TO_POINTER(1)), PTZ_SOCKET_OK);
  EXPECT_EQ(AsyncTagged(client, "b", GUINT_TO_POINTER(2)), PTZ_SOCKET_OK);
  EXPECT_EQ(AsyncTagged(client, "c", GUINT_TO_POINTER(3)), PTZ_SOCKET_ERR_BUSY);
  EXPECT_TRUE(ptz_socket_client_is_connected(client));
  g_object_unref(client);
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(std::set<gpointer>(log.failed.begin(), log.failed.end()),
            (std::set<gpointer>{GUINT_TO_POINTER(1), GUINT_TO_POINTER(2)}));
  EXPECT_EQ(log.failed.size(), 2u);
  done.Open();
}

// A descriptor handed over, already connected, serves like a connection by path; anything
// else is refused (and closed).
TEST_F(SocketClientTest, ClientAdoptsAConnectedDescriptor) {
  int fd = ptz_socket_server_connect_fd(server_);
  ASSERT_GE(fd, 0);
  ClientPtr client(ptz_socket_client_command_new_from_fd(fd, dir_.path().c_str(), -1, 0));
  ASSERT_NE(client, nullptr);
  std::string reply;
  EXPECT_EQ(SyncText(client.get(), "adopted", &reply), PTZ_SOCKET_OK);
  EXPECT_EQ(reply, "adopted");
  EXPECT_STREQ(ptz_socket_client_get_path(client.get()), dir_.path().c_str());

  int not_socket = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_socket, 0);
  EXPECT_EQ(ptz_socket_client_command_new_from_fd(not_socket, dir_.path().c_str(), -1, 0), nullptr);
  EXPECT_EQ(fcntl(not_socket, F_GETFD), -1);  // closed
}

// Server side: an absurd declared length closes that connection only.
TEST(SocketServerTest, AbsurdLengthClosesOnlyThatConnection) {
  TempDir dir;
  PtzSocketServer *server = StartEcho(dir.path());
  ASSERT_NE(server, nullptr);
  ClientPtr client(ptz_socket_client_command_new(dir.path().c_str(), -1, 0));
  ASSERT_NE(client, nullptr);

  int fd = ptz_socket_server_connect_fd(server);
  ASSERT_GE(fd, 0);
  WriteFrame(fd, 7, "ok");
  RawFrame frame;
  ASSERT_TRUE(ReadFrame(fd, &frame));
  EXPECT_EQ(frame.tag, 7u);
  EXPECT_EQ(frame.body, "ok");
  WriteHeader(fd, PTZ_SOCKET_MAX_FRAME + 1, 9);
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed by the server
  close(fd);

  std::string reply;
  EXPECT_EQ(SyncText(client.get(), "still", &reply), PTZ_SOCKET_OK);
  EXPECT_EQ(reply, "still");
  client.reset();
  ptz_socket_server_free(server);
  EXPECT_FALSE(g_file_test(dir.path().c_str(), G_FILE_TEST_EXISTS));
}

}  // namespace
