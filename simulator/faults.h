/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Fault injection and the call record, and the control interface
// "org.velmora.Simulator.Control" that drives them. The registry is shared with the socket
// threads, so every member function is safe to call from any thread.
#ifndef VELMORA_SIM_FAULTS_H
#define VELMORA_SIM_FAULTS_H

#include <gio/gio.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simulator.h"
#include "velmora_common/mutex.h"
#include "velmora_common/ownership.h"

namespace velmora_sim {

// Most calls, and most argument bytes, kept in the record; older calls are dropped first.
constexpr gsize kMaxRecordedCalls = 10000;
constexpr gsize kMaxRecordedBytes = 64u << 20;

struct SocketFault {
  std::string kind;  // "error", "delay", "drop" or "close"
  gint32 domain = 0;
  gint32 code = 0;
  std::string message;
  guint milliseconds = 0;
};

class Faults {
 public:
  Faults();
  ~Faults();
  Faults(const Faults &) = delete;
  Faults &operator=(const Faults &) = delete;

  // The next count calls of method (a member name; "*" for every Coordinator method) fail
  // with error_name (empty: SIM_ERROR_INJECTED) and message. count 0 cancels.
  void FailNext(const std::string &method, guint count, const std::string &error_name,
                const std::string &message);
  // Takes one pending failure of method; true when the call is to fail.
  bool TakeFailure(const std::string &method, std::string *error_name, std::string *message);
  // Replies to method are delayed by milliseconds from now on (0: no delay; "*": all).
  void SetDelay(const std::string &method, guint milliseconds);
  guint DelayFor(const std::string &method);

  void SetCreatePresetResults(std::vector<gint32> values);
  bool TakeCreatePresetResult(gint32 *value);
  void SetAddUserGroupResults(std::vector<gint32> values);
  bool TakeAddUserGroupResult(gint32 *value);
  void SetGetSocketNoFdList(guint count);
  bool TakeGetSocketNoFdList();

  // The next count socket requests (any channel) get fault. count 0 or kind "none" cancels.
  void SetSocketFault(const SocketFault &fault, guint count);
  bool TakeSocketFault(SocketFault *fault);

  // Records one call; args is sunk if floating. NULL or an empty tuple is recorded as an
  // empty "av".
  void Record(const std::string &path, const std::string &method, GVariant *args);
  // a(ssv) of every recorded call, oldest first.
  GVariant *Calls();
  void ClearCalls();
  // Cancels every fault, delay and scripted result and clears the record.
  void Reset();

  // Reads a --fail METHOD:COUNT[:ERROR_NAME[:MESSAGE]] or --delay METHOD:MS option.
  bool ParseFailOption(const char *option_text, GError **error);
  bool ParseDelayOption(const char *option_text, GError **error);

 private:
  struct Failure {
    guint count = 0;
    std::string error_name;
    std::string message;
  };
  struct Call {
    std::string path;
    std::string method;
    // One reference, released with the record.
    std::unique_ptr<GVariant, velmora::FreeWith<g_variant_unref>> args;
  };

  // Guards every member below: the socket threads record calls and take socket faults while
  // the main loop serves the bus. Lock order: a leaf; nothing else is locked while it is held.
  velmora::Mutex mutex_;
  std::map<std::string, Failure> failures_ GUARDED_BY(mutex_);
  std::map<std::string, guint> delays_ GUARDED_BY(mutex_);
  std::deque<gint32> create_preset_results_ GUARDED_BY(mutex_);
  std::deque<gint32> add_user_group_results_ GUARDED_BY(mutex_);
  guint no_fd_list_count_ GUARDED_BY(mutex_) = 0;
  SocketFault socket_fault_ GUARDED_BY(mutex_);
  guint socket_fault_count_ GUARDED_BY(mutex_) = 0;
  std::deque<Call> calls_ GUARDED_BY(mutex_);
  // Sum of the serialised sizes of the args in calls_.
  gsize recorded_bytes_ GUARDED_BY(mutex_) = 0;
};

// Answers one call of the control interface; takes over invocation.
void control_handle_call(Simulator *sim, const gchar *method, GVariant *parameters,
                         GDBusMethodInvocation *invocation);

}  // namespace velmora_sim

#endif
