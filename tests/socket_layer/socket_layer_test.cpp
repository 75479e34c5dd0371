// SPDX-License-Identifier: LGPL-2.1-or-later
// Socket layer against its real peers: a Coordinator on a private system bus that hands out
// channel sockets, and command socket servers whose answers each test scripts.
#include <gtest/gtest.h>
#include <syslog.h>
#include <velmora.h>
#include <velmora_common/ptz_serialize.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "private_bus.h"
#include "socket/socket_internal.h"
#include "socket_peer.h"

namespace {

// Drives the socket layer through the public commands and through its internal functions. A global
// environment writes the configuration and starts the bus peer once; the fixture then gives each
// of its tests fresh servers, cleared recorders and an initialised library. A typical test scripts
// a reply or a GetSocket mode, sends commands through one of two switch helpers, and compares the
// result with what the servers, callback recorder, logs and pending table hold. The request
// counter outlives cleanup, so most checks compare numbers with an earlier one instead of
// expecting fixed values. A separate randomised test exercises the pending-reply table without any
// socket.
constexpr int kConfiguredChannels = 2;
// The peer exports more channels than configured, for the channel growth case.
constexpr int kPeerChannels = 4;

// Filled by the environment's SetUp and read by SocketPath(). It is empty until then, so no static
// initialiser may build a socket path from it.
std::string socket_dir;

// Runs once around all tests. The configuration file must be written and VELMORA_FRAMEWORK_CONF
// set before the first fixture SetUp calls velmora_init(), which is why this happens in an
// environment and not in the fixture.
class SocketLayerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_autoptr(GError) error = nullptr;
    // g_dir_make_tmp replaces the XXXXXX part, so parallel runs get separate folders. The returned
    // string is freed when SetUp ends, so the path is copied into socket_dir for the tests.
    g_autofree gchar *dir = g_dir_make_tmp("velmora-socket-layer-XXXXXX", &error);
    ASSERT_NE(dir, nullptr) << error->message;
    socket_dir = dir;
    g_autofree gchar *conf = g_build_filename(dir, "framework.conf", nullptr);
    // The channel count comes from the constant the tests use for their limits, so "one channel
    // too many" is kConfiguredChannels + 1, which is 3 here. Changing the constant moves the file
    // and the checks together.
    g_autofree gchar *text =
        g_strdup_printf("[PTZProperties]\nChannels=%d\nMaxPresets=16\n", kConfiguredChannels);
    ASSERT_TRUE(g_file_set_contents(conf, text, -1, &error));
    // TRUE replaces a value inherited from the caller's environment; otherwise the tests could run
    // with a foreign channel count. The environment keeps its own copy, so conf may be freed at
    // the end of SetUp.
    g_setenv("VELMORA_FRAMEWORK_CONF", conf, TRUE);
    InstallLogRecorder();
    CoordinatorPeer::Get().Start(PrivateBus::Get().address(), kPeerChannels);
  }
  void TearDown() override { CoordinatorPeer::Get().Stop(); }
};

const bool kBus = RegisterPrivateBus();
// Initialisers in one source file run from top to bottom, so RegisterPrivateBus() has run before
// this registration. googletest sets environments up in the order they were added and tears them
// down in reverse; it also owns the object, so nothing here deletes it. The bool exists only to
// have the lambda run before main().
const bool kEnvironment = [] {
  ::testing::AddGlobalTestEnvironment(new SocketLayerEnvironment());
  return true;
}();

std::string SocketPath(int channel) {
  return socket_dir + "/channel" + std::to_string(channel) + ".sock";
}

// A user-data value no other call of the process uses.
gpointer NewToken() {
  // The first token is 0x10001 and each call adds one. No token is NULL, so it cannot be mistaken
  // for the nullptr user data that many synchronous calls here pass. The value is only compared
  // and must not be dereferenced.
  static std::atomic<int> next{1};
  return GINT_TO_POINTER(0x10000 + next++);
}

