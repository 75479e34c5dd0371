/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Each path of the library and the raw transport it rides on, as single operations that the
// timing and allocation passes measure. Every library/raw pair does the same work against
// the same simulator: the same method with the same arguments, the same request bytes, the
// same signal.
#ifndef VELMORA_BENCH_PATHS_H
#define VELMORA_BENCH_PATHS_H

#include <status_cache.h>
#include <velmora.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

constexpr const char *kCallerTag = "bench";
constexpr int kCallerNumber = 1;
// GotoHome speed: the head is at home already, so the move ends at the next motion tick.
constexpr int kGotoValue = 100;
// Queue value 0 neither joins nor leaves the channel's queue: the answer is the same each time.
constexpr int kQueueValue = 0;
// Requests in flight in the pipelined runs.
constexpr int kWindow = 64;

// ---- Bus command: GotoHome ----
bool LibraryGotoHome(int channel);
bool RawGotoHome(int channel);
// A bus call that creates the channel's proxy without moving the head.
bool LibraryTouchBus(int channel);

// ---- Synchronous socket command: queue ----
bool LibraryQueueSync(int channel);

// Raw synchronous client: writes the library's request bytes, reads the reply with read().
class RawQueueClient {
 public:
  bool Connect(int channel);
  bool Connect(const std::string &path);
  // One request and its reply; false when the answer is missing or not a queue answer.
  // like_client: with the system calls of the library's socket client.
  bool Queue(bool like_client = false);

 private:
  RawSocket socket_;
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> reply_;
  std::uint32_t tag_ = 1;  // odd: synchronous
  std::uint32_t sequence_ = 0x40000000;
};

// ---- Asynchronous socket commands, pipelined ----
// n queue requests with at most window in flight; returns the seconds from the first send
// to the last reply, or a negative value on failure.
double LibraryPipeline(int channel, int n, int window);
double RawPipeline(const std::string &path, int n, int window);

// ---- Status queries and the bare cache reads ----
bool LibraryStatus(int channel);  // velmora_get_ptz_status, record released
bool LibraryLimits(int channel);
bool LibraryMoving(int channel);

// The same entries into the same kind of record, prepared once: sc_get_group alone.
class BareRead {
 public:
  enum Kind { kStatus, kLimits, kMoving };
  BareRead(Kind kind, int channel);
  bool Read();
  int entries() const { return static_cast<int>(entries_.size()); }

 private:
  std::string group_;
  PTZStatus status_ = {};
  PTZLimits limits_ = {};
  std::int32_t moving_[6] = {};
  std::vector<StatusCacheEntry> entries_;
  std::vector<StatusCacheEntry *> list_;
};

// ---- "PtzAction" delivery ----
// Round trip: EmitPtzAction on the simulator's control interface, then the thread-default
// main context runs until the subscription's callback has fired.
class EventProbe {
 public:
  // library: subscribe with velmora_subscribe_event_ptz_moving; raw: with
  // g_dbus_connection_signal_subscribe (same sender, interface, member and path).
  EventProbe(bool library, int channel);
  ~EventProbe();
  EventProbe(const EventProbe &) = delete;
  EventProbe &operator=(const EventProbe &) = delete;

  bool ok() const { return id_ != 0; }
  bool RoundTrip();

 private:
  bool library_;
  int channel_;
  guint id_ = 0;
  guint wakeup_ = 0;  // periodic source, so a lost signal cannot block the wait forever
  bool fired_ = false;
};

}  // namespace bench

#endif
