// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim_test_util.h"

// Lets the simulator tests act as a client of the simulator: over D-Bus through Call, on which the
// Coordinator, control and property helpers are built, and over a command socket through Send,
// which frames a request and takes the reply apart. The D-Bus helpers share the one connection
// that Bus opens. Failures are recorded as test failures or returned as marker values, so that a
// test goes on to its own checks. Floating variants handed in as parameters are used up by the
// call; replies belong to the caller. BusClient instead runs a client in a process of its own.
std::string ChannelPath(int channel) {
  g_autofree gchar *path = g_strdup_printf(VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT, channel);
  return path;
}
std::string SocketPath(int channel) {
  g_autofree gchar *path = g_strdup_printf(VELMORA_BUS_SOCKET_PATH_FORMAT, channel);
  return path;
}

// Opened on first use and kept for the whole run; the error is dropped, so a failed connection
// shows as NULL.
GDBusConnection *Bus() {
  static GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  return bus;
}

// Remote D-Bus error name of error, or "" for none.
std::string ErrorName(const GError *error) {
  if (error == nullptr) return "";
  g_autofree gchar *name = g_dbus_error_get_remote_error(error);
  // An error raised in this process, such as a timeout, has no remote name; the prefix keeps it
  // from matching a D-Bus error name.
  return name != nullptr ? name : "(local) " + std::string(error->message);
}

// One synchronous call; returns the reply (NULL on error, with *error_name set).
GVariant *Call(const char *destination, const std::string &path, const char *interface,
               const char *method, GVariant *parameters, const char *reply_type,
               std::string *error_name, int timeout_ms) {
  g_autoptr(GError) error = nullptr;
  GVariant *reply =
      g_dbus_connection_call_sync(Bus(), destination, path.c_str(), interface, method, parameters,
                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  // Also cleared on success, so a string used for several calls keeps no older error.
  if (error_name != nullptr) *error_name = ErrorName(error);
  return reply;
}

// A call on channel's Coordinator object that must succeed.
GVariant *Coord(int channel, const char *method, GVariant *parameters, const char *reply_type) {
  std::string error;
  GVariant *reply = Call(kCoordinator, ChannelPath(channel), kCoordinator, method, parameters,
                         reply_type, &error);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_NE(reply, nullptr) << method << ": " << error;
  return reply;
}

// Error name of a call that must fail on channel's Coordinator object.
std::string CoordError(int channel, const char *method, GVariant *parameters) {
  std::string error;
  g_autoptr(GVariant) reply =
      Call(kCoordinator, ChannelPath(channel), kCoordinator, method, parameters, nullptr, &error);
  // Empty if the call succeeded, which the caller's comparison then shows.
  return error;
}

gint32 IntProperty(int channel, const char *name) {
  g_autoptr(GVariant) reply =
      Call(kCoordinator, ChannelPath(channel), "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", kCoordinator, name), "(v)");
  EXPECT_NE(reply, nullptr) << name;
  if (reply == nullptr) return -1;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A property of another type reads as -1, like a failed call.
  return g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(value) : -1;
}

void Control(const char *method, GVariant *parameters) {
  std::string error;
  g_autoptr(GVariant) reply =
      Call(kCoordinator, kControlPath, kControl, method, parameters, nullptr, &error);
  EXPECT_NE(reply, nullptr) << method << ": " << error;
}

Position GetPosition(int channel) {
  Position p;
  g_autoptr(GVariant) reply = Call(kCoordinator, kControlPath, kControl, "GetPosition",
                                   g_variant_new("(i)", channel), "(dddb)");
  if (reply == nullptr) {
    ADD_FAILURE() << "GetPosition failed";
    return p;
  }
  // g_variant_get stores a gboolean, which is wider than bool, so it cannot write to p.moving
  // directly.
  gboolean moving = FALSE;
  g_variant_get(reply, "(dddb)", &p.pan, &p.tilt, &p.zoom, &moving);
  p.moving = moving;
  return p;
}