// Polls every 5 ms for 4000 rounds, so it gives up after about 20 seconds. The extra check after
// the loop catches a condition that became true during the last sleep.
bool WaitUntil(const std::function<bool()> &done) {
  for (int i = 0; i < 4000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Rebuilds the text GLib logs when a g_return_if_fail style check fails. The expression is the
// condition's source text, so rewording a check in the library, even without changing its meaning,
// makes these comparisons fail.
std::string Critical(const char *function, const char *expression) {
  return std::string(function) + ": assertion '" + expression + "' failed";
}
// Matched as text and not evaluated here. The same condition guards the five command functions and
// velmora_interface_socket_connect, so one constant serves both.
const char kRangeExpression[] = "(video_channel > 0) && (video_channel <= channels)";

// ---- The five commands with fixed arguments ----

enum class Command { kMoveExt, kImage, kAuxiliary, kOsdMenu, kQueue };

// Gives the name of the socket-layer function and not of the public front function, because that
// is the name the critical messages carry. The switch has no default, so a compiler that checks
// enum switches can point out a command added without a name.
const char *LayerName(Command command) {
  switch (command) {
    case Command::kMoveExt:
      return "velmora_interface_socket_move_ptz_ext";
    case Command::kImage:
      return "velmora_interface_socket_image";
    case Command::kAuxiliary:
      return "velmora_interface_socket_auxiliary";
    case Command::kOsdMenu:
      return "velmora_interface_socket_osd_menu";
    case Command::kQueue:
      return "velmora_interface_socket_queue";
  }
  return "";
}

// The -1 start value marks an output nobody wrote. A successful reply with an empty payload sets
// the outputs to 0, so the tests can tell "empty success" from "failed and left alone".
struct QueueReplies {
  gint values[3] = {-1, -1, -1};
};

// Calls the public front function of the command. The fixed arguments are repeated in
// ExpectedPayload() and must be changed there as well. Only the queue command uses replies; for
// the others the struct keeps its -1 values.
gboolean Invoke(Command command, gboolean sync, gint channel, gpointer user_data, GError **error,
                QueueReplies *replies = nullptr,
                PTZReplyCallback callback = CallbackRecorder::Callback) {
  switch (command) {
    case Command::kMoveExt:
      return velmora_move_ptz_ext(sync, channel, "ext-tag", 1000, 101, 102, 103, 104, 105, 106, 107,
                                  108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120,
                                  121, 122, 123, 124, 125, 126, 127, 128, callback, user_data,
                                  error);
    case Command::kImage:
      return velmora_image(sync, channel, "image-tag", 2000, 21, 22, 23, 24, callback, user_data,
                           error);
    case Command::kAuxiliary:
      return velmora_auxiliary(sync, channel, "aux-tag", 3000, "aux-string", callback, user_data,
                               error);
    case Command::kOsdMenu:
      return velmora_osd_menu(sync, channel, "osd-tag", 4000, 41, callback, user_data, error);
    case Command::kQueue: {
      QueueReplies local;
      // Callers that do not care about the three outputs pass no struct, and the local one gives
      // the command valid places to write to.
      QueueReplies *r = replies != nullptr ? replies : &local;
      return velmora_queue(sync, channel, "queue-tag", 5000, 51, &r->values[0], &r->values[1],
                           &r->values[2], callback, user_data, error);
    }
  }
  return FALSE;
}

// The socket-layer function of the command, called directly.
gboolean InvokeLayer(Command command, gint channel, GError **error) {
  // Used by the queue command alone, which needs somewhere to write its outputs. Each call below
  // is synchronous and has no callback, since this helper is meant for calls that are refused
  // before anything is sent.
  gint r1 = 0, r2 = 0, r3 = 0;
  switch (command) {
    case Command::kMoveExt:
      return velmora_interface_socket_move_ptz_ext(
          TRUE, channel, "t", 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
          20, 21, 22, 23, 24, 25, 26, 27, 28, nullptr, nullptr, error);
    case Command::kImage:
      return velmora_interface_socket_image(TRUE, channel, "t", 1, 1, 2, 3, 4, nullptr, nullptr,
                                            error);
    case Command::kAuxiliary:
      return velmora_interface_socket_auxiliary(TRUE, channel, "t", 1, "a", nullptr, nullptr,
                                                error);
    case Command::kOsdMenu:
      return velmora_interface_socket_osd_menu(TRUE, channel, "t", 1, 1, nullptr, nullptr, error);
    case Command::kQueue:
      return velmora_interface_socket_queue(TRUE, channel, "t", 1, 1, &r1, &r2, &r3, nullptr,
                                            nullptr, error);
  }
  return FALSE;
}

// One payload field as the command appends it.
struct Field {
  const char *text;  // non-NULL: a string field
  gint32 value;
};

// The order is the order on the wire: the caller tag, the number that follows it, then the
// command's own arguments. The values mirror Invoke().
std::vector<Field> ExpectedPayload(Command command) {
  switch (command) {
    case Command::kMoveExt: {
      std::vector<Field> fields = {{"ext-tag", 0}, {nullptr, 1000}};
      // The extended move passes 28 consecutive numbers, 101 to 128, so a swapped or dropped
      // argument shows up as a wrong value at a particular field index. With the tag and the 1000
      // in front, the payload has 30 fields.
      for (gint32 v = 101; v <= 128; v++) fields.push_back({nullptr, v});
      return fields;
    }
    case Command::kImage:
      return {{"image-tag", 0}, {nullptr, 2000}, {nullptr, 21},
              {nullptr, 22},    {nullptr, 23},   {nullptr, 24}};
    case Command::kAuxiliary:
      return {{"aux-tag", 0}, {nullptr, 3000}, {"aux-string", 0}};
    case Command::kOsdMenu:
      return {{"osd-tag", 0}, {nullptr, 4000}, {nullptr, 41}};
    case Command::kQueue:
      return {{"queue-tag", 0}, {nullptr, 5000}, {nullptr, 51}};
  }
  return {};
}

// Maps to the code expected in the request frame. The -1 at the end is reached only with a value
// outside the enum.
int CommandCode(Command command) {
  switch (command) {
    case Command::kMoveExt:
      return PTZ_CMD_MOVE_PTZ_EXT;
    case Command::kImage:
      return PTZ_CMD_IMAGE;
    case Command::kAuxiliary:
      return PTZ_CMD_AUXILIARY;
    case Command::kOsdMenu:
      return PTZ_CMD_OSD_MENU;
    case Command::kQueue:
      return PTZ_CMD_QUEUE;
  }
  return -1;
}

// Reads the fields one after another with a shared offset that each read moves forward. The
// caller's list decides whether a string or a number is read next, so one wrong entry also shifts
// the reads after it. The offset must end exactly at the payload size, which catches surplus bytes
// behind the last field.
void ExpectPayload(const Bytes &payload, const std::vector<Field> &fields) {
  GArray *view = ptz_serialize_view(payload.data(), static_cast<guint32>(payload.size()));
  guint32 offset = 0;
  for (size_t i = 0; i < fields.size(); i++) {
    if (fields[i].text != nullptr) {
      g_autofree gchar *text = ptz_deserialize_string(view, &offset);
      EXPECT_STREQ(text, fields[i].text) << "field " << i;
    } else {
      EXPECT_EQ(ptz_deserialize_32bit(view, &offset), fields[i].value) << "field " << i;
    }
  }
  EXPECT_EQ(offset, payload.size()) << "payload holds more than its fields";
  ptz_serialize_view_free(view);
}

struct ParsedError {
  guint32 domain;
  gint32 code;
  std::string message;
};

// An error payload is a domain, a code and a string, in that order. The domain is read as a signed
// number and cast back, because quarks are unsigned. A message that cannot be read becomes
// "(none)", since a std::string must not be built from NULL.
ParsedError ParseErrorPayload(const Bytes &bytes) {
  GArray *view = ptz_serialize_view(bytes.data(), static_cast<guint32>(bytes.size()));
  guint32 offset = 0;
  ParsedError parsed;
  parsed.domain = static_cast<guint32>(ptz_deserialize_32bit(view, &offset));
  parsed.code = ptz_deserialize_32bit(view, &offset);
  g_autofree gchar *message = ptz_deserialize_string(view, &offset);
  parsed.message = message != nullptr ? message : "(none)";
  ptz_serialize_view_free(view);
  return parsed;
}

// Looks for an exact match of priority and text anywhere in the recorded lines. Other lines do not
// disturb it, so tests that need silence or an exact count look at SyslogLines() themselves.
bool HasSyslog(int priority, const std::string &text) {
  for (const SyslogLine &line : SyslogLines())
    if (line.priority == priority && line.text == text) return true;
  return false;
}

// Also an exact match at any position. The tests clear the log messages before a call so that a
// critical from an earlier call cannot satisfy the check.
bool HasCritical(const std::string &text) {
  for (const std::string &message : CriticalMessages())
    if (message == text) return true;
  return false;
}

// The same string gives the same quark throughout a process. The scripted servers live in the test
// process, so the number they put into a reply can be compared directly with error->domain.
guint32 PeerDomain() { return g_quark_from_static_string("peer-error-domain"); }

// Owns one command server per peer channel and brackets each test with velmora_init() and
// velmora_cleanup(). Tests may clean up, initialise again or replace a server in between, as long
// as they leave a state TearDown can handle.
class SocketLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoordinatorPeer::Get().Reset();
    // Servers are started for all four peer channels although only two are configured. A command
    // refused on channel 3 is therefore refused by the range check and not because nobody listens
    // there.
    for (int channel = 1; channel <= kPeerChannels; channel++) {
      servers_[channel] = std::make_unique<CommandServer>(channel, SocketPath(channel));
      servers_[channel]->Start();
      CoordinatorPeer::Get().SetSocketPath(channel, SocketPath(channel));
    }
    // The recorders are cleared before velmora_init(), so anything logged during initialisation
    // counts against the tests that expect an empty syslog.
    ClearSyslog();
    ClearLogMessages();
    CallbackRecorder::Get().Clear();
    velmora_init();
  }

  void TearDown() override {
    // The library is cleaned up while the servers still exist. In the test that sends commands
    // after a cleanup this is the second velmora_cleanup() in a row, so that function has to
    // accept being called on an already cleaned-up layer.
    velmora_cleanup();
    servers_.clear();
  }

  // at() throws for a channel without a server, here anything outside 1 to 4, where operator[]
  // would silently add an empty pointer.
  CommandServer &Server(int channel) { return *servers_.at(channel); }
  // With no request recorded it reports a failure and returns a default Request, because calling
  // back() on an empty vector is undefined. After an asynchronous command, wait for its callback
  // first; otherwise the server may not have recorded the frame yet.
  Request LastRequest(int channel) {
    std::vector<Request> requests = Server(channel).Requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? Request{} : requests.back();
  }
  CoordinatorPeer &Peer() { return CoordinatorPeer::Get(); }

  // Keyed by channel number. A test can assign a new server to an entry, which destroys the old
  // one together with its recorded requests.
  std::map<int, std::unique_ptr<CommandServer>> servers_;
};

// ---- Framing and numbering ----

TEST_F(SocketLayerTest, FirstRequestOfTheProcessIsNumberedZero) {
  // The test sends a request of its own, so a first request exists even when it is selected to run
  // alone. The ASSERT on has_value() is needed because the next line dereferences the optional.
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(Invoke(Command::kImage, TRUE, 1, nullptr, &error)) << error->message;
  ASSERT_TRUE(FirstSequenceSeen().has_value());
  EXPECT_EQ(*FirstSequenceSeen(), 0u);
}

