// SPDX-License-Identifier: LGPL-2.1-or-later
#include "robustness_util.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kCoordinatorName = "com.tavoro.PTZ.Coordinator";
constexpr const char *kSocketName = "com.tavoro.PTZ.Coordinator.Socket";
// A request that announces a longer body than this ends its connection in Serve, before a buffer
// of that size is allocated.
constexpr guint32 kMaxFrame = 1u << 20;  // PTZ_SOCKET_MAX_FRAME

const char kSocketXml[] =
    "<node><interface name='com.tavoro.PTZ.Coordinator.Socket'>"
    "<method name='GetSocket'><arg direction='out' type='s' name='path'/></method>"
    "</interface></node>";

// The connection is made on the first call and kept in the static for the rest of the process, so
// callers borrow it and must not unref it. A failed first attempt is kept as null in the same way.
GDBusConnection *SystemBus() {
  static GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  return bus;
}

// Little-endian, whatever the host: bytes 01 02 00 00 give 0x0201, or 513. Each byte is widened to
// 32 unsigned bits before its shift, since a plain guint8 would be promoted to int and a high byte
// of 0x80 or more would run into the sign bit.
guint32 ReadU32(const guint8 *p) {
  return guint32{p[0]} | (guint32{p[1]} << 8) | (guint32{p[2]} << 16) | (guint32{p[3]} << 24);
}

void PutU32(Bytes *out, guint32 value) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<guint8>(value >> (8 * i)));
}

// A stream read may return fewer bytes than asked for, so this loops until the buffer is full. End
// of stream counts as failure even when some bytes have arrived, which is how Serve learns that
// the client has gone.
bool ReadAll(int fd, guint8 *buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const guint8 *buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the whole test process when a client hangs up early.
    ssize_t n = send(fd, buffer + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A frame is the body length, the tag and then the body. The length leaves out the 8 header bytes:
// a 28-byte body is announced as 28 and sent as 36 bytes.
bool WriteFrame(int fd, guint32 tag, const Bytes &body) {
  Bytes frame;
  PutU32(&frame, static_cast<guint32>(body.size()));
  PutU32(&frame, tag);
  frame.insert(frame.end(), body.begin(), body.end());
  return WriteAll(fd, frame.data(), frame.size());
}

}  // namespace

// ---- Process figures ----

int OpenDescriptorCount() {
  int count = 0;
  GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
  if (dir == nullptr) return -1;
  while (g_dir_read_name(dir) != nullptr) count++;
  g_dir_close(dir);
  return count - 1;  // the descriptor of the listing itself
}

std::string DescriptorList() {
  std::string list;
  GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
  if (dir == nullptr) return list;
  while (const gchar *name = g_dir_read_name(dir)) {
    // Unlike OpenDescriptorCount, the list also holds the descriptor of the listing itself. A link
    // that cannot be read is shown as "?".
    g_autofree gchar *link = g_build_filename("/proc/self/fd", name, nullptr);
    g_autofree gchar *target = g_file_read_link(link, nullptr);
    list += std::string(name) + " -> " + (target != nullptr ? target : "?") + "\n";
  }
  g_dir_close(dir);
  return list;
}

long ResidentKiB() {
  FILE *statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  long size = 0, resident = 0;
  int fields = fscanf(statm, "%ld %ld", &size, &resident);
  fclose(statm);
  if (fields != 2) return -1;
  // statm counts in pages. With 4096-byte pages the factor is 4, so 300 resident pages give 1200
  // KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The condition runs on the calling thread, at once and then about every 2 ms, so one that already
// holds succeeds even with a timeout of 0. It must do its own locking if it reads what other
// threads write. The timeout is widened to 64 bits before the conversion to microseconds, which
// would overflow an int from about 2.1 million ms.
bool WaitUntil(const std::function<bool()> &condition, int timeout_ms) {
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (!condition()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_usleep(2000);
  }
  return true;
}

// ---- Simulator control ----

GVariant *SimControl(const char *method, GVariant *parameters) {
  g_autoptr(GError) error = nullptr;
  // A floating parameters variant is consumed by the call, so callers can pass g_variant_new()
  // directly. The reply belongs to the caller; on failure it is null and the test has already been
  // marked as failed.
  GVariant *reply = g_dbus_connection_call_sync(
      SystemBus(), kCoordinatorName, "/org/velmora/Simulator", "org.velmora.Simulator.Control",
      method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  EXPECT_NE(reply, nullptr) << method << ": " << (error != nullptr ? error->message : "");
  return reply;
}

void SimSetDelay(const char *method, guint milliseconds) {
  g_autoptr(GVariant) reply = SimControl("SetDelay", g_variant_new("(su)", method, milliseconds));
}

void SimSetSocketFault(const char *kind, guint count, guint milliseconds) {
  g_autoptr(GVariant) reply =
      SimControl("SetSocketFault", g_variant_new("(suiisu)", kind, count, 0, 0, "", milliseconds));
}

int SimCallCount(const char *method) {
  g_autoptr(GVariant) reply = SimControl("GetCalls", nullptr);
  if (reply == nullptr) return -1;
  g_autoptr(GVariant) calls = g_variant_get_child_value(reply, 0);
  int count = 0;
  GVariantIter iter;
  g_variant_iter_init(&iter, calls);
  const gchar *path = nullptr, *name = nullptr;
  GVariant *args = nullptr;
  // "&s" lends strings that live in the calls variant, while "v" hands out a new reference on each
  // pass, which has to be dropped inside the loop.
  while (g_variant_iter_next(&iter, "(&s&sv)", &path, &name, &args)) {
    if (g_strcmp0(name, method) == 0) count++;
    g_variant_unref(args);
  }
  return count;
}

// ---- Reply frames ----

Bytes U32s(std::initializer_list<guint32> values) {
  Bytes out;
  for (guint32 v : values) PutU32(&out, v);
  return out;
}

// The header is four words (16 bytes) with the payload behind it. The length is written as given
// and not taken from the payload, so that Answer can build replies whose length is a lie.
Bytes ReplyBody(guint32 command, guint32 sequence, gint32 length, const Bytes &payload) {
  Bytes out = U32s({0, command, sequence, static_cast<guint32>(length)});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// ---- GetSocketPeer ----

GetSocketPeer::GetSocketPeer(const std::string &bus_address, int channels)
    : paths_(static_cast<size_t>(channels)) {
  thread_ = std::thread([this, bus_address, channels] { Run(bus_address, channels); });
  std::unique_lock<std::mutex> lock(mutex_);
  // Run sets ready_ even when its connection failed, so the constructor does not hang. By then the
  // objects are registered and the name has been requested.
  ready_cond_.wait(lock, [this] { return ready_; });
}

GetSocketPeer::~GetSocketPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Run clears loop_ under the same mutex before it drops its reference, so the quit cannot
    // reach a loop that has been freed.
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }
  thread_.join();
}

void GetSocketPeer::SetPath(int channel, const std::string &path) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_[static_cast<size_t>(channel - 1)] = path;
}

void GetSocketPeer::HandleCall(GDBusConnection *, const gchar *, const gchar *object_path,
                               const gchar *, const gchar *, GVariant *,
                               GDBusMethodInvocation *invocation, gpointer user_data) {
  auto *self = static_cast<GetSocketPeer *>(user_data);
  // Counted before the answer is chosen, so calls answered by an error count too: three refused
  // commands followed by a good one make four.
  self->calls_++;
  if (self->answer_error_) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.velmora.Test.Error.NoSocket",
                                               "No socket today");
    return;
  }
  const char *slash = strrchr(object_path, '/');
  // The channel is the last element of the object path: ".../Socket/2" gives 2. A number outside 1
  // to paths_.size() is answered with an empty path.
  const int channel = slash != nullptr ? atoi(slash + 1) : 0;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (channel >= 1 && channel <= static_cast<int>(self->paths_.size()))
      path = self->paths_[static_cast<size_t>(channel - 1)];
  }
  g_autoptr(GUnixFDList) fds = g_unix_fd_list_new();
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The list keeps a duplicate of the descriptor, so the one opened here still has to be closed.
  g_unix_fd_list_append(fds, fd, nullptr);
  close(fd);
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation,
                                                          g_variant_new("(s)", path.c_str()), fds);
}

