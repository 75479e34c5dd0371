// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's command sockets, driven with raw frames over a PtzSocketClient.

#include "sim_test_util.h"

namespace {

// Exercises a simulator's command socket with well-formed requests, malformed ones and injected
// faults. The fixture opens one PtzSocketClient per test once the base fixture is up; the tests
// build a payload, pass it to Send with a command and sequence number, and check the Reply. A
// negative reply length marks an error payload with domain, code and message; otherwise the reply
// carries the answer's values. The initialiser of kBus calls RegisterPrivateBus before the tests
// run.
const bool kBus = RegisterPrivateBus();

class SocketTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    std::string path = GetSocketPath(1);
    // Replies are awaited for at most 2000 ms, and the final 1 lets the client reconnect; the drop
    // and close faults below depend on both.
    client_ = ptz_socket_client_command_new(path.c_str(), 2000, 1);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (client_ != nullptr) g_object_unref(client_);
    SimulatorTest::TearDown();
  }
  PtzSocketClient *client_ = nullptr;
};

TEST_F(SocketTest, QueueAnswersValueLengthAndCallerNumber) {
  ArrayPtr join(Payload("alice", {42, 1}));
  Reply r = Send(client_, 28, 1000, join.get());
  ASSERT_EQ(r.result, PTZ_SOCKET_OK);
  EXPECT_EQ(r.command, 28u);
  EXPECT_EQ(r.sequence, 1000u);
  // The answer is the value sent, the queue length, the caller number and the caller's place:
  // alice is first of 1, then bob with value 5 becomes second of 2.
  EXPECT_EQ(r.Ints(), (std::vector<gint32>{1, 1, 42, 1}));
  ArrayPtr other(Payload("bob", {43, 5}));
  EXPECT_EQ(Send(client_, 28, 1001, other.get()).Ints(), (std::vector<gint32>{5, 2, 43, 2}));
  ArrayPtr query(Payload("alice", {42, 0}));
  // Value 0 changes nothing: alice keeps place 1 and the length stays 2. The -1 below removes her,
  // so the length drops to 1 and her place reads 0.
  EXPECT_EQ(Send(client_, 28, 1002, query.get()).Ints(), (std::vector<gint32>{0, 2, 42, 1}));
  ArrayPtr leave(Payload("alice", {42, -1}));
  EXPECT_EQ(Send(client_, 28, 1003, leave.get()).Ints(), (std::vector<gint32>{-1, 1, 42, 0}));
}

TEST_F(SocketTest, EachCommandHasItsAnswer) {
  ArrayPtr osd(Payload("t", {5, 77}));
  EXPECT_EQ(Send(client_, 11, 1, osd.get()).Ints(), (std::vector<gint32>{11, 5, 77}));
  ArrayPtr image(Payload("t", {5, 1, 2, 3, 4}));
  EXPECT_EQ(Send(client_, 18, 2, image.get()).Ints(), (std::vector<gint32>{18, 5, 1, 2, 3, 4}));

  ArrayPtr aux(Payload("t", {5}));
  ptz_serialize_string(aux.get(), "wiper on");
  Reply a = Send(client_, 9, 3, aux.get());
  ASSERT_GE(a.length, 0);
  GArray *view = ptz_serialize_view(a.payload.data(), static_cast<guint32>(a.payload.size()));
  // Each read moves offset past what it took, so the reads must keep the order of the answer:
  // command, caller number, string.
  guint32 offset = 0;
  EXPECT_EQ(ptz_deserialize_32bit(view, &offset), 9);
  EXPECT_EQ(ptz_deserialize_32bit(view, &offset), 5);
  g_autofree gchar *echo = ptz_deserialize_string(view, &offset);
  EXPECT_STREQ(echo, "wiper on");
  ptz_serialize_view_free(view);

  // The extended move answers the position at receipt and drives the head.
  std::vector<gint32> ext(29, 0);
  ext[0] = 6;      // caller number
  ext[1] = 1;      // absolute
  ext[2] = 3050;   // pan 30.5
  ext[3] = -1000;  // tilt -10
  ext[4] = 200;    // zoom 2x
  ArrayPtr move(Payload("t", ext));
  // The last three numbers are pan 0, tilt 0 and zoom 100, where the head stood before this move,
  // not its target.
  EXPECT_EQ(Send(client_, 5, 4, move.get()).Ints(), (std::vector<gint32>{5, 6, 1, 0, 0, 100}));
  Position p;
  // The head is also at rest before the move begins, so !moving alone could end the wait too
  // early; pan != 0.0 rules that out.
  ASSERT_TRUE(WaitFor([&] {
    p = GetPosition(1);
    return !p.moving && p.pan != 0.0;
  }));
  EXPECT_DOUBLE_EQ(p.pan, 30.5);
  EXPECT_DOUBLE_EQ(p.tilt, -10.0);
  EXPECT_DOUBLE_EQ(p.zoom, 2.0);
}