TEST_F(SocketLayerTest, RequestFramesCarryCodeSequenceAndPayload) {
  // Synchronous and asynchronous requests in turn: one counter numbers them all.
  const struct {
    Command command;
    gboolean sync;
  } cases[] = {{Command::kMoveExt, TRUE},    {Command::kOsdMenu, FALSE}, {Command::kImage, TRUE},
               {Command::kAuxiliary, TRUE},  {Command::kQueue, FALSE},   {Command::kQueue, TRUE},
               {Command::kAuxiliary, FALSE}, {Command::kImage, FALSE}};
  // Empty for the first case, because tests that ran earlier have already advanced the counter.
  // From the second case on, each number must be exactly one higher than the one before.
  std::optional<guint32> previous;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(LayerName(c.command)) + (c.sync ? " sync" : " async"));
    gpointer token = NewToken();
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(Invoke(c.command, c.sync, 1, token, &error));
    EXPECT_EQ(error, nullptr);
    // A synchronous call returns after its reply, but an asynchronous one can return while the
    // frame is still on its way. Waiting for the callback makes sure that LastRequest() below sees
    // this request and not the previous one.
    if (!c.sync) {
      ASSERT_TRUE(CallbackRecorder::Get().WaitFor(token));
    }

    Request request = LastRequest(1);
    ASSERT_TRUE(request.well_formed) << "frame length field disagrees with its payload";
    EXPECT_EQ(request.leading, 0);
    EXPECT_EQ(request.command, CommandCode(c.command));
    if (previous) {
      EXPECT_EQ(request.sequence, *previous + 1);
    }
    previous = request.sequence;
    ExpectPayload(request.payload, ExpectedPayload(c.command));
  }

  // An empty payload: the frame's length field is 0 and nothing follows it; an answer with
  // L = 0 is a success with an empty reply array.
  GArray *payload = ptz_serialize_create_array();
  GArray *reply = nullptr;
  g_autoptr(GError) error = nullptr;
  // Calls the layer directly with 77 as an arbitrary command code. The client exists because the
  // commands above already connected channel 1. The caller keeps the payload array and receives
  // the reply array, and has to free both.
  EXPECT_TRUE(
      velmora_interface_socket_execute(socket_layer_client(1), 77, &payload, &reply, &error));
  EXPECT_EQ(payload->len, 0u) << "the payload is only read";
  g_array_free(payload, TRUE);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->len, 0u);
  g_array_free(reply, TRUE);
  Request request = LastRequest(1);
  EXPECT_TRUE(request.well_formed);
  EXPECT_EQ(request.command, 77);
  EXPECT_EQ(request.length, 0);
  // The direct call draws from the same counter as the five commands, so its number follows that
  // of the last case.
  EXPECT_EQ(request.sequence, *previous + 1);
}

TEST_F(SocketLayerTest, SequenceContinuesAcrossCleanupAndInit) {
  // The two requests go to different channels with a cleanup and a new init between them. A
  // difference of exactly 1 therefore shows both that the counter is not reset and that the
  // channels share it.
  ASSERT_TRUE(Invoke(Command::kImage, TRUE, 1, nullptr, nullptr));
  guint32 before = LastRequest(1).sequence;
  velmora_cleanup();
  velmora_init();
  gpointer token = NewToken();
  ASSERT_TRUE(Invoke(Command::kOsdMenu, FALSE, 2, token, nullptr));
  ASSERT_TRUE(CallbackRecorder::Get().WaitFor(token));
  EXPECT_EQ(LastRequest(2).sequence, before + 1);
}

// ---- Synchronous or asynchronous, per command ----

TEST_F(SocketLayerTest, EachCommandChoosesItsPathFromSync) {
  // Every request is answered with an error payload: the synchronous path turns it into a
  // GError and FALSE, the asynchronous path returns TRUE and hands it to the callback.
  const Bytes error_payload = ErrorPayload(PeerDomain(), 42, "peer says no");
  // A negative length field announces an error payload, and its absolute value is the payload's
  // size in bytes.
  Server(1).SetResponder([&](const Request &request) -> std::optional<Bytes> {
    return ReplyFrame(request.sequence, -static_cast<gint32>(error_payload.size()), error_payload);
  });
  // The odd sync values show how each command tests the flag. The extended move, image and
  // auxiliary commands treat 2 as synchronous. The queue command is synchronous for exactly 1, so
  // 2 and -1 go the asynchronous way. The OSD menu command is asynchronous even with TRUE.
  const struct {
    Command command;
    gboolean sync;
    bool synchronous;
  } cases[] = {
      {Command::kMoveExt, 0, false},    {Command::kMoveExt, 1, true},
      {Command::kMoveExt, 2, true},     {Command::kImage, 0, false},
      {Command::kImage, 2, true},       {Command::kAuxiliary, 0, false},
      {Command::kAuxiliary, 2, true},   {Command::kOsdMenu, 0, false},
      {Command::kOsdMenu, TRUE, false}, {Command::kQueue, 1, true},
      {Command::kQueue, 2, false},      {Command::kQueue, 0, false},
      {Command::kQueue, -1, false},
  };
  std::vector<gpointer> sync_tokens;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(LayerName(c.command)) + " sync=" + std::to_string(c.sync));
    gpointer token = NewToken();
    QueueReplies replies;
    g_autoptr(GError) error = nullptr;
    gboolean result = Invoke(c.command, c.sync, 1, token, &error, &replies);
    if (c.synchronous) {
      sync_tokens.push_back(token);
      EXPECT_FALSE(result);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain, PeerDomain());
      EXPECT_EQ(error->code, 42);
      EXPECT_STREQ(error->message, "peer says no");
      // This matters for the queue command with sync 1: an error reply must not touch the outputs.
      // The other commands have no outputs, so the check holds for them anyway.
      EXPECT_EQ(replies.values[0], -1);
    } else {
      EXPECT_EQ(result, TRUE);
      EXPECT_EQ(error, nullptr);
      std::optional<ReplyCall> call = CallbackRecorder::Get().WaitFor(token);
      ASSERT_TRUE(call);
      // The asynchronous path does not interpret the error. The callback gets the negative length
      // and the raw payload bytes, and decoding them is left to the callback.
      EXPECT_EQ(call->length, -static_cast<gint32>(error_payload.size()));
      EXPECT_EQ(call->payload, error_payload);
    }
  }
  // Nothing else ran after the last asynchronous reply: the synchronous calls never used
  // their callbacks.
  for (gpointer token : sync_tokens) EXPECT_FALSE(CallbackRecorder::Get().Seen(token));
  EXPECT_TRUE(SyslogLines().empty());
}

// ---- Synchronous replies ----

