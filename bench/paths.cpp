// SPDX-License-Identifier: LGPL-2.1-or-later
#include "paths.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace bench {

namespace {

// A failure is reported once per kind, so a broken peer does not flood the output.
void Report(const char *what, GError *error) {
  // Both statics live as long as the process and serve every thread. The key is the label alone: a
  // second failure under the same label is dropped even if its error message differs.
  static std::mutex mutex;  // guards reported
  static std::vector<std::string> reported;
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto &r : reported)
    if (r == what) return;
  reported.emplace_back(what);
  g_printerr("%s failed: %s\n", what, error != nullptr ? error->message : "no error set");
}

// Reads four bytes as a little-endian value, one byte at a time, so p needs no alignment: 10 02 00
// 00 (hex) gives 0x210, or 528. Each byte is widened before its shift, which keeps the top byte
// out of a signed int's sign bit.
std::uint32_t U32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The inverse of U32: the lowest byte goes first, and exactly four bytes at p are overwritten.
void PutU32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Offsets in a queue request's transport frame.
constexpr std::size_t kTagOffset = 4;
// Counted from the start of the frame, so the sequence fills bytes 16 to 19, and the tag bytes 4
// to 7.
constexpr std::size_t kSequenceOffset = 8 + 8;

// Shared by the pipelined runs: requests in flight and the replies seen.
struct Window {
  std::mutex mutex;  // guards inflight, done and failed
  std::condition_variable changed;
  int inflight = 0;
  int done = 0;
  bool failed = false;

  // Blocks while the window is full. After a failure it returns at once, still taking a slot, so a
  // sender is not left waiting for replies that will not come; the sender learns of the failure
  // from WaitAll.
  void Acquire(int window) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return inflight < window || failed; });
    inflight++;
  }
  // A failed reply counts as done too, and failed stays set for the rest of the run. Notifying
  // under the lock means WaitAll cannot return, and its caller's Window go out of scope, while
  // notify_all is still running.
  void Release(bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    inflight--;
    done++;
    if (!ok) failed = true;
    changed.notify_all();
  }
  // The 30 seconds run from this call, not from the last reply. A failure ends the wait early, and
  // both a failure and a timeout give false.
  bool WaitAll(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    bool all =
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return done >= n || failed; });
    return all && !failed;
  }
};

// A negative length marks a failed request. The reply's bytes are not looked at; user_data is the
// Window of the LibraryPipeline run.
void OnLibraryReply(gpointer user_data, const guint8 *, gint32 length) {
  static_cast<Window *>(user_data)->Release(length >= 0);
}

}  // namespace

// ---- Bus command ----

bool LibraryGotoHome(int channel) {
  g_autoptr(GError) error = nullptr;
  if (velmora_goto_home(TRUE, channel, kCallerTag, kCallerNumber, kGotoValue, nullptr, nullptr,
                        &error))
    return true;
  Report("velmora_goto_home", error);
  return false;
}

// Sends the same three arguments as LibraryGotoHome straight over D-Bus. A null reply type accepts
// any reply signature, and the timeout of -1 means GDBus's default.
bool RawGotoHome(int channel) {
  char path[64];
  g_snprintf(path, sizeof path, VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT, channel);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      SystemBus(), VELMORA_BUS_COORDINATOR_NAME, path, VELMORA_BUS_COORDINATOR_INTERFACE,
      VELMORA_METHOD_GOTO_HOME, g_variant_new("(sii)", kCallerTag, kCallerNumber, kGotoValue),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply != nullptr) return true;
  Report("raw GotoHome", error);
  return false;
}

bool LibraryTouchBus(int channel) {
  g_autoptr(GError) error = nullptr;
  gchar **presets = nullptr;
  guint16 count = 0;
  if (!velmora_query_presets(channel, kCallerTag, kCallerNumber, FALSE, &presets, &count, &error)) {
    Report("velmora_query_presets", error);
    return false;
  }
  // The caller owns both the strings and the array. The strings are freed by count, not up to a
  // null terminator, and the array may be null on success.
  if (presets != nullptr) {
    for (guint16 i = 0; i < count; i++) g_free(presets[i]);
    g_free(presets);
  }
  return true;
}

// ---- Synchronous socket command ----

bool LibraryQueueSync(int channel) {
  g_autoptr(GError) error = nullptr;
  gint r1 = 0, r2 = 0, r3 = 0;
  if (velmora_queue(1, channel, kCallerTag, kCallerNumber, kQueueValue, &r1, &r2, &r3, nullptr,
                    nullptr, &error))
    return true;
  Report("velmora_queue (synchronous)", error);
  return false;
}

