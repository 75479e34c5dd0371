/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Helpers of the fault tests: the simulator's control interface, process figures, and hostile
// peers (a Coordinator that hands out a socket over the private bus, and a raw command socket
// server that misbehaves on request).
#ifndef VELMORA_TESTS_ROBUSTNESS_UTIL_H
#define VELMORA_TESTS_ROBUSTNESS_UTIL_H

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<guint8>;

// ---- Process figures ----

int OpenDescriptorCount();
// What the open descriptors are (for failure messages).
std::string DescriptorList();
// Resident set size in KiB (/proc/self/statm).
long ResidentKiB();
// Polls condition every few milliseconds until it holds or timeout_ms passes.
bool WaitUntil(const std::function<bool()> &condition, int timeout_ms);

// ---- The simulator's control interface (org.velmora.Simulator.Control) ----

// Calls method; returns the reply (NULL on failure, reported to gtest).
GVariant *SimControl(const char *method, GVariant *parameters);
void SimSetDelay(const char *method, guint milliseconds);
void SimSetSocketFault(const char *kind, guint count, guint milliseconds);
// How many calls of method (bus member name, or the socket command code as text) the
// simulator has recorded.
int SimCallCount(const char *method);

// ---- Reply frames (the library's reply header, then the payload) ----

Bytes U32s(std::initializer_list<guint32> values);
Bytes ReplyBody(guint32 command, guint32 sequence, gint32 length, const Bytes &payload);

// ---- A Coordinator that only answers GetSocket ----

// Owns the socket bus name on its own connection, in a thread of its own, and answers
// GetSocket for channels 1..channels with a path and a descriptor, or with an error.
class GetSocketPeer {
 public:
  GetSocketPeer(const std::string &bus_address, int channels);
  ~GetSocketPeer();
  void SetPath(int channel, const std::string &path);
  void SetAnswerWithError(bool error) { answer_error_ = error; }
  int calls() const { return calls_; }

 private:
  static void HandleCall(GDBusConnection *, const gchar *, const gchar *object_path, const gchar *,
                         const gchar *, GVariant *, GDBusMethodInvocation *invocation,
                         gpointer user_data);
  void Run(const std::string &bus_address, int channels);

  std::thread thread_;
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  std::mutex mutex_;  // guards paths_ and the start handshake (ready_)
  std::condition_variable ready_cond_;
  bool ready_ = false;
  std::vector<std::string> paths_;
  std::atomic<bool> answer_error_{false};
  std::atomic<int> calls_{0};
};

// ---- A raw command socket server ----

// How the server answers the next requests.
enum class PeerMode {
  kNormal,           // reply with the request's sequence number and the payload 1, 2, 3
  kGarbageBody,      // a well-framed body of junk bytes
  kShortBody,        // a well-framed body of 5 bytes
  kLengthPastEnd,    // right sequence number, payload length beyond the body
  kUnknownSequence,  // a reply for a sequence number nobody sent
  kHugeBody,         // a right reply padded to huge_size bytes of body
  kGarbageStream,    // bytes that are no frame at all (declared length over the maximum)
  kCloseMidFrame,    // a frame header and part of its body, then the connection closes
  kSilent,           // no answer
  kSilentThenClose,  // no answer, the connection closes a little later
  kLate,             // the right reply, after late_ms
};

struct PeerRequest {
  guint32 command = 0;
  guint32 sequence = 0;
};

class RawSocketServer {
 public:
  explicit RawSocketServer(const std::string &path);
  ~RawSocketServer();
  const std::string &path() const { return path_; }
  void SetMode(PeerMode mode);
  void SetHugeSize(guint32 bytes) { huge_size_ = bytes; }
  void SetLateMs(int ms) { late_ms_ = ms; }
  // Distinguishes replies: the payload of kNormal and kLate is (marker, 2, 3).
  void SetMarker(guint32 marker) { marker_ = marker; }
  int connections() const { return connections_; }
  // Connections whose serving has ended (either side closed it).
  int closed() const { return closed_; }
  std::vector<PeerRequest> Requests();

 private:
  void AcceptLoop();
  void Serve(int fd);
  // FALSE when the connection is to end.
  bool Answer(int fd, guint32 tag, const Bytes &request);

  std::string path_;
  int listen_fd_ = -1;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::atomic<guint32> huge_size_{4096};
  std::atomic<int> late_ms_{500};
  std::atomic<guint32> marker_{1};
  std::mutex mutex_;  // guards mode_, requests_, threads_ and fds_
  PeerMode mode_ = PeerMode::kNormal;
  std::vector<PeerRequest> requests_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
};

#endif