TEST_F(SocketLayerTest, SynchronousRepliesBecomeValuesOrErrors) {
  const GQuark velmora = velmora_error_quark();
  // The same message serves two situations. For a broken frame it comes with the library's own
  // domain and code 127; for an error payload whose text cannot be read it comes with the peer's
  // domain and code.
  const char *corrupt = "Corrupt response message from socket.";
  const std::string corrupt_line =
      "velmora_interface_socket_execute@485 Error reading response message";
  // The third value announces a 50-byte string, but only three bytes follow. Domain and code can
  // still be read, the message cannot.
  Bytes truncated_error = Values({static_cast<gint32>(PeerDomain()), 42, 50});
  truncated_error.insert(truncated_error.end(), {'a', 'b', 'c'});
  const Bytes zero_domain = ErrorPayload(0, 42, "no domain");
  const Bytes peer_error = ErrorPayload(PeerDomain(), 42, "peer says no");

  // The cases fall into three groups. A usable reply gives TRUE and no error. An error payload
  // gives FALSE and a GError made from it, without a syslog line. A reply whose frame does not
  // hold together gives FALSE, the library's error 127 and exactly one LOG_ERR line.
  const struct {
    const char *name;
    std::function<Bytes(guint32 sequence)> reply;
    bool ok;
    std::array<gint, 3> values;  // after the call
    GQuark domain;               // 0: no error expected
    gint code;
    const char *message;
    int log_priority;  // -1: no syslog line
    std::string log_text;
  } cases[] = {
      {"values 7 8 9",
       [](guint32 s) {
         // Four numbers are sent but the queue command has three outputs, so the 10 must be
         // ignored without making the reply an error.
         return PayloadReply(s, Values({7, 8, 9, 10}));
       },
       true,
       {7, 8, 9},
       0,
       0,
       nullptr,
       -1,
       ""},
      {"other sequence number accepted",
       [](guint32 s) {
         // The synchronous path takes the reply it reads as its own whatever number it carries.
         // The asynchronous test below expects the opposite: there a foreign number counts as a
         // corrupt reply.
         return PayloadReply(s + 77, Values({7, 8, 9}));
       },
       true,
       {7, 8, 9},
       0,
       0,
       nullptr,
       -1,
       ""},
      {"empty payload",
       [](guint32 s) { return PayloadReply(s, {}); },
       true,
       {0, 0, 0},
       0,
       0,
       nullptr,
       -1,
       ""},
      {"error payload",
       [&](guint32 s) { return ReplyFrame(s, -gint32(peer_error.size()), peer_error); },
       false,
       {-1, -1, -1},
       PeerDomain(),
       42,
       "peer says no",
       -1,
       ""},
      {"error payload with domain 0",
       [&](guint32 s) { return ReplyFrame(s, -gint32(zero_domain.size()), zero_domain); },
       false,
       {-1, -1, -1},
       velmora,
       42,
       "no domain",
       -1,
       ""},
      {"error payload with unreadable message",
       [&](guint32 s) { return ReplyFrame(s, -gint32(truncated_error.size()), truncated_error); },
       false,
       {-1, -1, -1},
       PeerDomain(),
       42,
       corrupt,
       -1,
       ""},
      {"payload length beyond the frame",
       [](guint32 s) { return ReplyFrame(s, 100, {}); },
       false,
       {-1, -1, -1},
       velmora,
       127,
       corrupt,
       LOG_ERR,
       corrupt_line},
      {"error length beyond the frame",
       [](guint32 s) { return ReplyFrame(s, -100, Values({1})); },
       false,
       {-1, -1, -1},
       velmora,
       127,
       corrupt,
       LOG_ERR,
       corrupt_line},
      {"length INT_MIN",
       [](guint32 s) {
         // INT_MIN has no positive counterpart in 32 bits, so simply negating it to get the error
         // size would overflow. It has to end as a corrupt reply even though eight bytes of
         // payload do follow.
         return ReplyFrame(s, INT_MIN, Values({1, 2}));
       },
       false,
       {-1, -1, -1},
       velmora,
       127,
       corrupt,
       LOG_ERR,
       corrupt_line},
      {"empty reply",
       [](guint32) { return Bytes{}; },
       false,
       {-1, -1, -1},
       velmora,
       127,
       corrupt,
       LOG_ERR,
       corrupt_line},
      {"shorter than its header",
       [](guint32) {
         // Two numbers make 8 bytes, which is less than a reply header, so there is no length
         // field that could be trusted to exist.
         return Values({0, 0});
       },
       false,
       {-1, -1, -1},
       velmora,
       127,
       corrupt,
       LOG_ERR,
       corrupt_line},
      // Read and dropped whole: the Coordinator did answer, so not "failed to send".
      {"longer than the reply buffer",
       [](guint32 s) { return PayloadReply(s, Bytes(300, 1)); },
       false,
       {-1, -1, -1},
       velmora,
       127,
       corrupt,
       LOG_ERR,
       corrupt_line},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case because the checks below require either no line at all or exactly one.
    ClearSyslog();
    Server(1).SetResponder(
        [&](const Request &request) -> std::optional<Bytes> { return c.reply(request.sequence); });
    QueueReplies replies;
    g_autoptr(GError) error = nullptr;
    // The queue command with sync 1 is used for all cases because it is the one command with
    // output values, which lets the test see whether a reply was unpacked or the outputs were left
    // alone.
    gboolean result = Invoke(Command::kQueue, 1, 1, NewToken(), &error, &replies);
    EXPECT_EQ(result, c.ok ? TRUE : FALSE);
    const std::array<gint, 3> values = {replies.values[0], replies.values[1], replies.values[2]};
    // An empty success turns the outputs from -1 into 0, while a failure leaves them at -1.
    EXPECT_EQ(values, c.values);
    if (c.domain == 0) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain, c.domain);
      EXPECT_EQ(error->code, c.code);
      EXPECT_STREQ(error->message, c.message);
    }
    std::vector<SyslogLine> lines = SyslogLines();
    if (c.log_priority < 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      // An ASSERT, because the lines after it index the first element.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].priority, c.log_priority);
      EXPECT_EQ(lines[0].text, c.log_text);
    }
  }
}

// ---- Asynchronous replies ----