// A failed GetPosition leaves moving false and so ends the wait at once instead of polling on.
Position WaitStill(int channel) {
  Position p;
  EXPECT_TRUE(WaitFor([&] {
    p = GetPosition(channel);
    return !p.moving;
  }));
  return p;
}

GVariant *Move(double pan, int pan_mode, double tilt, int tilt_mode, int zoom, int zoom_mode,
               int speed) {
  return g_variant_new("(sididiiii)", "tag", 7, pan, pan_mode, tilt, tilt_mode, zoom, zoom_mode,
                       speed);
}

std::vector<std::string> QueryPresets(int channel, bool only_set) {
  std::vector<std::string> names;
  g_autoptr(GVariant) reply =
      Coord(channel, "QueryPresets", g_variant_new("(sib)", "tag", 1, only_set), "(as)");
  if (reply == nullptr) return names;
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar *name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) names.push_back(name);
  return names;
}

gint32 CreatePreset(int channel, const char *name) {
  g_autoptr(GVariant) reply =
      Coord(channel, "CreatePreset", g_variant_new("(sis)", "tag", 1, name), "(i)");
  // Marks a failed call; 0 and -1 are no use for that, since scripted results can return them.
  gint32 number = -100;
  if (reply != nullptr) g_variant_get(reply, "(i)", &number);
  return number;
}

Calls::~Calls() {
  for (GVariant *v : args) g_variant_unref(v);
}

void GetCalls(Calls *calls) {
  g_autoptr(GVariant) reply =
      Call(kCoordinator, kControlPath, kControl, "GetCalls", nullptr, "(a(ssv))");
  ASSERT_NE(reply, nullptr);
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply, "(a(ssv))", &iter);
  const gchar *path = nullptr, *method = nullptr;
  GVariant *args = nullptr;
  // The strings are borrowed from reply and copied; each args is a new reference, which the Calls
  // destructor drops.
  while (g_variant_iter_next(iter, "(&s&sv)", &path, &method, &args)) {
    calls->paths.push_back(path);
    calls->methods.push_back(method);
    calls->args.push_back(args);
  }
}