// Asks for the channel's socket path first; an empty path means the lookup failed, and no
// connection is tried.
bool RawQueueClient::Connect(int channel) {
  std::string path = RawGetSocketPath(channel);
  return !path.empty() && Connect(path);
}

// The frame is built once here. Queue only patches its tag and sequence in place, so it must not
// run before a Connect has filled frame_.
bool RawQueueClient::Connect(const std::string &path) {
  frame_ = QueueRequestFrame(1, 0, kCallerTag, kCallerNumber, kQueueValue);
  return socket_.Connect(path);
}

// One request and its reply, with at most one outstanding at a time. like_client changes only
// which read and write routines carry the frame; the bytes sent are the same.
bool RawQueueClient::Queue(bool like_client) {
  PutU32(frame_.data() + kTagOffset, tag_);
  PutU32(frame_.data() + kSequenceOffset, sequence_++);
  std::uint32_t tag = 0;
  if (like_client) {
    if (!socket_.WriteLikeClient(frame_.data(), frame_.size()) ||
        !socket_.ReadFrameLikeClient(&tag, &reply_))
      return false;
  } else if (!socket_.WriteAll(frame_.data(), frame_.size()) || !socket_.ReadFrame(&tag, &reply_)) {
    return false;
  }
  // Kept before the tag moves on, because the reply must carry the tag of the request just sent.
  const std::uint32_t expected = tag_;
  // Steps by two and wraps within 31 bits, so the tag keeps its parity: 0x7ffffffe + 2 is
  // 0x80000000, which the mask turns into 0. A failed read or write returns earlier and leaves the
  // tag as it was.
  tag_ = (tag_ + 2) & 0x7fffffffu;
  // The same reading of the answer as the library's: header, then three 32-bit values.
  if (tag != expected || reply_.size() < 16 + 12) return false;
  // volatile keeps the compiler from dropping the three reads, whose sum is otherwise unused, so
  // that decoding stays part of the measured work.
  volatile std::uint32_t values =
      U32(reply_.data() + 16) + U32(reply_.data() + 20) + U32(reply_.data() + 24);
  (void)values;
  // Compared as a signed number, so 0xffffffff reads as -1 and fails; 12 is the size of the three
  // values.
  return static_cast<std::int32_t>(U32(reply_.data() + 12)) >= 12;
}

// ---- Pipelined ----

double LibraryPipeline(int channel, int n, int window) {
  Window w;
  std::int64_t start = NowNs();
  for (int i = 0; i < n; i++) {
    // The slot is taken before the request goes out, so a fast reply cannot release one that was
    // not yet counted. With a window of 8, the ninth request waits for the first reply.
    w.Acquire(window);
    g_autoptr(GError) error = nullptr;
    if (!velmora_queue(0, channel, kCallerTag, kCallerNumber, kQueueValue, nullptr, nullptr,
                       nullptr, OnLibraryReply, &w, &error)) {
      Report("velmora_queue (asynchronous)", error);
      return -1;
    }
  }
  // The time returned covers the span from the first request to the last reply, not just the
  // sending.
  if (!w.WaitAll(n)) return -1;
  return (NowNs() - start) / 1e9;
}

double RawPipeline(const std::string &path, int n, int window) {
  RawSocket socket;
  if (!socket.Connect(path)) return -1;
  std::vector<std::uint8_t> frame = QueueRequestFrame(0, 0, kCallerTag, kCallerNumber, kQueueValue);
  Window w;
  // Replies are read on a thread of their own so that sending can go on while earlier ones are
  // outstanding. It uses socket and w by reference, so it must be joined before either goes out of
  // scope.
  std::thread reader([&] {
    std::vector<std::uint8_t> body;
    for (int i = 0; i < n; i++) {
      std::uint32_t tag = 0;
      // Only the 16-byte header is required here, and the tag is not compared: replies are
      // counted, not matched to requests.
      bool ok = socket.ReadFrame(&tag, &body) && body.size() >= 16;
      w.Release(ok);
      if (!ok) return;
    }
  });
  // Taken after connecting and starting the reader, so neither is in the measured time.
  std::int64_t start = NowNs();
  std::uint32_t sequence = 0x60000000;
  bool sent = true;
  for (int i = 0; i < n && sent; i++) {
    w.Acquire(window);
    // Tags are even and follow the index: requests 0, 1 and 2 carry 0, 2 and 4.
    PutU32(frame.data() + kTagOffset, static_cast<std::uint32_t>(i * 2) & 0x7ffffffeu);
    PutU32(frame.data() + kSequenceOffset, sequence++);
    sent = socket.WriteAll(frame.data(), frame.size());
  }
  // After a failed write the wait is skipped, as the missing replies would only run it into its
  // timeout.
  bool all = sent && w.WaitAll(n);
  double seconds = (NowNs() - start) / 1e9;
  if (!all) socket.Close();  // unblocks the reader
  reader.join();
  return all ? seconds : -1;
}