TEST_F(SocketLayerTest, AsynchronousRepliesReachTheirHandler) {
  const Bytes peer_error = ErrorPayload(PeerDomain(), 42, "peer says no");
  // Each case says whether the callback runs and whether the entry stays in the pending table. A
  // reply function that returns nullopt makes the server stay silent, which is the only case that
  // leaves an entry behind.
  const struct {
    const char *name;
    std::function<std::optional<Bytes>(guint32 sequence)> reply;
    bool null_callback;
    bool called;
    gint32 length;  // of the call
    Bytes payload;  // of the call; empty with a negative length: the library's own error
    bool stays_pending;
  } cases[] = {
      {"payload",
       [](guint32 s) {
         // Three 32-bit numbers take 12 bytes, and that is the length the callback must report.
         return PayloadReply(s, Values({1, 2, 3}));
       },
       false, true, 12, Values({1, 2, 3}), false},
      {"empty payload", [](guint32 s) { return PayloadReply(s, {}); }, false, true, 0, {}, false},
      {"error payload",
       [&](guint32 s) { return ReplyFrame(s, -gint32(peer_error.size()), peer_error); }, false,
       true, -gint32(peer_error.size()), peer_error, false},
      {"NULL callback",
       [](guint32 s) { return PayloadReply(s, Values({1})); },
       true,
       false,
       0,
       {},
       false},
      {"payload length beyond the frame",
       [](guint32 s) { return ReplyFrame(s, 100, {}); },
       false,
       true,
       -1,
       {},
       false},
      {"length INT_MIN",
       [](guint32 s) { return ReplyFrame(s, INT_MIN, {}); },
       false,
       true,
       -1,
       {},
       false},
      // The transport tag still names the request: it ends with the corrupt-reply error.
      {"unknown sequence number",
       [](guint32 s) { return PayloadReply(s + 100000, Values({1})); },
       false,
       true,
       -1,
       {},
       false},
      {"shorter than its header",
       [](guint32) {
         // Twelve bytes are still too short for a reply header, so no sequence number can be taken
         // from the reply itself.
         return Values({0, 0, 0});
       },
       false,
       true,
       -1,
       {},
       false},
      {"empty body", [](guint32) { return Bytes{}; }, false, true, -1, {}, false},
      {"no answer", [](guint32) { return std::nullopt; }, false, false, 0, {}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The case's reply answers the first request; the follow-up request after it is
    // answered normally on the same connection, so once its callback has run the case's
    // reply has been dispatched too.
    std::atomic<int> seen{0};
    Server(1).SetResponder([&](const Request &request) -> std::optional<Bytes> {
      // The post-increment gives the first request the value 0 and thereby the case's reply; the
      // follow-up request sees 1 and gets a normal empty answer.
      if (seen++ == 0) return c.reply(request.sequence);
      return PayloadReply(request.sequence, {});
    });
    // Taken anew for each case, so that the check looks at the change the case causes and not at
    // the absolute size of the table.
    guint baseline = socket_layer_pending_count();
    gpointer token = NewToken();
    g_autoptr(GError) error = nullptr;
    ASSERT_EQ(Invoke(Command::kOsdMenu, FALSE, 1, token, &error, nullptr,
                     c.null_callback ? nullptr : CallbackRecorder::Callback),
              TRUE);
    EXPECT_EQ(error, nullptr);
    gpointer follow_up = NewToken();
    ASSERT_EQ(Invoke(Command::kOsdMenu, FALSE, 1, follow_up, nullptr), TRUE);
    ASSERT_TRUE(CallbackRecorder::Get().WaitFor(follow_up));

    // This runs as soon as the follow-up callback has been recorded, so the count only fits if an
    // entry leaves the table before its callback runs. A NULL callback must have its entry removed
    // too, although there is nothing to call.
    EXPECT_EQ(socket_layer_pending_count(), baseline + (c.stays_pending ? 1 : 0));
    if (!c.called) {
      EXPECT_FALSE(CallbackRecorder::Get().Seen(token));
      continue;
    }
    std::optional<ReplyCall> call = CallbackRecorder::Get().WaitFor(token);
    ASSERT_TRUE(call);
    // Length -1 with an empty payload is a marker in the table above and not the length to expect.
    // The real call carries a complete error payload, whose negative length must match its size.
    if (c.length == -1 && c.payload.empty()) {
      // A broken reply reaches its caller as the library's own error payload.
      ParsedError parsed = ParseErrorPayload(call->payload);
      EXPECT_EQ(call->length, -static_cast<gint32>(call->payload.size()));
      EXPECT_EQ(parsed.domain, velmora_error_quark());
      EXPECT_EQ(parsed.code, 127);
      EXPECT_EQ(parsed.message, "Corrupt response message from socket.");
    } else {
      EXPECT_EQ(call->length, c.length);
      EXPECT_EQ(call->payload, c.payload);
    }
  }
  EXPECT_TRUE(SyslogLines().empty());
}

// The peer gone: the send that finds out fails with an error (and the handler is dropped);
// it asks GetSocket again at once, and while nothing listens there the later commands fail
// at the connection step (FALSE, no error, the connection line in syslog).
TEST_F(SocketLayerTest, FailedSendsReportAnErrorAndDropTheHandler) {
  // Connects channel 1 first, so that the first case below meets an existing connection whose peer
  // has gone, not an unconnected channel.
  ASSERT_TRUE(Invoke(Command::kImage, TRUE, 1, nullptr, nullptr));
  Server(1).Stop();  // the channel's peer goes away
  guint baseline = socket_layer_pending_count();
  std::vector<gpointer> failed_tokens;
  const std::string connect_line =
      "velmora_interface_socket_connect@310 socket connection failed, return FALSE";

  // The order of the cases matters. The first command still holds the old connection, so its send
  // fails and produces the error. The later ones find the channel unconnected and stop before
  // sending, so they produce neither an error nor a send line.
  const struct {
    Command command;
    gint sync;
    bool send_error;  // the send failed (else: the connection step did)
    const char *send_line;
  } cases[] = {
      {Command::kOsdMenu, 0, true, "velmora_interface_socket_async_send:547 failed to send req! "},
      {Command::kQueue, 0, false, nullptr},
      {Command::kQueue, 1, false, nullptr},
      {Command::kMoveExt, 1, false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(LayerName(c.command));
    ClearSyslog();
    gpointer token = NewToken();
    failed_tokens.push_back(token);
    QueueReplies replies;
    g_autoptr(GError) error = nullptr;
    // The asynchronous send returns -1 or -5; the command says FALSE, which no caller can
    // take for TRUE.
    EXPECT_EQ(Invoke(c.command, c.sync, 1, token, &error, &replies), FALSE);
    EXPECT_EQ(replies.values[0], -1);
    EXPECT_TRUE(HasSyslog(LOG_ERR, connect_line));
    if (c.send_error) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain, velmora_error_quark());
      EXPECT_EQ(error->code, 127);
      EXPECT_STREQ(error->message, "Failed to send command via socket");
      EXPECT_TRUE(HasSyslog(LOG_INFO, c.send_line));
    } else {
      EXPECT_EQ(error, nullptr);
    }
    // A handler is registered for an asynchronous reply; after a failed send it must be gone
    // again, because no reply will come to remove it.
    EXPECT_EQ(socket_layer_pending_count(), baseline);
  }

  // The layer's own send hands the socket client's result back unchanged.
  GArray *payload = ptz_serialize_create_array();
  // Bypasses the commands to see the raw negative result, which the commands turn into FALSE. The
  // new ReplyHandler is handed over: the test keeps no pointer to it and does not free it,
  // although the send fails.
  EXPECT_EQ(velmora_interface_socket_async_send(socket_layer_client(1), PTZ_CMD_QUEUE, payload,
                                                g_new0(ReplyHandler, 1), nullptr),
            PTZ_SOCKET_ERR_NOT_CONNECTED);
  g_array_free(payload, TRUE);
  EXPECT_EQ(socket_layer_pending_count(), baseline);

  // The peer comes back: the next command connects again, and the handlers of the failed
  // sends never run.
  Server(1).Start();
  gpointer token = NewToken();
  ASSERT_EQ(Invoke(Command::kOsdMenu, FALSE, 1, token, nullptr), TRUE);
  ASSERT_TRUE(CallbackRecorder::Get().WaitFor(token));
  for (gpointer failed : failed_tokens) EXPECT_FALSE(CallbackRecorder::Get().Seen(failed));
}

// ---- Checks before anything is sent ----

TEST_F(SocketLayerTest, ChannelOutOfRange) {
  // Covers both sides of the valid range 1 to 2 with 0, -1 and 3.
  for (gint channel : {0, -1, kConfiguredChannels + 1}) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    for (Command command : {Command::kMoveExt, Command::kImage, Command::kAuxiliary,
                            Command::kOsdMenu, Command::kQueue}) {
      SCOPED_TRACE(LayerName(command));
      ClearLogMessages();
      g_autoptr(GError) error = nullptr;
      EXPECT_FALSE(Invoke(command, TRUE, channel, nullptr, &error));
      // Two of the commands are checked in the front function and report a GError. The other three
      // reach the socket layer, whose check logs a critical and leaves the error location empty,
      // so a caller cannot rely on error being set after FALSE.
      if (command == Command::kMoveExt || command == Command::kQueue) {
        // Checked by the front: an error, and the socket layer is not reached.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, velmora_error_quark());
        EXPECT_EQ(error->code, 127);
        EXPECT_STREQ(error->message, "The video channel is out of range");
        EXPECT_TRUE(CriticalMessages().empty());
      } else {
        EXPECT_EQ(error, nullptr);
        EXPECT_TRUE(HasCritical(Critical(LayerName(command), kRangeExpression)));
      }
      // The socket-layer function itself checks too.
      ClearLogMessages();
      // A second location is needed because the first may already hold an error, and GLib expects
      // an error location to contain NULL when it is passed in.
      g_autoptr(GError) layer_error = nullptr;
      EXPECT_FALSE(InvokeLayer(command, channel, &layer_error));
      EXPECT_EQ(layer_error, nullptr);
      EXPECT_TRUE(HasCritical(Critical(LayerName(command), kRangeExpression)));
    }
  }
  // Not even GetSocket may be called for a refused channel, so the range check has to come before
  // the connection attempt.
  for (int channel = 0; channel <= kPeerChannels; channel++) EXPECT_EQ(Peer().Calls(channel), 0);
  EXPECT_TRUE(Server(1).Requests().empty());
}

TEST_F(SocketLayerTest, CommandsAfterCleanupWarnAboutTheMissingTable) {
  velmora_cleanup();
  for (Command command : {Command::kMoveExt, Command::kImage, Command::kAuxiliary,
                          Command::kOsdMenu, Command::kQueue}) {
    SCOPED_TRACE(LayerName(command));
    ClearLogMessages();
    QueueReplies replies;
    g_autoptr(GError) error = nullptr;
    // Channel 1 is in range, and the critical names the client and not the range. The channel
    // limit therefore still lets the command pass after cleanup, and the missing client is what
    // stops it.
    EXPECT_FALSE(Invoke(command, 1, 1, nullptr, &error, &replies));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(replies.values[0], -1);
    EXPECT_TRUE(HasCritical(Critical(LayerName(command), "client != NULL")));
  }
  EXPECT_EQ(Peer().Calls(1), 0);
}

// ---- Connection ----

