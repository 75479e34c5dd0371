// SPDX-License-Identifier: LGPL-2.1-or-later
#include "socket_peer.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>
#include <velmora_common/ptz_serialize.h>

#include <chrono>
#include <thread>

namespace {

// Upper bound for CallbackRecorder::WaitFor. A reply that arrives ends the wait at once, so only a
// missing one costs the full 20 seconds.
constexpr auto kWaitLimit = std::chrono::seconds(20);

std::mutex syslog_mutex;
std::vector<SyslogLine> syslog_lines;

// Formats into a local buffer before taking the lock. vsnprintf cuts a line longer than 1023
// characters and still terminates it, so the recorded text may be shortened but is always a valid
// string.
void RecordSyslog(int priority, const char *format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> lock(syslog_mutex);
  syslog_lines.push_back({priority, text});
}

std::mutex log_mutex;
std::vector<std::string> log_messages;

// Criticals and warnings are kept for CriticalMessages and not printed. Other levels, including
// the fatal g_error used in this file, go on to GLib's default handler and stay visible.
void RecordLog(const gchar *log_domain, GLogLevelFlags level, const gchar *message,
               gpointer user_data) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_messages.push_back(message);
    return;
  }
  g_log_default_handler(log_domain, level, message, user_data);
}

// File-wide rather than per server, because the first sequence number is wanted across all
// CommandServer instances, whose handlers may compete to set it.
std::mutex first_mutex;
std::optional<guint32> first_sequence;

const char kIntrospection[] =
    "<node><interface name='com.tavoro.PTZ.Coordinator.Socket'>"
    "<method name='GetSocket'><arg type='s' name='path' direction='out'/></method>"
    "</interface></node>";

}  // namespace

// Declared here rather than through <syslog.h>, whose fortified form defines syslog inline.
extern "C" void syslog(int priority, const char *format, ...);
extern "C" void __syslog_chk(int priority, int flag, const char *format, ...);

// Interposes on libc's syslog (and its fortified variant) for the whole test binary.
extern "C" void syslog(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  RecordSyslog(priority, format, args);
  va_end(args);
}

// Callers built with fortification reach this symbol instead of syslog, so both must record or
// their lines would bypass SyslogLines. The flag has no bearing on the recorded text.
extern "C" void __syslog_chk(int priority, int /*flag*/, const char *format, ...) {
  va_list args;
  va_start(args, format);
  RecordSyslog(priority, format, args);
  va_end(args);
}

// ---- Byte helpers ----

Bytes ToBytes(GArray *array) {
  // The length counts elements, so this holds only for arrays of one-byte elements. The copy must
  // come before the free, which releases the data as well.
  Bytes bytes(array->data, array->data + array->len);
  g_array_free(array, TRUE);
  return bytes;
}

// The length field is independent of the body size, so a test can build frames that disagree with
// themselves or carry a negative length, such as -12 with a 12-byte body. PayloadReply is the
// consistent case: a 12-byte payload gets length 12.
Bytes ReplyFrame(guint32 sequence, gint32 length, const Bytes &body) {
  GArray *frame = ptz_serialize_create_array();
  ptz_serialize_32bit(frame, 0x5a5a);
  ptz_serialize_32bit(frame, -7);
  ptz_serialize_32bit(frame, static_cast<gint32>(sequence));
  ptz_serialize_32bit(frame, length);
  ptz_serialize_blob(frame, body.data(), static_cast<guint32>(body.size()));
  return ToBytes(frame);
}

Bytes PayloadReply(guint32 sequence, const Bytes &payload) {
  return ReplyFrame(sequence, static_cast<gint32>(payload.size()), payload);
}

Bytes Values(std::initializer_list<gint32> values) {
  GArray *array = ptz_serialize_create_array();
  for (gint32 value : values) ptz_serialize_32bit(array, value);
  return ToBytes(array);
}

Bytes ErrorPayload(guint32 domain, gint32 code, const char *message) {
  GArray *array = ptz_serialize_create_array();
  ptz_serialize_32bit(array, static_cast<gint32>(domain));
  ptz_serialize_32bit(array, code);
  ptz_serialize_string(array, message);
  return ToBytes(array);
}

// ---- Recorders ----

std::vector<SyslogLine> SyslogLines() {
  std::lock_guard<std::mutex> lock(syslog_mutex);
  return syslog_lines;
}

void ClearSyslog() {
  std::lock_guard<std::mutex> lock(syslog_mutex);
  syslog_lines.clear();
}

std::vector<std::string> CriticalMessages() {
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_messages;
}

void ClearLogMessages() {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_messages.clear();
}

void InstallLogRecorder() { g_log_set_default_handler(RecordLog, nullptr); }

// The callback's user data belongs to whoever sent the command and cannot carry a recorder
// pointer, so the static Callback finds its object here.
CallbackRecorder &CallbackRecorder::Get() {
  static CallbackRecorder recorder;
  return recorder;
}