// ---- Status queries ----

bool LibraryStatus(int channel) {
  PTZStatus *status = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!velmora_get_ptz_status(channel, &status, &error)) {
    Report("velmora_get_ptz_status", error);
    return false;
  }
  // The library allocates the struct and the caller frees it; LibraryLimits does the same with its
  // own.
  g_free(status);
  return true;
}

bool LibraryLimits(int channel) {
  PTZLimits *limits = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!velmora_get_ptz_limits(channel, &limits, &error)) {
    Report("velmora_get_ptz_limits", error);
    return false;
  }
  g_free(limits);
  return true;
}

bool LibraryMoving(int channel) {
  gboolean moving = FALSE;
  g_autoptr(GError) error = nullptr;
  if (!velmora_is_ptz_moving(channel, &moving, &error)) {
    Report("velmora_is_ptz_moving", error);
    return false;
  }
  return true;
}

// Builds the whole entry list once, so that Read is nothing but the cache call. The entries point
// into this object's own members, so a copied or moved BareRead would still write to the old one.
BareRead::BareRead(Kind kind, int channel) {
  struct Field {
    const char *key;
    gint32 size;
    void *destination;
  };
  std::vector<Field> fields;
  char group[32];
  if (kind == kLimits) {
    g_snprintf(group, sizeof group, VELMORA_SC_LIMIT_GROUP_FORMAT, channel);
    // The limits are filled as a run of fourteen gint32 starting at min_pan, so the order of the
    // keys must match the order of the fields in PTZLimits: key 2, the minimum tilt, lands in v +
    // 2.
    gint32 *v = &limits_.min_pan;
    const char *keys[] = {VELMORA_SC_KEY_MIN_PAN,         VELMORA_SC_KEY_MAX_PAN,
                          VELMORA_SC_KEY_MIN_TILT,        VELMORA_SC_KEY_MAX_TILT,
                          VELMORA_SC_KEY_MIN_ZOOM,        VELMORA_SC_KEY_MAX_ZOOM,
                          VELMORA_SC_KEY_MIN_IRIS,        VELMORA_SC_KEY_MAX_IRIS,
                          VELMORA_SC_KEY_MIN_FOCUS,       VELMORA_SC_KEY_MAX_FOCUS,
                          VELMORA_SC_KEY_MIN_BRIGHTNESS,  VELMORA_SC_KEY_MAX_BRIGHTNESS,
                          VELMORA_SC_KEY_MIN_FIELD_ANGLE, VELMORA_SC_KEY_MAX_FIELD_ANGLE};
    for (int i = 0; i < 14; i++) fields.push_back({keys[i], 4, v + i});
  } else {
    g_snprintf(group, sizeof group, VELMORA_SC_POSITION_GROUP_FORMAT, channel);
    if (kind == kStatus) {
      PTZStatus &s = status_;
      // Each size must match its destination; the time value is the one field of 8 bytes.
      fields = {{VELMORA_SC_KEY_PAN_DEG, 4, &s.pan_deg},
                {VELMORA_SC_KEY_PAN_STATUS, 4, &s.pan_status},
                {VELMORA_SC_KEY_TILT_DEG, 4, &s.tilt_deg},
                {VELMORA_SC_KEY_TILT_STATUS, 4, &s.tilt_status},
                {VELMORA_SC_KEY_ZOOM_ORVEX, 4, &s.zoom_orvex},
                {VELMORA_SC_KEY_ZOOM_STATUS, 4, &s.zoom_status},
                {VELMORA_SC_KEY_ZOOM_MAG, 4, &s.zoom_mag},
                {VELMORA_SC_KEY_ZOOM_HFOV, 4, &s.zoom_hfov},
                {VELMORA_SC_KEY_ZOOM_VFOV, 4, &s.zoom_vfov},
                {VELMORA_SC_KEY_IRIS_ORVEX, 4, &s.iris_orvex},
                {VELMORA_SC_KEY_IRIS_STATUS, 4, &s.iris_status},
                {VELMORA_SC_KEY_FOCUS_ORVEX, 4, &s.focus_orvex},
                {VELMORA_SC_KEY_FOCUS_STATUS, 4, &s.focus_status},
                {VELMORA_SC_KEY_BRIGHTNESS_ORVEX, 4, &s.brightness_orvex},
                {VELMORA_SC_KEY_BRIGHTNESS_STATUS, 4, &s.brightness_status},
                {VELMORA_SC_KEY_UPDATE_RATE, 4, &s.update_rate},
                {VELMORA_SC_KEY_TIME_VAL, 8, &s.time_val}};
    } else {
      const char *keys[] = {VELMORA_SC_KEY_PAN_STATUS,   VELMORA_SC_KEY_TILT_STATUS,
                            VELMORA_SC_KEY_ZOOM_STATUS,  VELMORA_SC_KEY_IRIS_STATUS,
                            VELMORA_SC_KEY_FOCUS_STATUS, VELMORA_SC_KEY_BRIGHTNESS_STATUS};
      for (int i = 0; i < 6; i++) fields.push_back({keys[i], 4, &moving_[i]});
    }
  }
  group_ = group;
  entries_.resize(fields.size());
  for (std::size_t i = 0; i < fields.size(); i++)
    entries_[i] = StatusCacheEntry{fields[i].key, fields[i].size, fields[i].destination, 0};
  // list_ holds addresses inside entries_, so entries_ gets its final size first and must not grow
  // afterwards. The null pointer added below ends the list.
  for (auto &e : entries_) list_.push_back(&e);
  list_.push_back(nullptr);
}