TEST_F(SocketLayerTest, FailedGetSocketLeavesTheChannelUnconnected) {
  // GetSocket fails at a different step in each mode. In the plain error reply case the layer logs
  // nothing; in the others it logs one fixed line per attempt.
  const struct {
    GetSocketMode mode;
    const char *line;  // NULL: nothing logged
  } cases[] = {
      {GetSocketMode::kError, nullptr},
      {GetSocketMode::kNoFdList,
       "get_server_socket_fd_and_path@144 Error calling GetSocket: no fd_list in reply"},
      {GetSocketMode::kNoBody,
       "get_server_socket_fd_and_path@153 Error calling GetSocket: no body in reply"},
      {GetSocketMode::kNotAString,
       "get_server_socket_fd_and_path@162 Error calling GetSocket: no socket path in reply"},
      {GetSocketMode::kDeadPath,
       "velmora_interface_socket_connect@310 socket connection failed, return FALSE"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line != nullptr ? c.line : "error reply");
    // Each case ends with a successful command that connects channel 1. Without the cleanup and
    // new init, the next case would find the channel connected and not call GetSocket at all.
    velmora_cleanup();
    velmora_init();
    ClearSyslog();
    Peer().SetMode(1, c.mode);
    // The peer's counter keeps running across the cases, so the checks below count from here: two
    // failed commands give calls + 2, and the successful one makes it calls + 3.
    int calls = Peer().Calls(1);

    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(Invoke(Command::kImage, TRUE, 1, nullptr, &error));
    EXPECT_EQ(error, nullptr) << "a failed connection sets no error";
    QueueReplies replies;
    EXPECT_FALSE(Invoke(Command::kQueue, 1, 1, nullptr, &error, &replies));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(replies.values[0], -1);
    EXPECT_EQ(Peer().Calls(1), calls + 2) << "every command asks again";

    std::vector<SyslogLine> lines = SyslogLines();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      // One line for each of the two failed commands.
      ASSERT_EQ(lines.size(), 2u);
      for (const SyslogLine &line : lines) {
        EXPECT_EQ(line.priority, LOG_ERR);
        EXPECT_EQ(line.text, c.line);
      }
    }

    Peer().SetMode(1, GetSocketMode::kNormal);
    size_t sent = Server(1).Requests().size();
    EXPECT_TRUE(Invoke(Command::kImage, TRUE, 1, nullptr, nullptr));
    EXPECT_EQ(Peer().Calls(1), calls + 3);
    EXPECT_EQ(Server(1).Requests().size(), sent + 1) << "only the connected command was sent";
  }
}

TEST_F(SocketLayerTest, DirectConnectionCallsCheckTheirArguments) {
  // With no bus connection there is nothing to ask, so the function must return FALSE and log this
  // before it looks at anything else.
  EXPECT_FALSE(get_server_socket_fd_and_path(nullptr, VELMORA_BUS_SOCKET_NAME, 1, nullptr));
  EXPECT_TRUE(HasSyslog(
      LOG_ERR, "get_server_socket_fd_and_path@81 Error calling GetSocket: no dbus connection"));

  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  for (gint channel : {0, kConfiguredChannels + 1}) {
    {
      // The function is called here with clientlock held. The inner braces end the lock before
      // velmora_interface_socket_connect() is called further down in the loop.
      SOCKET_LOCKER(locker, clientlock);
      EXPECT_FALSE(get_server_socket_fd_and_path(bus, VELMORA_BUS_SOCKET_NAME, channel, nullptr));
    }
    EXPECT_TRUE(HasSyslog(LOG_ERR,
                          "get_server_socket_fd_and_path@89 Error calling GetSocket: Video "
                          "channel outside limit (" +
                              std::to_string(channel) + ")"));
    ClearLogMessages();
    // The same bad channel is reported differently by the two functions: the GetSocket helper
    // writes a syslog line, while the connect function logs a critical.
    EXPECT_FALSE(velmora_interface_socket_connect(channel));
    EXPECT_TRUE(HasCritical(Critical("velmora_interface_socket_connect", kRangeExpression)));
  }
  EXPECT_EQ(Peer().Calls(1), 0);

  // A destination GDBus refuses: no request can be made.
  {
    SOCKET_LOCKER(locker, clientlock);
    EXPECT_FALSE(get_server_socket_fd_and_path(bus, "not a bus name", 1, nullptr));
  }
  EXPECT_TRUE(HasSyslog(
      LOG_ERR,
      "get_server_socket_fd_and_path@114 Error calling GetSocket: failed to create request"));

  // A closed connection gets no reply; GDBus fills a given error location.
  g_autoptr(GDBusConnection) closed = g_dbus_connection_new_for_address_sync(
      PrivateBus::Get().address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(closed, nullptr);
  // The test opens a separate connection for this because g_bus_get_sync() returns one that the
  // whole process shares; closing that one would cut off the other users of the bus.
  ASSERT_TRUE(g_dbus_connection_close_sync(closed, nullptr, nullptr));
  g_autoptr(GError) closed_error = nullptr;
  {
    SOCKET_LOCKER(locker, clientlock);
    EXPECT_FALSE(get_server_socket_fd_and_path(closed, VELMORA_BUS_SOCKET_NAME, 1, &closed_error));
  }
  EXPECT_NE(closed_error, nullptr);
  EXPECT_TRUE(
      HasSyslog(LOG_ERR, "get_server_socket_fd_and_path@127 Error calling GetSocket: no reply"));
  EXPECT_EQ(Peer().Calls(1), 0);

  // An error reply leaves even a given error location alone.
  ClearSyslog();
  Peer().SetMode(1, GetSocketMode::kError);
  g_autoptr(GError) error = nullptr;
  {
    SOCKET_LOCKER(locker, clientlock);
    EXPECT_FALSE(get_server_socket_fd_and_path(bus, VELMORA_BUS_SOCKET_NAME, 1, &error));
  }
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(SyslogLines().empty());

  // Connected once, a channel needs no further round trip.
  Peer().SetMode(1, GetSocketMode::kNormal);
  EXPECT_TRUE(velmora_interface_socket_connect(1));
  EXPECT_TRUE(velmora_interface_socket_connect(1));
  // One call comes from the error reply case above and one from the first connect. The second
  // connect finds the client in place and adds none.
  EXPECT_EQ(Peer().Calls(1), 2);
}

TEST_F(SocketLayerTest, FirstCommandsFromManyThreadsShareOneConnectionAndCounter) {
  // A slow GetSocket keeps the first attempt going while the others arrive.
  Peer().SetDelayMs(150);
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::condition_variable cond;
  int ready = 0;
  std::atomic<int> failures{0};
  // The tokens are created before any thread starts, so each thread only reads its own element and
  // the vector needs no lock.
  std::vector<gpointer> tokens(kThreads);
  for (gpointer &token : tokens) token = NewToken();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // The index is captured by value because the loop changes i while the threads run. The rest is
    // captured by reference, which is fine because the threads are joined before these locals go
    // away.
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready++;
        cond.notify_all();
        // Acts as a starting gate: nobody passes until all eight threads have arrived, so their
        // first commands compete for the connection. The count is changed and read under the
        // mutex, and the last thread to arrive finds the condition already true.
        cond.wait(lock, [&] { return ready == kThreads; });
      }
      // Even indexes use channel 1 and odd ones channel 2, so four threads compete for each
      // channel.
      gint channel = 1 + i % 2;
      if (!Invoke(Command::kImage, TRUE, channel, nullptr, nullptr)) failures++;
      if (Invoke(Command::kOsdMenu, FALSE, channel, tokens[i], nullptr) != TRUE) failures++;
      if (!Invoke(Command::kQueue, 1, channel, nullptr, nullptr)) failures++;
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Joining the threads only shows that the asynchronous requests were sent. The callbacks have to
  // arrive before the servers' request lists are read below.
  for (gpointer token : tokens) EXPECT_TRUE(CallbackRecorder::Get().WaitFor(token));

  // Four threads needed channel 1 at once, yet GetSocket may be called only one time. The others
  // have to wait for the first attempt and use its result.
  EXPECT_EQ(Peer().Calls(1), 1);
  EXPECT_EQ(Peer().Calls(2), 1);
  std::set<guint32> sequences;
  size_t requests = 0;
  for (int channel : {1, 2}) {
    for (const Request &request : Server(channel).Requests()) {
      requests++;
      sequences.insert(request.sequence);
    }
  }
  // Eight threads with three commands each make 24 requests.
  EXPECT_EQ(requests, size_t{3 * kThreads});
  EXPECT_EQ(sequences.size(), requests) << "every request has its own number";
  // The set is sorted and its numbers are distinct, so a span equal to the count means there are
  // no gaps: for example 10 to 33 is 33 - 10 + 1 = 24. This assumes that the counter does not wrap
  // during the test.
  EXPECT_EQ(*sequences.rbegin() - *sequences.begin() + 1, requests) << "no number skipped";
}