void CallbackRecorder::Callback(gpointer user_data, const guint8 *payload, gint32 length) {
  CallbackRecorder &self = Get();
  // A negative length still announces payload bytes, its magnitude being the size: -12 means 12
  // bytes to copy. Widening to 64 bits before negating keeps the smallest 32-bit value from
  // overflowing. The signed length is stored unchanged.
  gint64 count = length < 0 ? -gint64{length} : length;
  ReplyCall call{user_data, Bytes(payload, payload + count), length};
  std::lock_guard<std::mutex> lock(self.mutex_);
  self.calls_.push_back(std::move(call));
  // Waiters may be looking for different user data, so all of them must recheck.
  self.cond_.notify_all();
}

void CallbackRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

std::optional<ReplyCall> CallbackRecorder::WaitFor(gpointer user_data) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<ReplyCall> found;
  // The predicate runs before the first sleep, so a call that arrived earlier is found at once.
  // The earliest match wins and is not removed: a second wait for the same user data returns the
  // same call until Clear.
  cond_.wait_for(lock, kWaitLimit, [&] {
    for (const ReplyCall &call : calls_) {
      if (call.user_data == user_data) {
        found = call;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Does not wait, so false only means that no such call has arrived yet.
bool CallbackRecorder::Seen(gpointer user_data) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ReplyCall &call : calls_)
    if (call.user_data == user_data) return true;
  return false;
}

size_t CallbackRecorder::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

// ---- Command server ----

CommandServer::CommandServer(int channel, std::string path)
    : channel_(channel), path_(std::move(path)) {
  // Until SetResponder is called, each request is answered with its own sequence number and an
  // empty payload.
  responder_ = [](const Request &request) -> std::optional<Bytes> {
    return PayloadReply(request.sequence, {});
  };
}

CommandServer::~CommandServer() { Stop(); }

void CommandServer::Start() {
  g_autoptr(GError) error = nullptr;
  // The server keeps a raw pointer to this object for Handle, so the object must stay at its
  // address until Stop.
  server_ = ptz_socket_server_new(path_.c_str(), Handle, this, &error);
  if (server_ == nullptr) g_error("cannot serve %s: %s", path_.c_str(), error->message);
}

void CommandServer::Stop() {
  if (server_ != nullptr) ptz_socket_server_free(server_);
  // Clearing the pointer makes a repeated Stop harmless, including the one from the destructor.
  // Recorded requests survive.
  server_ = nullptr;
}

void CommandServer::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<Request> CommandServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

GBytes *CommandServer::Handle(const guint8 *bytes, gsize length, gpointer user_data) {
  auto *self = static_cast<CommandServer *>(user_data);
  Request request;
  request.channel = self->channel_;
  GArray *view = ptz_serialize_view(bytes, static_cast<guint32>(length));
  guint32 offset = 0;
  // A request shorter than the four 4-byte header fields keeps the defaults and stays not well
  // formed, but is still recorded and passed to the responder.
  if (length >= 16) {
    request.leading = ptz_deserialize_32bit(view, &offset);
    request.command = ptz_deserialize_32bit(view, &offset);
    request.sequence = static_cast<guint32>(ptz_deserialize_32bit(view, &offset));
    request.length = ptz_deserialize_32bit(view, &offset);
    request.payload.assign(bytes + offset, bytes + length);
    // The sign is checked before the cast, since -1 would otherwise turn into 4294967295. A
    // 20-byte request leaves 4 payload bytes and is well formed only if its length field says 4.
    request.well_formed = request.length >= 0 && request.payload.size() == guint32(request.length);
  }
  ptz_serialize_view_free(view);
  {
    std::lock_guard<std::mutex> lock(first_mutex);
    if (!first_sequence && request.well_formed) first_sequence = request.sequence;
  }

  Responder responder;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Recorded before the answer is produced, so a client that has its reply can rely on finding
    // the request in Requests.
    self->requests_.push_back(request);
    responder = self->responder_;
  }
  // Runs on a copy, outside the lock, so a slow responder does not block Requests or SetResponder,
  // and may call them itself.
  std::optional<Bytes> reply = responder(request);
  if (!reply) return nullptr;
  return g_bytes_new(reply->data(), reply->size());
}

std::optional<guint32> FirstSequenceSeen() {
  std::lock_guard<std::mutex> lock(first_mutex);
  return first_sequence;
}

// ---- Coordinator peer ----

CoordinatorPeer &CoordinatorPeer::Get() {
  static CoordinatorPeer peer;
  return peer;
}

void CoordinatorPeer::Start(const std::string &address, int channels) {
  // Set before the thread exists, because ThreadMain reads both fields without the lock.
  address_ = address;
  channels_ = channels;
  thread_ = g_thread_new("coordinator-peer", ThreadMain, this);
  std::unique_lock<std::mutex> lock(mutex_);
  started_cond_.wait(lock, [this] { return started_; });
}

void CoordinatorPeer::Stop() {
  if (thread_ == nullptr) return;
  g_main_loop_quit(loop_);
  // The join ensures that the objects are unregistered and the connection closed before Stop
  // returns.
  g_thread_join(thread_);
  thread_ = nullptr;
}

gpointer CoordinatorPeer::ThreadMain(gpointer data) {
  auto *self = static_cast<CoordinatorPeer *>(data);
  self->context_ = g_main_context_new();
  // Must precede the registrations: GDBus delivers method calls in the context that was the thread
  // default when the object was registered, and the loop below runs this one.
  g_main_context_push_thread_default(self->context_);
  self->loop_ = g_main_loop_new(self->context_, FALSE);

  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
      self->address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) g_error("peer cannot connect: %s", error->message);

  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == nullptr) g_error("bad introspection: %s", error->message);
  static const GDBusInterfaceVTable vtable = {HandleMethodCall, nullptr, nullptr, {nullptr}};
  for (int channel = 1; channel <= self->channels_; channel++) {
    // Allocated separately so that the pointer given to GDBus stays valid when the vector grows.
    auto registration = std::make_unique<Registration>(Registration{self, channel, 0});
    g_autofree gchar *path = g_strdup_printf("/com/tavoro/PTZ/Coordinator/Socket/%d", channel);
    registration->id = g_dbus_connection_register_object(
        connection, path, node->interfaces[0], &vtable, registration.get(), nullptr, &error);
    if (registration->id == 0) g_error("cannot export %s: %s", path, error->message);
    self->registrations_.push_back(std::move(registration));
  }

  // The name is requested only after all objects are exported, so a client that sees it owned
  // finds every channel's object.
  g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "com.tavoro.PTZ.Coordinator.Socket", 4u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owned == nullptr) g_error("cannot own the socket name: %s", error->message);

  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->started_ = true;
  }
  self->started_cond_.notify_all();
  g_main_loop_run(self->loop_);

  for (auto &registration : self->registrations_)
    g_dbus_connection_unregister_object(connection, registration->id);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_main_loop_unref(self->loop_);
  g_main_context_pop_thread_default(self->context_);
  g_main_context_unref(self->context_);
  return nullptr;
}