// Reply of GetSocket as a message, to look at its descriptor list.
GDBusMessage *GetSocketMessage(int channel) {
  // Sent as a message because the plain call helper returns the body alone, without the
  // descriptors.
  g_autoptr(GDBusMessage) request =
      g_dbus_message_new_method_call(kSocket, SocketPath(channel).c_str(), kSocket, "GetSocket");
  return g_dbus_connection_send_message_with_reply_sync(
      Bus(), request, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
}

std::string GetSocketPath(int channel) {
  g_autoptr(GVariant) reply =
      Call(kSocket, SocketPath(channel), kSocket, "GetSocket", nullptr, "(s)");
  if (reply == nullptr) return "";
  const gchar *path = nullptr;
  g_variant_get(reply, "(&s)", &path);
  return path;
}

// A request frame around payload.
GArray *RequestFrame(guint32 command, guint32 sequence, GArray *payload) {
  // Four 32-bit words of header (0, command, sequence, payload length) and then the payload, which
  // stays the caller's.
  GArray *frame = ptz_serialize_create_array();
  ptz_serialize_32bit(frame, 0);
  ptz_serialize_32bit(frame, static_cast<gint32>(command));
  ptz_serialize_32bit(frame, static_cast<gint32>(sequence));
  ptz_serialize_32bit(frame, static_cast<gint32>(payload->len));
  ptz_serialize_blob(frame, payload->data, payload->len);
  return frame;
}

std::vector<gint32> Reply::Ints() const {
  std::vector<gint32> v;
  GArray *view = ptz_serialize_view(payload.data(), static_cast<guint32>(payload.size()));
  // Bytes left over after the last whole integer are ignored: 10 bytes give two integers.
  guint32 offset = 0;
  while (offset + 4 <= payload.size()) v.push_back(ptz_deserialize_32bit(view, &offset));
  ptz_serialize_view_free(view);
  return v;
}

Reply Send(PtzSocketClient *client, guint32 command, guint32 sequence, GArray *payload) {
  GArray *frame = RequestFrame(command, sequence, payload);
  guint8 buffer[4096];
  // Buffer size going in, number of received bytes coming out.
  guint32 length = sizeof buffer;
  Reply r;
  r.result = ptz_socket_client_command_sync_send(client, reinterpret_cast<guint8 *>(frame->data),
                                                 frame->len, buffer, &length);
  g_array_free(frame, TRUE);
  if (r.result != PTZ_SOCKET_OK || length < 16) return r;
  GArray *view = ptz_serialize_view(buffer, length);
  guint32 offset = 0;
  ptz_deserialize_32bit(view, &offset);
  r.command = static_cast<guint32>(ptz_deserialize_32bit(view, &offset));
  r.sequence = static_cast<guint32>(ptz_deserialize_32bit(view, &offset));
  r.length = ptz_deserialize_32bit(view, &offset);
  // A negative length marks an error reply and its magnitude is the payload size: -40 means 40
  // bytes of error.
  guint32 n = static_cast<guint32>(r.length < 0 ? -r.length : r.length);
  EXPECT_EQ(offset + n, length) << "reply frame length";
  // The check above does not stop the function, so the copy is held to what arrived: with 20 bytes
  // received and 100 claimed, 4 are taken.
  r.payload.assign(buffer + offset, buffer + std::min(length, offset + n));
  ptz_serialize_view_free(view);
  if (r.length < 0) {
    GArray *err = ptz_serialize_view(r.payload.data(), static_cast<guint32>(r.payload.size()));
    guint32 o = 0;
    r.domain = ptz_deserialize_32bit(err, &o);
    r.code = ptz_deserialize_32bit(err, &o);
    g_autofree gchar *message = ptz_deserialize_string(err, &o);
    r.message = message != nullptr ? message : "";
    ptz_serialize_view_free(err);
  }
  return r;
}

// Payload: a string, then integers.
GArray *Payload(const char *tag, std::vector<gint32> ints) {
  GArray *payload = ptz_serialize_create_array();
  ptz_serialize_string(payload, tag);
  for (gint32 v : ints) ptz_serialize_32bit(payload, v);
  return payload;
}

BusClient::BusClient(const std::vector<std::string> &args, const std::vector<std::string> &prefix) {
  std::vector<std::string> all = prefix;
  all.push_back(VELMORA_SIM_BUS_CLIENT_PATH);
  all.insert(all.end(), args.begin(), args.end());
  // argv points into the strings of all, which must not change until the process is started.
  std::vector<const gchar *> argv;
  for (const std::string &a : all) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  process_ = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (process_ == nullptr) {
    ADD_FAILURE() << "cannot run sim_bus_client: " << error->message;
    return;
  }
  g_autoptr(GDataInputStream) out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
  // Blocks until the client has printed a line or closed its output, so a test continues only once
  // the client has reported.
  g_autofree gchar *line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
  first_line_ = line != nullptr ? line : "";
}

BusClient::~BusClient() {
  if (process_ == nullptr) return;
  // Dropping the GSubprocess would not end the process, so it is killed first.
  Kill();
  g_object_unref(process_);
}

bool BusClient::Exited() {
  if (process_ == nullptr) return false;
  g_subprocess_wait(process_, nullptr, nullptr);
  // The exit status may be asked for only after a normal exit, hence the order.
  return g_subprocess_get_if_exited(process_) && g_subprocess_get_exit_status(process_) == 0;
}

void BusClient::Kill() {
  if (process_ == nullptr) return;
  g_subprocess_force_exit(process_);
  g_subprocess_wait(process_, nullptr, nullptr);
}