TEST_F(SocketLayerTest, LargerChannelCountGrowsTheTables) {
  ASSERT_TRUE(Invoke(Command::kImage, TRUE, 1, nullptr, nullptr));
  // Initialises again without a cleanup, as a caller with a higher channel count would. The
  // argument decides the limit here, not the two channels of the configuration file.
  EXPECT_TRUE(velmora_interface_socket_init(kPeerChannels, 16));

  // The existing connection is kept; the new channels work.
  EXPECT_TRUE(Invoke(Command::kImage, TRUE, 1, nullptr, nullptr));
  EXPECT_EQ(Peer().Calls(1), 1);
  EXPECT_TRUE(Invoke(Command::kImage, TRUE, 4, nullptr, nullptr));
  EXPECT_EQ(Peer().Calls(4), 1);
  // A path stored without a client (released at clean-up all the same).
  Peer().SetMode(3, GetSocketMode::kDeadPath);
  EXPECT_FALSE(Invoke(Command::kImage, TRUE, 3, nullptr, nullptr));

  // A smaller count narrows the check but keeps the tables.
  EXPECT_TRUE(velmora_interface_socket_init(1, 16));
  ClearLogMessages();
  // Channel 4 was connected above and its client is still in the table, but the lowered limit must
  // refuse it before the client is looked up.
  EXPECT_FALSE(Invoke(Command::kImage, TRUE, 4, nullptr, nullptr));
  EXPECT_TRUE(HasCritical(Critical("velmora_interface_socket_image", kRangeExpression)));
  EXPECT_TRUE(Invoke(Command::kImage, TRUE, 1, nullptr, nullptr));
  // Still one call after growing and narrowing: neither step dropped the client of channel 1.
  EXPECT_EQ(Peer().Calls(1), 1);
}

TEST_F(SocketLayerTest, RepeatedConnectionAttemptsLeakNoDescriptor) {
  // One round contains a failed connection, a successful one, and a cleanup that has to release
  // what both left behind. It ends with velmora_init() so that the next round and TearDown find a
  // usable layer.
  auto round = [&] {
    Peer().SetMode(1, GetSocketMode::kDeadPath);  // descriptor handed out, client fails
    EXPECT_FALSE(Invoke(Command::kImage, TRUE, 1, nullptr, nullptr));
    EXPECT_TRUE(Invoke(Command::kImage, TRUE, 2, nullptr, nullptr));
    velmora_cleanup();
    velmora_init();
  };
  // The first round is a warm-up. Descriptors that are opened once and then kept by the process
  // are included in the baseline and do not look like a leak.
  round();
  int baseline = OpenDescriptorCount();
  for (int i = 0; i < 10; i++) round();
  // One warm-up round plus ten counted ones, each with a single GetSocket call for channel 1. This
  // proves that the failing path really ran every time.
  EXPECT_EQ(Peer().Calls(1), 11);
  // Closing is asynchronous on the servers' side; wait for it to settle.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= baseline; }))
      << OpenDescriptorCount() << " descriptors open, " << baseline << " before";
}