void CoordinatorPeer::HandleMethodCall(GDBusConnection *, const gchar *, const gchar *,
                                       const gchar *, const gchar *, GVariant *,
                                       GDBusMethodInvocation *invocation, gpointer user_data) {
  auto *registration = static_cast<Registration *>(user_data);
  // The channel comes from the registration, so the object path need not be parsed.
  registration->peer->Answer(registration->channel, invocation);
}

void CoordinatorPeer::Answer(int channel, GDBusMethodInvocation *invocation) {
  GetSocketMode mode;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the delay and before the mode is applied, so calls answered with an error
    // count too.
    calls_[channel]++;
    mode = modes_.count(channel) ? modes_[channel] : GetSocketMode::kNormal;
    path = paths_[channel];
  }
  // Sleeps without the lock, leaving the setters and Calls usable meanwhile. Calls are answered
  // one after another on the peer's thread, so with a delay of 100 ms the second of two
  // simultaneous calls waits about 200 ms.
  if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));

  if (mode == GetSocketMode::kError) {
    // This call consumes the invocation, so the early return needs no unref, unlike the hand-built
    // reply below.
    g_dbus_method_invocation_return_dbus_error(invocation, "com.tavoro.PTZ.Error.Failed",
                                               "no socket for this channel");
    return;
  }
  // Built by hand, so that the reply can lack its body or its descriptor list.
  GDBusConnection *connection = g_dbus_method_invocation_get_connection(invocation);
  g_autoptr(GDBusMessage) reply =
      g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
  if (mode == GetSocketMode::kDeadPath) path = "/nonexistent/velmora-socket-layer-test";
  // An integer body contradicts the declared string result. It can be sent because a raw message
  // is not checked against the introspection data.
  if (mode == GetSocketMode::kNotAString)
    g_dbus_message_set_body(reply, g_variant_new("(i)", 42));
  else if (mode != GetSocketMode::kNoBody)
    g_dbus_message_set_body(reply, g_variant_new("(s)", path.c_str()));
  if (mode != GetSocketMode::kNoFdList) {
    g_autoptr(GUnixFDList) fds = g_unix_fd_list_new();
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    g_unix_fd_list_append(fds, fd, nullptr);
    // The list holds its own duplicate, so closing this descriptor keeps OpenDescriptorCount from
    // drifting.
    close(fd);
    g_dbus_message_set_unix_fd_list(reply, fds);
  }
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(invocation);
}

void CoordinatorPeer::SetSocketPath(int channel, const std::string &path) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_[channel] = path;
}

void CoordinatorPeer::SetMode(int channel, GetSocketMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  modes_[channel] = mode;
}

int CoordinatorPeer::Calls(int channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looks up before indexing, so asking about an unused channel adds no entry.
  return calls_.count(channel) ? calls_[channel] : 0;
}

// Socket paths are kept, so channels need not be configured again between tests.
void CoordinatorPeer::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  modes_.clear();
  calls_.clear();
  delay_ms_ = 0;
}

int OpenDescriptorCount() {
  int count = 0;
  GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
  // Returns -1 when the directory cannot be read, which no real count can equal.
  if (dir == nullptr) return -1;
  while (g_dir_read_name(dir) != nullptr) count++;
  g_dir_close(dir);
  // With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3.
  return count - 1;  // the directory's own descriptor
}