void GetSocketPeer::Run(const std::string &bus_address, int channels) {
  GMainContext *context = g_main_context_new();
  // GDBus delivers method calls to the context that is the thread default when an object is
  // registered. This must therefore come before the registrations, or HandleCall would not run in
  // the loop below.
  g_main_context_push_thread_default(context);
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  g_autoptr(GError) error = nullptr;
  // A connection of its own, not the shared one from g_bus_get_sync, makes the peer a separate
  // client on the bus. The message bus flag has it introduce itself to the bus, which is needed
  // before the name can be requested.
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kSocketXml, nullptr);
  const GDBusInterfaceVTable vtable = {HandleCall, nullptr, nullptr, {}};
  std::vector<guint> ids;
  if (connection != nullptr) {
    // The objects are registered before the name is requested, so a caller that finds the name
    // owned also finds the objects.
    for (int channel = 1; channel <= channels; channel++) {
      g_autofree gchar *path = g_strdup_printf("/com/tavoro/PTZ/Coordinator/Socket/%d", channel);
      ids.push_back(g_dbus_connection_register_object(connection, path, node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr));
    }
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kSocketName, 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    EXPECT_NE(owned, nullptr);
  } else {
    ADD_FAILURE() << "peer connection: " << error->message;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = context;
    loop_ = loop;
    ready_ = true;
  }
  ready_cond_.notify_all();
  if (connection != nullptr) g_main_loop_run(loop);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ = nullptr;
  }
  for (guint id : ids) g_dbus_connection_unregister_object(connection, id);
  if (connection != nullptr) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  // Let the unregistration and close notifications run before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// ---- RawSocketServer ----