// Calling mistakes on the layer's exported functions: FALSE with a critical naming the
// function, nothing sent, no entry left, the other out-parameters untouched.
TEST_F(SocketLayerTest, NullArgumentsAreRefusedBeforeAnythingIsSent) {
  ASSERT_TRUE(Invoke(Command::kImage, TRUE, 1, nullptr, nullptr));  // connected
  PtzSocketClient *client = socket_layer_client(1);
  GArray *payload = ptz_serialize_create_array();
  ptz_serialize_32bit(payload, 5);
  GArray *no_array = nullptr;
  // A recognisable address that is not NULL, so the test notices even a refused call that stores
  // NULL in the reply location. It must not be dereferenced or freed.
  GArray *const untouched = reinterpret_cast<GArray *>(0x1);
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  const struct {
    const char *name;
    const char *function;
    const char *expression;
    std::function<gboolean(GArray **reply, GError **error)> call;
  } cases[] = {
      {"execute, NULL client", "velmora_interface_socket_execute", "client != NULL",
       [&](GArray **reply, GError **error) {
         return velmora_interface_socket_execute(nullptr, PTZ_CMD_QUEUE, &payload, reply, error);
       }},
      {"execute, NULL payload location", "velmora_interface_socket_execute", "payload != NULL",
       [&](GArray **reply, GError **error) {
         return velmora_interface_socket_execute(client, PTZ_CMD_QUEUE, nullptr, reply, error);
       }},
      {"execute, NULL payload", "velmora_interface_socket_execute", "*payload != NULL",
       [&](GArray **reply, GError **error) {
         return velmora_interface_socket_execute(client, PTZ_CMD_QUEUE, &no_array, reply, error);
       }},
      {"execute, NULL reply location", "velmora_interface_socket_execute", "reply != NULL",
       [&](GArray **, GError **error) {
         return velmora_interface_socket_execute(client, PTZ_CMD_QUEUE, &payload, nullptr, error);
       }},
      {"async send, NULL client", "velmora_interface_socket_async_send", "client != NULL",
       [&](GArray **, GError **error) {
         // The send returns an int status and not a gboolean; a refused argument gives 0, which
         // the common check reads as FALSE.
         return static_cast<gboolean>(velmora_interface_socket_async_send(
             nullptr, PTZ_CMD_QUEUE, payload, g_new0(ReplyHandler, 1), error));
       }},
      {"async send, NULL payload", "velmora_interface_socket_async_send", "payload != NULL",
       [&](GArray **, GError **error) {
         return static_cast<gboolean>(velmora_interface_socket_async_send(
             client, PTZ_CMD_QUEUE, nullptr, g_new0(ReplyHandler, 1), error));
       }},
      {"GetSocket, NULL bus name", "get_server_socket_fd_and_path", "bus_name != NULL",
       [&](GArray **, GError **error) {
         return get_server_socket_fd_and_path(bus, nullptr, 1, error);
       }},
  };
  // The command that made the connection has already been counted, so the checks after the loop
  // compare with these values and not with zero.
  const size_t requests = Server(1).Requests().size();
  const int get_socket_calls = Peer().Calls(1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ClearLogMessages();
    GArray *reply = untouched;
    GError *error = nullptr;
    EXPECT_EQ(c.call(&reply, &error), FALSE);
    EXPECT_TRUE(HasCritical(Critical(c.function, c.expression)));
    EXPECT_EQ(reply, untouched);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(socket_layer_pending_count(), 0u);
  }
  EXPECT_EQ(Server(1).Requests().size(), requests);
  EXPECT_EQ(Peer().Calls(1), get_socket_calls);
  g_array_free(payload, TRUE);

  // A NULL caller tag or auxiliary string is no mistake: it travels as the NULL string.
  ASSERT_TRUE(
      velmora_interface_socket_auxiliary(TRUE, 1, nullptr, 3, nullptr, nullptr, nullptr, nullptr));
  Request last = LastRequest(1);
  // A NULL string is written as a length of -1, four 0xFF bytes, with no text behind it. Between
  // the two strings stands the number 3, least significant byte first. That makes 12 bytes in all.
  EXPECT_EQ(last.payload, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// The Coordinator moves to another socket path: the next command asks GetSocket again and
// succeeds; a command still holding the replaced client is sent on the channel's new one.
TEST_F(SocketLayerTest, MovedSocketIsFoundAgainOnTheNextCommand) {
  ASSERT_TRUE(Invoke(Command::kImage, TRUE, 1, nullptr, nullptr));
  // The extra reference keeps the replaced client alive. It is needed for the direct send below,
  // and it also keeps the address from being reused, which would make the comparison of old and
  // new client meaningless.
  PtzSocketClient *old_client = PTZ_SOCKET_CLIENT(g_object_ref(socket_layer_client(1)));
  const int calls = Peer().Calls(1);
  Server(1).Stop();
  const std::string moved = SocketPath(1) + ".moved";
  // Assigning the new server destroys the stopped one. Its request list starts empty, so the
  // counts below include only what reached the new path.
  servers_[1] = std::make_unique<CommandServer>(1, moved);
  servers_[1]->Start();
  Peer().SetSocketPath(1, moved);

  // A single call has to notice the dead connection, ask for the new path, connect and send again,
  // without the caller seeing a failure.
  EXPECT_TRUE(Invoke(Command::kImage, TRUE, 1, nullptr, nullptr));
  EXPECT_EQ(Peer().Calls(1), calls + 1);
  EXPECT_NE(socket_layer_client(1), old_client);
  EXPECT_EQ(Server(1).Requests().size(), 1u);

  // Sent on the old client, which can no longer reach anyone: it goes out on the new one.
  GArray *payload = ptz_serialize_create_array();
  GArray *reply = nullptr;
  EXPECT_TRUE(
      velmora_interface_socket_execute(old_client, PTZ_CMD_IMAGE, &payload, &reply, nullptr));
  EXPECT_EQ(Server(1).Requests().size(), 2u);
  // The channel already has a working client, so the retry uses that one and does not ask
  // GetSocket again.
  EXPECT_EQ(Peer().Calls(1), calls + 1);
  g_array_free(payload, TRUE);
  if (reply != nullptr) g_array_free(reply, TRUE);
  g_object_unref(old_client);
}

// After a wrap an entry left from long ago must not be matched to a new reply: the number of
// a pending entry is skipped.
TEST_F(SocketLayerTest, PendingSequenceNumbersAreNotIssuedAgain) {
  guint32 next;
  {
    // The counter is read under its own lock, and the block releases the lock before the commands
    // below draw their numbers.
    SOCKET_LOCKER(locker, counterlock);
    next = socket_layer.sequence;
  }
  gpointer stale = NewToken();
  auto *stale_handler = g_new0(ReplyHandler, 1);
  stale_handler->callback = CallbackRecorder::Callback;
  stale_handler->user_data = stale;
  // Puts a handler in the table under exactly the number the next request would get. If the next
  // number were 40, the command below would have to go out as 41, and its reply must not wake the
  // handler stored under 40.
  ASSERT_TRUE(socket_layer_add_pending(next, stale_handler));

  gpointer fresh = NewToken();
  ASSERT_EQ(Invoke(Command::kOsdMenu, FALSE, 1, fresh, nullptr), TRUE);
  ASSERT_TRUE(CallbackRecorder::Get().WaitFor(fresh));
  EXPECT_EQ(LastRequest(1).sequence, next + 1);
  EXPECT_FALSE(CallbackRecorder::Get().Seen(stale));
  // Only the planted entry is left, since the fresh one was removed with its reply. Dropping it
  // also keeps the table empty for whatever runs next.
  EXPECT_EQ(socket_layer_drop_pending(), 1u);
}

// Last in the file: it moves the process-wide counter close to its end.
TEST_F(SocketLayerTest, SequenceNumbersWrapAndStillFindTheirHandlers) {
  {
    // Sets the counter so that three requests cross the end of the range. The first and third are
    // asynchronous, so the handler lookup is tested with a number before the wrap and one after
    // it.
    SOCKET_LOCKER(locker, counterlock);
    socket_layer.sequence = 0xFFFFFFFEu;
  }
  // Numbers past INT32_MAX travel as negative 32-bit values and must still be matched.
  gpointer first = NewToken();
  ASSERT_EQ(Invoke(Command::kOsdMenu, FALSE, 1, first, nullptr), TRUE);
  ASSERT_TRUE(CallbackRecorder::Get().WaitFor(first));
  ASSERT_TRUE(Invoke(Command::kImage, TRUE, 1, nullptr, nullptr));
  gpointer third = NewToken();
  ASSERT_EQ(Invoke(Command::kOsdMenu, FALSE, 1, third, nullptr), TRUE);
  ASSERT_TRUE(CallbackRecorder::Get().WaitFor(third));

  std::vector<guint32> sequences;
  for (const Request &request : Server(1).Requests()) sequences.push_back(request.sequence);
  // 0xFFFFFFFE travels as -2 and 0xFFFFFFFF as -1, and the counter then continues at 0. No value
  // is reserved or left out.
  EXPECT_EQ(sequences, (std::vector<guint32>{0xFFFFFFFEu, 0xFFFFFFFFu, 0u}));
}

}  // namespace

// The pending-reply table against a plain map, with sequence numbers that share slots (the
// same number modulo every table size) and that wrap: every entry is found until it is
// taken, exactly once, whatever was inserted and taken around it.
TEST(PendingRepliesTest, MatchesAMapUnderCollisionsAndWrap) {
  PendingReplies table;
  std::map<guint32, ReplyHandler *> expected;
  // The fixed seed produces the same sequence of operations on every run, so a failure can be
  // repeated.
  std::mt19937 random(24);
  // Numbers near the wrap, and numbers 4096 apart (one slot in every table up to 4096).
  auto pick = [&]() -> guint32 {
    switch (random() % 3) {
      case 0:
        // Adds 0 to 31 in unsigned arithmetic: offsets up to 15 stay at the top of the range, and
        // offset 16 wraps to 0, so the numbers 0 to 15 appear as well.
        return 0xFFFFFFF0u + static_cast<guint32>(random() % 32);
      case 1:
        // Gives 7, 4103, 8199 and so on. They leave the same remainder for any table size that
        // divides 4096, so they compete for one slot.
        return static_cast<guint32>(random() % 64) * 4096u + 7u;
      default:
        // Small numbers that also overlap with the two groups above. Altogether only 379 different
        // numbers can occur, so over 200000 steps duplicates and repeated removals are frequent.
        return static_cast<guint32>(random() % 300);
    }
  };
  // Made-up addresses that are only stored and compared. Adding the step number gives each
  // insertion its own pointer, so an entry returned for the wrong insertion is noticed.
  auto *handler = reinterpret_cast<ReplyHandler *>(0x1000);
  for (int step = 0; step < 200000; step++) {
    const guint32 sequence = pick();
    if (random() % 2 == 0) {
      ReplyHandler *h = handler + step;
      const bool fresh = expected.count(sequence) == 0;
      // Inserting a number that is already pending must be refused and leave the old handler in
      // place. That is why the map is updated only for fresh numbers; a later take then checks
      // that the first handler survived.
      ASSERT_EQ(table.insert(sequence, h), fresh) << sequence;
      if (fresh) expected[sequence] = h;
    } else {
      PendingReply taken;
      auto found = expected.find(sequence);
      // Taking a number that is not in the table must return false. Many steps do this, which also
      // tests searches that run through occupied slots without finding the number.
      ASSERT_EQ(table.take(sequence, &taken), found != expected.end()) << sequence;
      if (found != expected.end()) {
        EXPECT_EQ(taken.sequence, sequence);
        EXPECT_EQ(taken.handler, found->second);
        expected.erase(found);
      }
    }
    // Compared after every step, so a lost or doubled entry is reported where it happens and not
    // at the end.
    ASSERT_EQ(table.size(), expected.size());
  }
  std::map<guint32, ReplyHandler *> left;
  // The visiting order is not checked: collecting the entries in a map sorts them before the
  // comparison.
  table.take_all([&](const PendingReply &entry) { left[entry.sequence] = entry.handler; });
  EXPECT_EQ(left, expected);
  EXPECT_EQ(table.size(), 0u);
  PendingReply none;
  // Tries a number that was in the table until take_all() ran, to show that the entries are really
  // gone and not just uncounted. The 1 is a fallback for an empty map, where begin() could not be
  // dereferenced.
  EXPECT_FALSE(table.take(expected.empty() ? 1u : expected.begin()->first, &none));
}
