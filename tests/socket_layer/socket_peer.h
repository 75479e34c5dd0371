/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Test peers of the socket layer: a Coordinator that hands out channel sockets over the
// private bus, command socket servers with scripted answers, and recorders for syslog lines,
// GLib criticals and reply callbacks.
#ifndef VELMORA_TESTS_SOCKET_PEER_H
#define VELMORA_TESTS_SOCKET_PEER_H

#include <gio/gio.h>
#include <velmora_common/ptz_socket_server.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<guint8>;

// ---- Byte helpers (the support library's encoding) ----

Bytes ToBytes(GArray *array);  // copies and frees the array
// A reply frame: two ignored fields, sequence number, length field, then `body`.
Bytes ReplyFrame(guint32 sequence, gint32 length, const Bytes &body);
// A reply frame whose length field is the size of `payload`.
Bytes PayloadReply(guint32 sequence, const Bytes &payload);
Bytes Values(std::initializer_list<gint32> values);
// An error payload: domain, code, message.
Bytes ErrorPayload(guint32 domain, gint32 code, const char *message);

// ---- Recorders ----

struct SyslogLine {
  int priority;
  std::string text;
};
// Every syslog line of the process since the last ClearSyslog.
std::vector<SyslogLine> SyslogLines();
void ClearSyslog();

// Critical and warning messages of GLib's log since the last ClearLogMessages.
std::vector<std::string> CriticalMessages();
void ClearLogMessages();
void InstallLogRecorder();

struct ReplyCall {
  gpointer user_data;
  Bytes payload;
  gint32 length;
};
// Reply callbacks as the library makes them (PTZReplyCallback).
class CallbackRecorder {
 public:
  static void Callback(gpointer user_data, const guint8 *payload, gint32 length);
  static CallbackRecorder &Get();
  void Clear();
  // Waits (bounded) until a call with this user data has arrived; nullopt if none came.
  std::optional<ReplyCall> WaitFor(gpointer user_data);
  bool Seen(gpointer user_data);
  size_t Count();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<ReplyCall> calls_;
};

// ---- Command socket server with a scripted answer ----

struct Request {
  int channel = 0;
  bool well_formed = false;  // four header fields and exactly `length` payload bytes
  gint32 leading = -1;
  gint32 command = -1;
  guint32 sequence = 0;
  gint32 length = -1;
  Bytes payload;
};
// The answer to one request: the whole reply body, or nullopt for no answer.
using Responder = std::function<std::optional<Bytes>(const Request &)>;

class CommandServer {
 public:
  CommandServer(int channel, std::string path);
  ~CommandServer();
  void Start();
  void Stop();
  const std::string &path() const { return path_; }
  void SetResponder(Responder responder);
  std::vector<Request> Requests();

 private:
  static GBytes *Handle(const guint8 *request, gsize length, gpointer user_data);
  int channel_;
  std::string path_;
  PtzSocketServer *server_ = nullptr;
  std::mutex mutex_;
  Responder responder_;
  std::vector<Request> requests_;
};

// Sequence number of the very first request any CommandServer of the process received.
std::optional<guint32> FirstSequenceSeen();

// ---- Coordinator peer: owns the socket bus name and answers GetSocket ----

enum class GetSocketMode {
  kNormal,      // body (path), one descriptor
  kError,       // D-Bus error reply
  kNoFdList,    // body (path), no descriptor list
  kNoBody,      // descriptor, no body
  kNotAString,  // body (i), one descriptor
  kDeadPath,    // body with a path nobody listens at, one descriptor
};

class CoordinatorPeer {
 public:
  static CoordinatorPeer &Get();
  // Connects to the bus at `address` from a thread of its own and exports the socket objects
  // of channels 1..channels.
  void Start(const std::string &address, int channels);
  void Stop();

  void SetSocketPath(int channel, const std::string &path);
  void SetMode(int channel, GetSocketMode mode);
  // GetSocket answers wait this long first (to let first commands meet).
  void SetDelayMs(int delay_ms) { delay_ms_ = delay_ms; }
  int Calls(int channel);
  void Reset();

 private:
  struct Registration {
    CoordinatorPeer *peer;
    int channel;
    guint id;
  };
  static gpointer ThreadMain(gpointer data);
  static void HandleMethodCall(GDBusConnection *connection, const gchar *sender,
                               const gchar *object_path, const gchar *interface_name,
                               const gchar *method_name, GVariant *parameters,
                               GDBusMethodInvocation *invocation, gpointer user_data);
  void Answer(int channel, GDBusMethodInvocation *invocation);

  std::string address_;
  int channels_ = 0;
  GThread *thread_ = nullptr;
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  std::vector<std::unique_ptr<Registration>> registrations_;

  std::mutex mutex_;  // guards the fields below and the start handshake
  std::condition_variable started_cond_;
  bool started_ = false;
  std::map<int, std::string> paths_;
  std::map<int, GetSocketMode> modes_;
  std::map<int, int> calls_;
  std::atomic<int> delay_ms_{0};
};

// Number of open descriptors of the process.
int OpenDescriptorCount();

#endif