RawSocketServer::RawSocketServer(const std::string &path) : path_(path) {
  // bind fails if the path already exists, even when no one listens on it any more.
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  g_strlcpy(address.sun_path, path_.c_str(), sizeof address.sun_path);
  EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listen_fd_, 16), 0);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

RawSocketServer::~RawSocketServer() {
  // Set before the shutdown, so that the accept loop sees it once it wakes.
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);  // wakes the readers
    // The threads are moved out and joined without the mutex, because Answer takes it: joining
    // under the lock could wait for ever. The accept thread has already ended, so no connection
    // can be added meanwhile.
    threads.swap(threads_);
  }
  for (auto &t : threads) t.join();
  // Closed only after the joins, so that a descriptor number cannot be reused while a reader still
  // works on it.
  for (int fd : fds_) close(fd);
  close(listen_fd_);
  unlink(path_.c_str());
}

void RawSocketServer::SetMode(PeerMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

std::vector<PeerRequest> RawSocketServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RawSocketServer::AcceptLoop() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    connections_++;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Each connection has its own thread, which answers one request before it reads the next. Replies
// thus keep the order of the requests, and a delayed one holds up those behind it.
void RawSocketServer::Serve(int fd) {
  for (;;) {
    guint8 header[8];
    if (!ReadAll(fd, header, sizeof header)) break;
    const guint32 length = ReadU32(header), tag = ReadU32(header + 4);
    if (length > kMaxFrame) break;
    Bytes body(length);
    if (length > 0 && !ReadAll(fd, body.data(), length)) break;
    if (!Answer(fd, tag, body)) break;
  }
  shutdown(fd, SHUT_RDWR);  // the descriptor itself is closed by the destructor
  closed_++;
}

// Returns whether the connection is to be kept; on false, Serve shuts it down.
bool RawSocketServer::Answer(int fd, guint32 tag, const Bytes &request) {
  PeerRequest seen;
  // Command and sequence are the second and third words of the body, so both need 12 bytes. A
  // shorter request is still recorded, with the defaults of PeerRequest.
  if (request.size() >= 12) {
    seen.command = ReadU32(request.data() + 4);
    seen.sequence = ReadU32(request.data() + 8);
  }
  PeerMode mode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is recorded and the mode copied under one lock. A test that has seen Requests()
    // grow can therefore change the mode without altering the answer to that request.
    requests_.push_back(seen);
    mode = mode_;
  }
  // Built before any delay, so a kLate reply carries the marker from when its request was handled,
  // even if the test sets another during the sleep.
  const Bytes normal = ReplyBody(seen.command, seen.sequence, 12, U32s({marker_, 2, 3}));
  switch (mode) {
    case PeerMode::kNormal:
      return WriteFrame(fd, tag, normal);
    case PeerMode::kGarbageBody:
      return WriteFrame(fd, tag, Bytes(40, 0xA5));
    case PeerMode::kShortBody:
      return WriteFrame(fd, tag, Bytes{1, 2, 3, 4, 5});
    case PeerMode::kLengthPastEnd:
      // The frame is well formed with a 20-byte body, but its header promises 100 payload bytes
      // where 4 follow. The stream stays in step; only the body is wrong.
      return WriteFrame(fd, tag, ReplyBody(seen.command, seen.sequence, 100, U32s({1})));
    case PeerMode::kUnknownSequence:
      return WriteFrame(fd, tag,
                        ReplyBody(seen.command, seen.sequence + 1000, 12, U32s({9, 9, 9})));
    case PeerMode::kHugeBody: {
      // huge_size_ is the size of the whole body, header included: 1 MiB leaves a payload of
      // 1048560 bytes. The minimum of 16 keeps the subtraction from wrapping round.
      const guint32 size = std::max<guint32>(huge_size_, 16);
      return WriteFrame(fd, tag,
                        ReplyBody(seen.command, seen.sequence, static_cast<gint32>(size - 16),
                                  Bytes(size - 16, 0x11)));
    }
    case PeerMode::kGarbageStream: {
      // Read as a frame header, the first word announces a body of 4294967295 bytes, far over
      // kMaxFrame.
      const Bytes junk = U32s({0xFFFFFFFFu, tag, 0xDEADBEEF, 0x01020304});
      WriteAll(fd, junk.data(), junk.size());
      return true;  // the client is the one to give up on this stream
    }
    case PeerMode::kCloseMidFrame: {
      // The header announces 100 bytes but only 10 follow before the connection is shut down, so
      // the client is left 90 short.
      Bytes partial = U32s({100, tag});
      partial.resize(partial.size() + 10, 0x22);
      WriteAll(fd, partial.data(), partial.size());
      return false;
    }
    case PeerMode::kSilent:
      // The request goes unanswered but the connection stays open, so later requests on it are
      // still read and answered in the mode then set.
      return true;
    case PeerMode::kSilentThenClose:
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return false;
    case PeerMode::kLate:
      std::this_thread::sleep_for(std::chrono::milliseconds(late_ms_));
      return WriteFrame(fd, tag, normal);
  }
  return false;
}