TEST_F(SocketTest, BadRequestsGetErrorPayloads) {
  struct Case {
    guint32 command;
    GArray *payload;
    gint32 code;
  };
  GArray *truncated = Payload("t", {1});
  g_array_set_size(truncated, truncated->len - 2);
  GArray *short_string = ptz_serialize_create_array();
  ptz_serialize_32bit(short_string, 1000);  // a string that claims 1000 bytes
  ptz_serialize_32bit(short_string, 1);
  Case cases[] = {
      {99, Payload("t", {1}), 1},
      {0, Payload("t", {1}), 1},
      {28, Payload("t", {1}), 2},        // queue without its value
      {28, Payload("t", {1, 2, 3}), 2},  // one value too many
      {11, truncated, 2},
      {18, short_string, 2},
      {5, Payload("t", std::vector<gint32>(28, 0)), 2},
      {5, Payload("t", {1, 7, 0, 0, 100, 0}), 2},
  };
  std::vector<gint32> bad_mode(29, 0);
  // The layout is right at 29 values but mode 3 is not accepted, which gives code 3 instead of the
  // code 2 for a wrong layout.
  bad_mode[1] = 3;
  ArrayPtr mode(Payload("t", bad_mode));
  guint32 sequence = 50;
  for (Case &c : cases) {
    Reply r = Send(client_, c.command, sequence, c.payload);
    ASSERT_EQ(r.result, PTZ_SOCKET_OK);
    EXPECT_LT(r.length, 0) << "command " << c.command;
    EXPECT_EQ(r.sequence, sequence);
    EXPECT_EQ(r.domain, kSocketErrorDomain);
    EXPECT_EQ(r.code, c.code) << "command " << c.command << ": " << r.message;
    EXPECT_FALSE(r.message.empty());
    g_array_free(c.payload, TRUE);
    sequence++;
  }
  Reply m = Send(client_, 5, 60, mode.get());
  EXPECT_EQ(m.code, 3);

  // A frame whose length field disagrees with its payload.
  ArrayPtr payload(Payload("t", {1, 0}));
  GArray *frame = RequestFrame(28, 61, payload.get());
  // Byte 12 is the low byte of the little-endian length field. The client wraps the whole frame in
  // a length of its own, so the stream stays in step although this inner length is wrong.
  reinterpret_cast<guint8 *>(frame->data)[12] = 99;
  guint8 buffer[512];
  guint32 length = sizeof buffer;
  ASSERT_EQ(ptz_socket_client_command_sync_send(client_, reinterpret_cast<guint8 *>(frame->data),
                                                frame->len, buffer, &length),
            PTZ_SOCKET_OK);
  g_array_free(frame, TRUE);
  ASSERT_GE(length, 16u);
  // The top byte is widened before its shift because a negative length sets bit 31, beyond the
  // positive range of int. Bytes F0 FF FF FF give 0xFFFFFFF0, which is -16.
  gint32 L = static_cast<gint32>(buffer[12] | (buffer[13] << 8) | (buffer[14] << 16) |
                                 (static_cast<guint32>(buffer[15]) << 24));
  EXPECT_LT(L, 0);
  // A header too short for a frame.
  guint8 tiny[3] = {1, 2, 3};
  // length is the capacity going in and the reply size coming out, so it must be reset before the
  // buffer is used again.
  length = sizeof buffer;
  EXPECT_EQ(ptz_socket_client_command_sync_send(client_, tiny, sizeof tiny, buffer, &length),
            PTZ_SOCKET_OK);
  // Still serving.
  ArrayPtr ok(Payload("t", {1, 0}));
  EXPECT_EQ(Send(client_, 28, 62, ok.get()).Ints().size(), 4u);
  EXPECT_TRUE(Alive());
}

TEST_F(SocketTest, SocketFaults) {
  ArrayPtr queue(Payload("t", {1, 0}));
  // error: the given domain, code and message, then normal answers again.
  Control("SetSocketFault", g_variant_new("(suiisu)", "error", 1u, 1234, 56, "no way", 0u));
  Reply e = Send(client_, 28, 1, queue.get());
  EXPECT_LT(e.length, 0);
  EXPECT_EQ(e.sequence, 1u);
  EXPECT_EQ(e.domain, 1234);
  EXPECT_EQ(e.code, 56);
  EXPECT_EQ(e.message, "no way");
  EXPECT_GE(Send(client_, 28, 2, queue.get()).length, 0);

  // delay: the answer comes, late.
  Control("SetSocketFault", g_variant_new("(suiisu)", "delay", 1u, 0, 0, "", 300u));
  Reply d = Send(client_, 28, 3, queue.get());
  EXPECT_EQ(d.result, PTZ_SOCKET_OK);
  EXPECT_EQ(d.sequence, 3u);

  // drop: no answer at all (the client's 2 s timeout ends the wait).
  Control("SetSocketFault", g_variant_new("(suiisu)", "drop", 1u, 0, 0, "", 0u));
  EXPECT_EQ(Send(client_, 28, 4, queue.get()).result, PTZ_SOCKET_ERR_TIMEOUT);
  EXPECT_EQ(Send(client_, 28, 5, queue.get()).result, PTZ_SOCKET_OK);

  // close: the connection goes; a reconnecting client gets through afterwards.
  Control("SetSocketFault", g_variant_new("(suiisu)", "close", 1u, 0, 0, "", 0u));
  EXPECT_NE(Send(client_, 28, 6, queue.get()).result, PTZ_SOCKET_OK);
  Reply after;
  // Sends may still fail until the client has noticed the break and reconnected, so the request is
  // repeated until one gets through.
  ASSERT_TRUE(WaitFor([&] {
    after = Send(client_, 28, 7, queue.get());
    return after.result == PTZ_SOCKET_OK;
  }));
  EXPECT_EQ(after.sequence, 7u);

  // Unknown kinds are refused.
  std::string error;
  g_autoptr(GVariant) r =
      Call(kCoordinator, kControlPath, kControl, "SetSocketFault",
           g_variant_new("(suiisu)", "melt", 1u, 0, 0, "", 0u), nullptr, &error);
  EXPECT_EQ(error, std::string(kErr) + "InvalidArgument");
}

}  // namespace