// A group that yields fewer entries than were asked for counts as a failure.
bool BareRead::Read() { return sc_get_group(group_.c_str(), list_.data(), 0) == entries(); }

// ---- Events ----

namespace {

// Does nothing but wake the main loop: with it, the blocking iteration in RoundTrip returns at
// least about every 100 ms and the deadline gets checked even when no signal comes.
gboolean Wakeup(gpointer) { return G_SOURCE_CONTINUE; }

void OnLibraryEvent(GVariant *, gpointer user_data) { *static_cast<bool *>(user_data) = true; }

void OnRawSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                 GVariant *, gpointer user_data) {
  *static_cast<bool *>(user_data) = true;
}

}  // namespace

EventProbe::EventProbe(bool library, int channel) : library_(library), channel_(channel) {
  wakeup_ = g_timeout_add(100, Wakeup, nullptr);
  g_autoptr(GError) error = nullptr;
  if (library) {
    id_ = velmora_subscribe_event_ptz_moving(channel, OnLibraryEvent, &fired_, &error);
    if (id_ == 0) Report("velmora_subscribe_event_ptz_moving", error);
  } else {
    char path[64];
    g_snprintf(path, sizeof path, VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT, channel);
    // GDBus delivers the signal in the main context that is the thread's default at this point.
    // RoundTrip iterates the global default one, so the probe must be made on a thread that has
    // not pushed another.
    id_ = g_dbus_connection_signal_subscribe(
        SystemBus(), VELMORA_BUS_COORDINATOR_NAME, VELMORA_BUS_COORDINATOR_INTERFACE,
        VELMORA_SIGNAL_PTZ_ACTION, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnRawSignal, &fired_,
        nullptr);
  }
}

EventProbe::~EventProbe() {
  g_source_remove(wakeup_);
  if (id_ == 0) return;
  if (library_)
    velmora_unsubscribe_event(id_, nullptr);
  else
    g_dbus_connection_signal_unsubscribe(SystemBus(), id_);
  // Runs after unsubscribing and while fired_ still exists, since callbacks already queued write
  // through its address.
  DrainMainContext();
}

bool EventProbe::RoundTrip() {
  // Cleared before the request, since the signal may arrive before the call returns. The handler
  // itself runs later, in the loop below.
  fired_ = false;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      SystemBus(), VELMORA_BUS_COORDINATOR_NAME, VELMORA_BUS_SIM_CONTROL_PATH,
      VELMORA_BUS_SIM_CONTROL_INTERFACE, "EmitPtzAction", g_variant_new("(is)", channel_, "bench"),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    Report("EmitPtzAction", error);
    return false;
  }
  // The signal left the simulator before its reply; give up after a second.
  gint64 deadline = g_get_monotonic_time() + G_USEC_PER_SEC;
  while (!fired_) {
    if (g_get_monotonic_time() > deadline) {
      Report("PtzAction delivery", nullptr);
      return false;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

}  // namespace bench
