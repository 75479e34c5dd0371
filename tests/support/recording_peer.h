/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A Coordinator peer of the test's own on the private bus: it records every method call
// it receives and answers with whatever the test has programmed, including malformed
// replies the simulator never sends.
#ifndef VELMORA_TESTS_RECORDING_PEER_H
#define VELMORA_TESTS_RECORDING_PEER_H

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct RecordedCall {
  std::string path;
  std::string interface;
  std::string method;
  std::string signature;  // of the body, e.g. "(sididiiii)"
  std::string args;       // g_variant_print of the body
};

class RecordingPeer {
 public:
  RecordingPeer();
  ~RecordingPeer();
  RecordingPeer(const RecordingPeer &) = delete;
  RecordingPeer &operator=(const RecordingPeer &) = delete;

  // Takes a well-known name (DO_NOT_QUEUE); false when another owner has it.
  bool Own(const char *name);
  void Release(const char *name);

  // Answer for calls of method (the member name; "Get:Property" or "Get" for property
  // reads): reply is a
  // tuple GVariant (floating or not; the peer keeps a reference). Unprogrammed methods get
  // an empty reply "()".
  void SetReply(const std::string &method, GVariant *reply);
  // Answer calls of method with a D-Bus error.
  void SetError(const std::string &method, const std::string &error_name,
                const std::string &message);
  void ClearReplies();

  std::vector<RecordedCall> Calls();
  void ClearCalls();

  // Emits a signal from this connection (to test forged events).
  bool EmitSignal(const char *path, const char *interface, const char *member,
                  GVariant *parameters);

  GDBusConnection *connection() const { return connection_; }
  std::string unique_name() const;

 private:
  static GDBusMessage *Filter(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                              gpointer user_data);
  GDBusMessage *Handle(GDBusMessage *message);

  struct Answer {
    GVariant *reply = nullptr;
    std::string error_name;
    std::string error_message;
  };

  GDBusConnection *connection_ = nullptr;
  guint filter_id_ = 0;
  // Guards calls_ and answers_: the filter runs in GDBus's worker thread.
  std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  std::map<std::string, Answer> answers_;
};

#endif
