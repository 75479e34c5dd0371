// The Coordinator simulator, driven over a private system bus with raw GDBus calls and over
// its command sockets with a raw PtzSocketClient.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "private_bus.h"
#include "simulator_process.h"
#include "status_cache.h"
#include "velmora_common/ptz_serialize.h"
#include "velmora_common/ptz_socket_client.h"

namespace {

// Tests the simulator from outside, as its clients see it: replies and errors, motion and its
// signals, presets, user groups, injected faults, command sockets, the status cache, and start and
// stop. Before each fixture test SimulatorTest writes a configuration and starts a fresh simulator
// with a fast head; SocketTest adds a client connected to channel 1. Bus calls share one
// connection, and socket requests go through Send. Motion goes on after its call has been
// answered, so tests poll before they look at the result. Signals and asynchronous replies arrive
// only while the main context is pumped.
const bool kBus = RegisterPrivateBus();

// Each of these three bus names is also the interface name of the objects served under it; the
// control interface has no bus name of its own and is reached through kCoordinator.
constexpr const char *kCoordinator = "com.tavoro.PTZ.Coordinator";
constexpr const char *kUserGroups = "com.tavoro.PTZ.Coordinator.UserGroups";
constexpr const char *kSocket = "com.tavoro.PTZ.Coordinator.Socket";
constexpr const char *kControl = "org.velmora.Simulator.Control";
constexpr const char *kControlPath = "/org/velmora/Simulator";
constexpr const char *kUserGroupsPath = "/com/tavoro/PTZ/Coordinator/UserGroups";
// Put in front of the simulator's own error names, which tells them from those the bus layer
// raises, such as org.freedesktop.DBus.Error.InvalidArgs.
constexpr const char *kErr = "org.velmora.Simulator.Error.";
// Domain in the error replies the simulator makes itself on a command socket; a fault set with
// SetSocketFault carries the domain it was given.
constexpr gint32 kSocketErrorDomain = 0x53494D31;

std::string ChannelPath(int channel) {
  return "/com/tavoro/PTZ/Coordinator/" + std::to_string(channel);
}
std::string SocketPath(int channel) {
  return "/com/tavoro/PTZ/Coordinator/Socket/" + std::to_string(channel);
}

// The static keeps one connection for the whole test program. Signal subscriptions and calls share
// it, so a subscription made before a call is in place when that call's signals come. NULL if the
// bus cannot be reached.
GDBusConnection *Bus() {
  static GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  return bus;
}

// Remote D-Bus error name of error, or "" for none.
std::string ErrorName(const GError *error) {
  if (error == nullptr) return "";
  g_autofree gchar *name = g_dbus_error_get_remote_error(error);
  // Errors that came over the bus have a remote name. Others, such as a timeout or a reply of the
  // wrong type, arise in this process; the prefix keeps them apart, so a test that expects a given
  // name fails on them.
  return name != nullptr ? name : "(local) " + std::string(error->message);
}

// One synchronous call; returns the reply (NULL on error, with *error_name set).
GVariant *Call(const char *destination, const std::string &path, const char *interface,
               const char *method, GVariant *parameters, const char *reply_type = nullptr,
               std::string *error_name = nullptr, int timeout_ms = 5000) {
  g_autoptr(GError) error = nullptr;
  // A floating parameters is taken over by the call, so a variant built for one Call cannot be
  // passed to a second. With a reply_type given, a reply of another type counts as an error.
  GVariant *reply =
      g_dbus_connection_call_sync(Bus(), destination, path.c_str(), interface, method, parameters,
                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (error_name != nullptr) *error_name = ErrorName(error);
  return reply;
}

// A call on channel's Coordinator object that must succeed.
GVariant *Coord(int channel, const char *method, GVariant *parameters,
                const char *reply_type = nullptr) {
  std::string error;
  GVariant *reply = Call(kCoordinator, ChannelPath(channel), kCoordinator, method, parameters,
                         reply_type, &error);
  // The failure is recorded and the NULL goes back to the caller, because ASSERT needs a function
  // that returns void. Callers that read the reply check it first.
  EXPECT_NE(reply, nullptr) << method << ": " << error;
  return reply;
}

// Error name of a call that must fail on channel's Coordinator object.
std::string CoordError(int channel, const char *method, GVariant *parameters) {
  std::string error;
  g_autoptr(GVariant) reply =
      Call(kCoordinator, ChannelPath(channel), kCoordinator, method, parameters, nullptr, &error);
  return error;
}

void Control(const char *method, GVariant *parameters) {
  std::string error;
  // The control object sits at one fixed path under the Coordinator's name; GetPosition and
  // EmitPtzAction take the channel as an argument instead of having an object per channel.
  g_autoptr(GVariant) reply =
      Call(kCoordinator, kControlPath, kControl, method, parameters, nullptr, &error);
  EXPECT_NE(reply, nullptr) << method << ": " << error;
}

// Degrees for pan and tilt, magnification for zoom: a MovePTZ zoom of 250 reads back here as 2.5.
struct Position {
  double pan = 0, tilt = 0, zoom = 0;
  bool moving = false;
};

Position GetPosition(int channel) {
  Position p;
  g_autoptr(GVariant) reply = Call(kCoordinator, kControlPath, kControl, "GetPosition",
                                   g_variant_new("(i)", channel), "(dddb)");
  if (reply == nullptr) {
    ADD_FAILURE() << "GetPosition failed";
    // The zero position has moving false, so WaitStill stops polling after a failed call instead
    // of recording the failure 2000 times.
    return p;
  }
  // For a b value g_variant_get writes a gboolean, the size of an int; writing it to the bool in p
  // would overrun it.
  gboolean moving = FALSE;
  g_variant_get(reply, "(dddb)", &p.pan, &p.tilt, &p.zoom, &moving);
  p.moving = moving;
  return p;
}

// Polls condition (pumping the default main context for signals) until it holds or ~10 s
// have passed.
template <typename F>
bool WaitFor(F condition) {
  for (int i = 0; i < 2000; i++) {
    // Dispatches what is ready without blocking; signal handlers and asynchronous replies run
    // here, before condition looks at what they set.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (condition()) return true;
    g_usleep(5000);
  }
  return false;
}

// Gives the last position read, so its coordinates and moving come from the same reply. Right
// after a MovePTZ or a goto this waits for the end of that motion, since the tests rely on the
// head counting as moving once the call is answered.
Position WaitStill(int channel) {
  Position p;
  EXPECT_TRUE(WaitFor([&] {
    p = GetPosition(channel);
    return !p.moving;
  }));
  return p;
}

// Modes as the tests use them: 0 absolute, 1 relative, 2 continuous with the value in percent of
// full speed, 3 stop, 4 keep what the axis is doing. Pan and tilt are in degrees, zoom in
// hundredths, so 400 is 4x. The result is floating and serves one call.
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
  // Filled by the loop with pointers into reply, so each name is copied into a std::string before
  // reply is released.
  const gchar *name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) names.push_back(name);
  return names;
}

gint32 CreatePreset(int channel, const char *name) {
  g_autoptr(GVariant) reply =
      Coord(channel, "CreatePreset", g_variant_new("(sis)", "tag", 1, name), "(i)");
  // Tells a failed call from a real answer: scripted results may be 0 or -1, so neither can mark
  // the failure.
  gint32 number = -100;
  if (reply != nullptr) g_variant_get(reply, "(i)", &number);
  return number;
}

// paths, methods and args run in parallel: the same index in each belongs to the same recorded
// call. The struct owns the variants in args, so it is passed by pointer and not copied.
struct Calls {
  std::vector<std::string> paths, methods;
  std::vector<GVariant *> args;
  ~Calls() {
    for (GVariant *v : args) g_variant_unref(v);
  }
};

// Returns nothing so that ASSERT can be used, and appends, so pass an empty Calls for each query.
void GetCalls(Calls *calls) {
  g_autoptr(GVariant) reply =
      Call(kCoordinator, kControlPath, kControl, "GetCalls", nullptr, "(a(ssv))");
  ASSERT_NE(reply, nullptr);
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply, "(a(ssv))", &iter);
  const gchar *path = nullptr, *method = nullptr;
  GVariant *args = nullptr;
  // g_variant_iter_next hands out a new reference for the v and leaves it to the caller, so args
  // can be kept as it is. g_variant_iter_loop would release it on the next round.
  while (g_variant_iter_next(iter, "(&s&sv)", &path, &method, &args)) {
    calls->paths.push_back(path);
    calls->methods.push_back(method);
    calls->args.push_back(args);
  }
}

// Reply of GetSocket as a message, to look at its descriptor list.
GDBusMessage *GetSocketMessage(int channel) {
  g_autoptr(GDBusMessage) request =
      g_dbus_message_new_method_call(kSocket, SocketPath(channel).c_str(), kSocket, "GetSocket");
  // Call returns the body alone, so the message is sent whole to keep the descriptor list. An
  // error reply also comes back as a message, so check its type; NULL means no reply came.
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
  // Header of four 32-bit words: 0, command, sequence and payload length, 16 bytes in all, then
  // the payload. BadRequestsGetErrorPayloads patches the length at byte 12, so it depends on this
  // order. The payload stays the caller's to free.
  GArray *frame = ptz_serialize_create_array();
  ptz_serialize_32bit(frame, 0);
  ptz_serialize_32bit(frame, static_cast<gint32>(command));
  ptz_serialize_32bit(frame, static_cast<gint32>(sequence));
  ptz_serialize_32bit(frame, static_cast<gint32>(payload->len));
  ptz_serialize_blob(frame, payload->data, payload->len);
  return frame;
}

// If the exchange failed or gave less than a header, only result is set and the rest keeps its
// zero values. length is as sent: below 0 for an error reply.
struct Reply {
  gint result = 0;
  guint32 command = 0, sequence = 0;
  gint32 length = 0;
  std::vector<guint8> payload;
  // For error replies.
  gint32 domain = 0, code = 0;
  std::string message;
  std::vector<gint32> Ints() const {
    std::vector<gint32> v;
    GArray *view = ptz_serialize_view(payload.data(), static_cast<guint32>(payload.size()));
    // Stops before a partial integer, so 10 bytes give two values. Fit for payloads made of
    // integers alone; a string inside would be read as numbers.
    guint32 offset = 0;
    while (offset + 4 <= payload.size()) v.push_back(ptz_deserialize_32bit(view, &offset));
    ptz_serialize_view_free(view);
    return v;
  }
};

Reply Send(PtzSocketClient *client, guint32 command, guint32 sequence, GArray *payload) {
  GArray *frame = RequestFrame(command, sequence, payload);
  guint8 buffer[4096];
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
  // The sign marks an error and the magnitude counts the bytes: a length of -30 means a 30-byte
  // error payload, so the frame is 46 bytes.
  guint32 n = static_cast<guint32>(r.length < 0 ? -r.length : r.length);
  EXPECT_EQ(offset + n, length) << "reply frame length";
  // EXPECT_EQ above lets the function go on after a mismatch, so min keeps the copy inside the
  // received part of buffer: 20 bytes received with 100 claimed copies 4.
  r.payload.assign(buffer + offset, buffer + std::min(length, offset + n));
  ptz_serialize_view_free(view);
  if (r.length < 0) {
    // An error payload holds domain, code and message in that order; offsets start again at 0
    // because this view covers the payload alone.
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

// Frees the bytes along with the array: TRUE makes g_array_free release the data segment too.
struct ArrayDeleter {
  void operator()(GArray *a) const { g_array_free(a, TRUE); }
};
using ArrayPtr = std::unique_ptr<GArray, ArrayDeleter>;

// Owns one simulator process and one temporary directory with its configuration, status cache and
// sockets. StartWith may be called again within a test; the directory is then reused and the
// configuration written anew.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartWith(2, 5)); }

  bool StartWith(int channels, int max_presets, std::vector<std::string> args = {}) {
    // The running simulator has to give up its bus names before the next one can take them.
    simulator_.Stop();
    if (dir_ == nullptr) dir_ = g_dir_make_tmp("velmora-simtest-XXXXXX", nullptr);
    g_autofree gchar *config = g_build_filename(dir_, "framework.conf", nullptr);
    g_autofree gchar *text =
        g_strdup_printf("[PTZProperties]\nChannels=%d\nMaxPresets=%d\n", channels, max_presets);
    g_file_set_contents(config, text, -1, nullptr);
    g_autofree gchar *cache = g_build_filename(dir_, "cache", nullptr);
    g_mkdir_with_parents(cache, 0700);
    // Set before the start, since a child inherits the environment as it is when spawned. The
    // tests that spawn the binary themselves pass no environment of their own and get these values
    // too.
    g_setenv("VELMORA_FRAMEWORK_CONF", config, TRUE);
    g_setenv("VELMORA_STATUS_CACHE_DIR", cache, TRUE);
    g_autofree gchar *sockets = g_build_filename(dir_, "sockets", nullptr);
    socket_dir_ = sockets;
    // The common options go in front, so an option the test repeats, such as --pan-speed, comes
    // after them on the command line. At 180 degrees a second a pan of 45 degrees takes about a
    // quarter of a second.
    args.insert(args.begin(), {"--socket-dir", socket_dir_, "--pan-speed", "180", "--tilt-speed",
                               "180", "--zoom-speed", "20"});
    bool started = simulator_.Start(args);
    sc_reader_reset();  // a new cache for every simulator
    return started;
  }

  void TearDown() override {
    // Stopped first, so that the simulator is not still writing in the directory when it is
    // deleted.
    simulator_.Stop();
    if (dir_ != nullptr) {
      g_autofree gchar *command = g_strdup_printf("rm -rf '%s'", dir_);
      EXPECT_EQ(system(command), 0);
      g_free(dir_);
    }
  }

  bool Alive() { return simulator_.running() && kill(simulator_.pid(), 0) == 0; }

  SimulatorProcess simulator_;
  gchar *dir_ = nullptr;
  std::string socket_dir_;
};

// ---- Methods, signatures and reply types ----

TEST_F(SimulatorTest, EveryMethodAnswersWithItsReplyType) {
  struct Case {
    const char *destination;
    std::string path;
    const char *interface;
    const char *method;
    GVariant *parameters;
    const char *reply_type;
  };
  const std::string ch1 = ChannelPath(1);
  const char *props = "org.freedesktop.DBus.Properties";
  // The order matters, since later calls need what earlier ones made: preset 1 and preset a exist
  // before the gotos, b is created before it is removed, and the group added as index 0 is the one
  // Remove takes away. Each floating parameters is used up by its one call.
  Case cases[] = {
      {kCoordinator, ch1, kCoordinator, "MovePTZ", Move(10, 0, 5, 0, 200, 0, 0), "()"},
      {kCoordinator, ch1, kCoordinator, "SetPresetNumber", g_variant_new("(siib)", "t", 1, 1, TRUE),
       "()"},
      {kCoordinator, ch1, kCoordinator, "SetPresetName", g_variant_new("(sisb)", "t", 1, "a", TRUE),
       "()"},
      {kCoordinator, ch1, kCoordinator, "GotoPresetNumber", g_variant_new("(siii)", "t", 1, 1, 0),
       "()"},
      {kCoordinator, ch1, kCoordinator, "GotoPresetName", g_variant_new("(sisi)", "t", 1, "a", 50),
       "()"},
      {kCoordinator, ch1, kCoordinator, "GotoHome", g_variant_new("(sii)", "t", 1, 100), "()"},
      {kCoordinator, ch1, kCoordinator, "QueryPresets", g_variant_new("(sib)", "t", 1, FALSE),
       "(as)"},
      {kCoordinator, ch1, kCoordinator, "CreatePreset", g_variant_new("(sis)", "t", 1, "b"), "(i)"},
      {kCoordinator, ch1, kCoordinator, "RemovePresetNumber", g_variant_new("(sii)", "t", 1, 1),
       "()"},
      {kCoordinator, ch1, kCoordinator, "RemovePresetName", g_variant_new("(sis)", "t", 1, "b"),
       "()"},
      {kCoordinator, ch1, props, "Get",
       g_variant_new("(ss)", kCoordinator, "DriverMoveCapabilities"), "(v)"},
      {kCoordinator, ch1, props, "Get",
       g_variant_new("(ss)", kCoordinator, "DriverExtraCapabilities"), "(v)"},
      {kUserGroups, kUserGroupsPath, kUserGroups, "Add",
       g_variant_new("(sbiii)", "g", TRUE, 1, 2, 3), "(i)"},
      {kUserGroups, kUserGroupsPath, kUserGroups, "Remove", g_variant_new("(i)", 0), "()"},
      {kSocket, SocketPath(2), kSocket, "GetSocket", nullptr, "(s)"},
  };
  for (Case &c : cases) {
    std::string error;
    g_autoptr(GVariant) reply =
        Call(c.destination, c.path, c.interface, c.method, c.parameters, c.reply_type, &error);
    EXPECT_NE(reply, nullptr) << c.method << ": " << error;
  }
  // The capability properties hold an "i" with the configured values.
  g_autoptr(GVariant) caps =
      Call(kCoordinator, ch1, props, "Get",
           g_variant_new("(ss)", kCoordinator, "DriverExtraCapabilities"), "(v)");
  ASSERT_NE(caps, nullptr);
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(caps, "(v)", &value);
  ASSERT_TRUE(g_variant_is_of_type(value, G_VARIANT_TYPE_INT32));
  EXPECT_EQ(g_variant_get_int32(value), 31);
  // Other signatures are refused by the bus layer.
  EXPECT_EQ(CoordError(1, "MovePTZ", g_variant_new("(si)", "t", 1)),
            "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(CoordError(1, "Unheard", nullptr), "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST_F(SimulatorTest, ChannelsAndPresetsComeFromTheConfiguration) {
  // Two channels: a third has no object.
  EXPECT_NE(CoordError(3, "GotoHome", g_variant_new("(sii)", "t", 1, 0)), "");
  g_autoptr(GVariant) r2 = Coord(2, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  // MaxPresets 5.
  g_autoptr(GVariant) r5 = Coord(1, "SetPresetNumber", g_variant_new("(siib)", "t", 1, 5, TRUE));
  EXPECT_EQ(CoordError(1, "SetPresetNumber", g_variant_new("(siib)", "t", 1, 6, TRUE)),
            std::string(kErr) + "InvalidArgument");
  // Channels=0 means one channel; options override the configuration.
  ASSERT_TRUE(StartWith(0, 5));
  EXPECT_NE(CoordError(2, "GotoHome", g_variant_new("(sii)", "t", 1, 0)), "");
  // The configuration allows one channel and five presets; channel 3 and preset 9 exist only
  // through the options.
  ASSERT_TRUE(StartWith(1, 5, {"--channels", "3", "--max-presets", "9"}));
  g_autoptr(GVariant) r3 = Coord(3, "SetPresetNumber", g_variant_new("(siib)", "t", 1, 9, TRUE));
}

// ---- Motion ----

TEST_F(SimulatorTest, MotionTakesTimeAndEndsAtTheTarget) {
  // 90 degrees at 90 degrees a second: the head is seen on its way.
  ASSERT_TRUE(StartWith(1, 5, {"--pan-speed", "90"}));
  g_autoptr(GVariant) r = Coord(1, "MovePTZ", Move(90, 0, -20, 0, 400, 0, 0));
  // MovePTZ is answered without waiting for the motion to end, so this read falls early in the one
  // second the pan takes.
  Position first = GetPosition(1);
  EXPECT_TRUE(first.moving);
  EXPECT_LT(first.pan, 90.0);
  double last = first.pan;
  bool monotonic = true;
  Position p;
  ASSERT_TRUE(WaitFor([&] {
    p = GetPosition(1);
    // Equal readings are allowed, as two polls can fall within one step of the motion.
    if (p.pan < last) monotonic = false;
    last = p.pan;
    return !p.moving;
  }));
  EXPECT_TRUE(monotonic);
  EXPECT_DOUBLE_EQ(p.pan, 90.0);
  EXPECT_DOUBLE_EQ(p.tilt, -20.0);
  EXPECT_DOUBLE_EQ(p.zoom, 4.0);

  // Relative moves add to the position; targets beyond the limits are clamped.
  g_autoptr(GVariant) r2 = Coord(1, "MovePTZ", Move(-30, 1, 500, 0, 100, 1, 100));
  // From 90, -20 and 4x: pan -30 relative gives 60, tilt 500 absolute is held at the limit of 90,
  // and zoom 100 relative adds 1x to give 5x.
  p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.pan, 60.0);
  EXPECT_DOUBLE_EQ(p.tilt, 90.0);
  EXPECT_DOUBLE_EQ(p.zoom, 5.0);
  g_autoptr(GVariant) r3 = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.pan, 0.0);
  EXPECT_DOUBLE_EQ(p.zoom, 1.0);
}

TEST_F(SimulatorTest, ANewMoveReplacesTheTarget) {
  // At 30 degrees a second the way to 170 takes over five seconds, so the second call finds the
  // head still moving.
  ASSERT_TRUE(StartWith(1, 5, {"--pan-speed", "30"}));
  g_autoptr(GVariant) r = Coord(1, "MovePTZ", Move(170, 0, 0, 0, 100, 0, 0));
  g_autoptr(GVariant) r2 = Coord(1, "MovePTZ", Move(-10, 0, 0, 0, 100, 0, 0));
  Position p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.pan, -10.0);
}

TEST_F(SimulatorTest, ContinuousMovesStopAndKeep) {
  // Fixed steps of 20 ms x 5 per tick: simulated time runs five times faster.
  ASSERT_TRUE(StartWith(1, 5, {"--pan-speed", "90", "--time-scale", "5"}));
  // Pan continuously at 50 % (45 deg/s simulated), tilt and zoom keep still.
  g_autoptr(GVariant) r = Coord(1, "MovePTZ", Move(50, 2, 0, 4, 0, 4, 0));
  // Pan covers 45 x 5 = 225 degrees per real second, so 20 degrees take about 0.09 s and the limit
  // of 180 is about 0.7 s further on. The steps up to the stop have to fit into that time.
  ASSERT_TRUE(WaitFor([&] { return GetPosition(1).pan > 20.0; }));
  // Tilt joins (absolute) while pan keeps going.
  g_autoptr(GVariant) r2 = Coord(1, "MovePTZ", Move(0, 4, 10, 0, 0, 4, 0));
  // An exact comparison works because an absolute move ends on its target value and not merely
  // near it.
  ASSERT_TRUE(WaitFor([&] { return GetPosition(1).tilt == 10.0; }));
  Position p = GetPosition(1);
  EXPECT_TRUE(p.moving);
  EXPECT_GT(p.pan, 20.0);
  // Stop on every axis: the head stays where it stopped.
  g_autoptr(GVariant) r3 = Coord(1, "MovePTZ", Move(0, 3, 0, 3, 0, 3, 0));
  Position stopped = WaitStill(1);
  EXPECT_LT(stopped.pan, 180.0);
  // In 100 ms a head still panning would have gone on by about 22 degrees.
  g_usleep(100 * 1000);
  EXPECT_DOUBLE_EQ(GetPosition(1).pan, stopped.pan);
  // A continuous move runs into the limit and ends there; zoom values are percent too.
  g_autoptr(GVariant) r4 = Coord(1, "MovePTZ", Move(-100, 2, 0, 4, 100, 2, 0));
  p = WaitStill(1);
  // The pan limit is the end of the motion, so WaitStill returns without a stop being sent; tilt,
  // on keep, still has the 10 from before.
  EXPECT_DOUBLE_EQ(p.pan, -180.0);
  EXPECT_DOUBLE_EQ(p.zoom, 20.0);
  EXPECT_DOUBLE_EQ(p.tilt, 10.0);
}

struct Action {
  gint channel;
  std::string action;
  double pan, tilt, zoom;
  std::string path;
};

// Runs on the main context, while WaitFor pumps it. data is the test's own vector, so the
// subscription must end before that vector goes out of scope.
void OnPtzAction(GDBusConnection *, const gchar *, const gchar *path, const gchar *, const gchar *,
                 GVariant *parameters, gpointer data) {
  auto *actions = static_cast<std::vector<Action> *>(data);
  ASSERT_TRUE(g_variant_is_of_type(parameters, G_VARIANT_TYPE("(isddd)")));
  Action a;
  const gchar *action = nullptr;
  g_variant_get(parameters, "(i&sddd)", &a.channel, &action, &a.pan, &a.tilt, &a.zoom);
  // Copied because action points into parameters, which the signal delivery releases after this
  // call.
  a.action = action;
  a.path = path;
  actions->push_back(a);
}

TEST_F(SimulatorTest, PtzActionOnStartAndStop) {
  std::vector<Action> actions;
  // Subscribed before the move, or its first signal could be missed. Sender and object path are
  // left open, so signals of both channels arrive and the path checks below tell them apart.
  guint id = g_dbus_connection_signal_subscribe(Bus(), nullptr, kCoordinator, "PtzAction", nullptr,
                                                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnPtzAction,
                                                &actions, nullptr);
  g_autoptr(GVariant) r = Coord(2, "MovePTZ", Move(45, 0, 10, 0, 300, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return actions.size() >= 2; }));
  EXPECT_EQ(actions[0].action, "moving");
  EXPECT_EQ(actions[0].channel, 2);
  EXPECT_EQ(actions[0].path, ChannelPath(2));
  // The moving signal carries the position at the start, the stopped signal the position reached.
  EXPECT_DOUBLE_EQ(actions[0].pan, 0.0);
  EXPECT_EQ(actions[1].action, "stopped");
  EXPECT_EQ(actions[1].path, ChannelPath(2));
  EXPECT_DOUBLE_EQ(actions[1].pan, 45.0);
  EXPECT_DOUBLE_EQ(actions[1].tilt, 10.0);
  EXPECT_DOUBLE_EQ(actions[1].zoom, 3.0);

  // A move to where the head already is still starts and stops once; so does a goto.
  actions.clear();
  g_autoptr(GVariant) r2 = Coord(2, "MovePTZ", Move(0, 1, 0, 1, 0, 1, 0));
  ASSERT_TRUE(WaitFor([&] { return actions.size() >= 2; }));
  EXPECT_EQ(actions[0].action, "moving");
  EXPECT_EQ(actions[1].action, "stopped");

  // Stopping a still head is no motion: no signal at all.
  actions.clear();
  g_autoptr(GVariant) r3 = Coord(2, "MovePTZ", Move(0, 3, 0, 3, 0, 4, 0));
  // A continuous move at 0 percent does emit its pair, which gives the wait something to end on;
  // the stop before it must add nothing to those two signals.
  g_autoptr(GVariant) r4 = Coord(2, "MovePTZ", Move(0, 2, 0, 2, 0, 2, 0));
  ASSERT_TRUE(WaitFor([&] { return actions.size() >= 2; }));
  EXPECT_EQ(actions[0].action, "moving");
  EXPECT_EQ(actions[1].action, "stopped");
  EXPECT_EQ(actions.size(), 2u);

  // The control interface emits one on demand.
  actions.clear();
  Control("EmitPtzAction", g_variant_new("(is)", 1, "custom"));
  ASSERT_TRUE(WaitFor([&] { return !actions.empty(); }));
  EXPECT_EQ(actions[0].action, "custom");
  EXPECT_EQ(actions[0].path, ChannelPath(1));
  g_dbus_connection_signal_unsubscribe(Bus(), id);
}

// ---- Presets ----

TEST_F(SimulatorTest, PresetLifecycle) {
  EXPECT_EQ(CreatePreset(1, "door"), 1);
  EXPECT_EQ(CreatePreset(1, "window"), 2);
  // Set by number creates "Preset N" at the current position.
  g_autoptr(GVariant) r1 = Coord(1, "SetPresetNumber", g_variant_new("(siib)", "t", 1, 4, TRUE));
  // Names come in the order of their numbers, 1, 2 and 4; number 3 is simply left out.
  EXPECT_EQ(QueryPresets(1, false), (std::vector<std::string>{"door", "window", "Preset 4"}));
  // Clearing keeps the preset but drops its position.
  g_autoptr(GVariant) r2 =
      Coord(1, "SetPresetName", g_variant_new("(sisb)", "t", 1, "window", FALSE));
  EXPECT_EQ(QueryPresets(1, true), (std::vector<std::string>{"door", "Preset 4"}));
  EXPECT_EQ(CoordError(1, "GotoPresetName", g_variant_new("(sisi)", "t", 1, "window", 0)),
            std::string(kErr) + "PresetNotSet");

  // Store a position in "door" and go back to it.
  g_autoptr(GVariant) r3 = Coord(1, "MovePTZ", Move(-40, 0, 15, 0, 250, 0, 0));
  // The preset takes the position at the time of the call, so the head has to arrive first.
  WaitStill(1);
  // door exists already, so this replaces its position and it keeps number 1, which
  // GotoPresetNumber uses below.
  g_autoptr(GVariant) r4 = Coord(1, "SetPresetName", g_variant_new("(sisb)", "t", 1, "door", TRUE));
  g_autoptr(GVariant) r5 = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  WaitStill(1);
  g_autoptr(GVariant) r6 = Coord(1, "GotoPresetNumber", g_variant_new("(siii)", "t", 1, 1, 100));
  Position p = WaitStill(1);
  EXPECT_DOUBLE_EQ(p.pan, -40.0);
  EXPECT_DOUBLE_EQ(p.tilt, 15.0);
  EXPECT_DOUBLE_EQ(p.zoom, 2.5);

  // Removing frees the number for the next new preset; channel 2 is unaffected.
  g_autoptr(GVariant) r7 = Coord(1, "RemovePresetNumber", g_variant_new("(sii)", "t", 1, 1));
  EXPECT_EQ(CreatePreset(1, "hall"), 1);
  g_autoptr(GVariant) r8 = Coord(1, "RemovePresetName", g_variant_new("(sis)", "t", 1, "hall"));
  EXPECT_EQ(QueryPresets(1, false), (std::vector<std::string>{"window", "Preset 4"}));
  EXPECT_TRUE(QueryPresets(2, false).empty());

  // Numbers 1..5 fill up; a name without a free number fails.
  EXPECT_EQ(CreatePreset(1, "a"), 1);
  EXPECT_EQ(CreatePreset(1, "b"), 3);
  EXPECT_EQ(CreatePreset(1, "c"), 5);
  EXPECT_EQ(CoordError(1, "CreatePreset", g_variant_new("(sis)", "t", 1, "d")),
            std::string(kErr) + "NoFreePreset");
  // Setting an unknown name creates it, so this needs a free number just as CreatePreset does.
  EXPECT_EQ(CoordError(1, "SetPresetName", g_variant_new("(sisb)", "t", 1, "d", TRUE)),
            std::string(kErr) + "NoFreePreset");
}

TEST_F(SimulatorTest, BadRequestsGetErrorsAndTheSimulatorKeepsServing) {
  EXPECT_EQ(CreatePreset(1, "door"), 1);
  const std::string huge(1 << 20, 'x');
  // One character over the longest accepted name, which is 256.
  const std::string long_name(257, 'n');
  const std::string max_name(256, 'm');
  const std::string invalid = std::string(kErr) + "InvalidArgument";
  const std::string unknown = std::string(kErr) + "UnknownPreset";
  struct Case {
    const char *method;
    GVariant *parameters;
    std::string error;
  };
  // InvalidArgument is for a value no preset could have, UnknownPreset for a well-formed one that
  // names none. With five presets and door as number 1, number 2 is unknown, while 0, 6 and
  // G_MININT32 are invalid. Speeds of -1, 101 and 1000 are refused; other tests show that 100 is
  // accepted.
  Case cases[] = {
      {"RemovePresetNumber", g_variant_new("(sii)", "t", 1, 2), unknown},
      {"RemovePresetNumber", g_variant_new("(sii)", "t", 1, 0), invalid},
      {"RemovePresetNumber", g_variant_new("(sii)", "t", 1, -1), invalid},
      {"RemovePresetNumber", g_variant_new("(sii)", "t", 1, 6), invalid},
      {"RemovePresetNumber", g_variant_new("(sii)", "t", 1, G_MININT32), invalid},
      {"RemovePresetName", g_variant_new("(sis)", "t", 1, "nope"), unknown},
      {"RemovePresetName", g_variant_new("(sis)", "t", 1, ""), invalid},
      {"RemovePresetName", g_variant_new("(sis)", "t", 1, huge.c_str()), invalid},
      {"SetPresetNumber", g_variant_new("(siib)", "t", 1, 0, TRUE), invalid},
      {"SetPresetNumber", g_variant_new("(siib)", "t", 1, G_MAXINT32, TRUE), invalid},
      {"SetPresetNumber", g_variant_new("(siib)", "t", 1, 3, FALSE), unknown},
      {"SetPresetName", g_variant_new("(sisb)", "t", 1, "", TRUE), invalid},
      {"SetPresetName", g_variant_new("(sisb)", "t", 1, long_name.c_str(), TRUE), invalid},
      {"SetPresetName", g_variant_new("(sisb)", "t", 1, "nope", FALSE), unknown},
      {"GotoPresetNumber", g_variant_new("(siii)", "t", 1, 3, 0), unknown},
      {"GotoPresetNumber", g_variant_new("(siii)", "t", 1, 6, 0), invalid},
      {"GotoPresetNumber", g_variant_new("(siii)", "t", 1, 1, 101), invalid},
      {"GotoPresetName", g_variant_new("(sisi)", "t", 1, "nope", 0), unknown},
      {"GotoPresetName", g_variant_new("(sisi)", "t", 1, "", 0), invalid},
      {"GotoPresetName", g_variant_new("(sisi)", "t", 1, huge.c_str(), 0), invalid},
      {"GotoHome", g_variant_new("(sii)", "t", 1, -1), invalid},
      {"CreatePreset", g_variant_new("(sis)", "t", 1, ""), invalid},
      {"CreatePreset", g_variant_new("(sis)", "t", 1, long_name.c_str()), invalid},
      {"CreatePreset", g_variant_new("(sis)", "t", 1, "door"), std::string(kErr) + "PresetExists"},
      {"MovePTZ", Move(0, 5, 0, 0, 100, 0, 0), invalid},
      {"MovePTZ", Move(101, 2, 0, 0, 100, 0, 0), invalid},
      {"MovePTZ", Move(0, 0, 0, 0, -101, 2, 0), invalid},
      {"MovePTZ", Move(0, 0, 0, 0, 100, -1, 0), invalid},
      {"MovePTZ", Move(NAN, 0, 0, 0, 100, 0, 0), invalid},
      {"MovePTZ", Move(0, 0, INFINITY, 0, 100, 0, 0), invalid},
      {"MovePTZ", Move(0, 0, 0, 0, 100, 0, 1000), invalid},
  };
  for (Case &c : cases) {
    EXPECT_EQ(CoordError(1, c.method, c.parameters), c.error) << c.method;
    // A refused call must change nothing, so the list is read after each one; door alone shows
    // that no preset was made, lost or renamed.
    EXPECT_EQ(QueryPresets(1, false), std::vector<std::string>{"door"}) << "after " << c.method;
  }
  // The longest accepted name, and a huge caller tag, which is never looked at.
  EXPECT_EQ(CreatePreset(1, max_name.c_str()), 2);
  g_autoptr(GVariant) r = Coord(1, "GotoHome", g_variant_new("(sii)", huge.c_str(), 1, 0));

  std::string error;
  g_autoptr(GVariant) u1 = Call(kUserGroups, kUserGroupsPath, kUserGroups, "Remove",
                                g_variant_new("(i)", 12345), nullptr, &error);
  EXPECT_EQ(error, std::string(kErr) + "UnknownUserGroup");
  g_autoptr(GVariant) u2 =
      Call(kUserGroups, kUserGroupsPath, kUserGroups, "Add",
           g_variant_new("(sbiii)", huge.c_str(), TRUE, 0, 0, 0), nullptr, &error);
  // A user group's name is checked for length, unlike the caller tag just above.
  EXPECT_EQ(error, invalid);
  g_autoptr(GVariant) p1 =
      Call(kCoordinator, ChannelPath(1), "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", kCoordinator, "NoSuchProperty"), nullptr, &error);
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");
  g_autoptr(GVariant) c1 = Call(kCoordinator, kControlPath, kControl, "EmitPtzAction",
                                g_variant_new("(is)", 9, "moving"), nullptr, &error);
  EXPECT_EQ(error, std::string(kErr) + "UnknownChannel");
  EXPECT_TRUE(Alive());
}

// ---- User groups ----

TEST_F(SimulatorTest, UserGroupsTakeTheLowestFreeIndex) {
  auto add = [](const char *name) {
    g_autoptr(GVariant) reply = Call(kUserGroups, kUserGroupsPath, kUserGroups, "Add",
                                     g_variant_new("(sbiii)", name, FALSE, 1, 2, 3), "(i)");
    gint index = -100;
    if (reply != nullptr) g_variant_get(reply, "(i)", &index);
    return index;
  };
  EXPECT_EQ(add("a"), 0);
  EXPECT_EQ(add("b"), 1);
  EXPECT_EQ(add("c"), 2);
  g_autoptr(GVariant) r =
      Call(kUserGroups, kUserGroupsPath, kUserGroups, "Remove", g_variant_new("(i)", 1), "()");
  EXPECT_NE(r, nullptr);
  // The gap left by b is filled before the numbering goes on at 3.
  EXPECT_EQ(add("d"), 1);
  EXPECT_EQ(add("e"), 3);
}

// ---- Fault injection ----

TEST_F(SimulatorTest, FailNextFailsThatManyCallsOfAnyMethod) {
  struct Case {
    const char *destination;
    std::string path;
    const char *interface;
    const char *method;
    const char *member;  // the name given to FailNext
    // A function rather than a variant, because each call uses up its floating arguments and every
    // case makes three calls.
    GVariant *(*parameters)();
  };
  // Add has to come before Remove: its third call really adds group 0, which Remove's third call
  // needs in order to succeed.
  Case cases[] = {
      {kCoordinator, ChannelPath(1), kCoordinator, "GotoHome", "GotoHome",
       [] { return g_variant_new("(sii)", "t", 1, 0); }},
      {kSocket, SocketPath(1), kSocket, "GetSocket", "GetSocket",
       []() -> GVariant * { return nullptr; }},
      {kUserGroups, kUserGroupsPath, kUserGroups, "Add", "Add",
       [] { return g_variant_new("(sbiii)", "g", FALSE, 0, 0, 0); }},
      {kUserGroups, kUserGroupsPath, kUserGroups, "Remove", "Remove",
       [] { return g_variant_new("(i)", 0); }},
      {kCoordinator, ChannelPath(2), "org.freedesktop.DBus.Properties", "Get", "Get",
       [] { return g_variant_new("(ss)", kCoordinator, "DriverMoveCapabilities"); }},
  };
  for (Case &c : cases) {
    // Two failures are armed, so the calls of the loop fail and the one after it is answered as
    // usual.
    Control("FailNext", g_variant_new("(suss)", c.member, 2u, "com.example.Error.Boom", "boom"));
    for (int i = 0; i < 2; i++) {
      std::string error;
      g_autoptr(GVariant) reply =
          Call(c.destination, c.path, c.interface, c.method, c.parameters(), nullptr, &error);
      EXPECT_EQ(error, "com.example.Error.Boom") << c.method << " call " << i;
    }
    std::string error;
    g_autoptr(GVariant) reply =
        Call(c.destination, c.path, c.interface, c.method, c.parameters(), nullptr, &error);
    EXPECT_EQ(error, "") << c.method << " after the failures";
  }
  // The default error name, and count 0 cancelling.
  Control("FailNext", g_variant_new("(suss)", "MovePTZ", 1u, "", ""));
  EXPECT_EQ(CoordError(1, "MovePTZ", Move(1, 0, 0, 0, 100, 0, 0)), std::string(kErr) + "Injected");
  Control("FailNext", g_variant_new("(suss)", "MovePTZ", 5u, "", ""));
  Control("FailNext", g_variant_new("(suss)", "MovePTZ", 0u, "", ""));
  g_autoptr(GVariant) r = Coord(1, "MovePTZ", Move(1, 0, 0, 0, 100, 0, 0));
}

void OnAsyncReply(GObject *source, GAsyncResult *result, gpointer data) {
  auto *out = static_cast<std::pair<bool, std::string> *>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // Set by the callback when the main context runs; second is the error name, empty for a good
  // reply.
  out->first = true;
  out->second = ErrorName(error);
}

TEST_F(SimulatorTest, SetDelayHoldsOneReplyWithoutBlockingTheOthers) {
  Control("SetDelay", g_variant_new("(su)", "QueryPresets", 2000u));
  std::pair<bool, std::string> done{false, ""};
  // Made asynchronously, as Call would block the test until the delayed reply arrives. Its timeout
  // of 10 s is well above the delay, so the delay does not turn into an error.
  g_dbus_connection_call(Bus(), kCoordinator, ChannelPath(1).c_str(), kCoordinator, "QueryPresets",
                         g_variant_new("(sib)", "t", 1, FALSE), G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, OnAsyncReply, &done);
  // Other methods are answered while that reply waits.
  g_autoptr(GVariant) r = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  Control("ClearCalls", nullptr);
  // Dispatches a reply that may already be here, so the check below does not pass merely because
  // the callback had no chance to run.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(done.first);
  ASSERT_TRUE(WaitFor([&] { return done.first; }));
  EXPECT_EQ(done.second, "");
  // SetDelay 0 ends the delay.
  Control("SetDelay", g_variant_new("(su)", "QueryPresets", 0u));
  EXPECT_EQ(QueryPresets(1, false).size(), 0u);
}

TEST_F(SimulatorTest, ScriptedCreatePresetAndAddResults) {
  GVariant *values[] = {g_variant_new_int32(0), g_variant_new_int32(-1), g_variant_new_int32(6)};
  Control("SetCreatePresetResults",
          g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, values, 3)));
  EXPECT_EQ(CreatePreset(1, "x"), 0);
  EXPECT_EQ(CreatePreset(1, "y"), -1);
  // 6 is above MaxPresets, so scripted numbers are passed on without a range check.
  EXPECT_EQ(CreatePreset(1, "z"), 6);
  // Scripted answers made no presets; the next one is real.
  EXPECT_EQ(CreatePreset(1, "x"), 1);
  EXPECT_EQ(QueryPresets(1, false), std::vector<std::string>{"x"});

  GVariant *groups[] = {g_variant_new_int32(-5), g_variant_new_int32(0)};
  Control("SetAddUserGroupResults",
          g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, groups, 2)));
  std::vector<gint> got;
  for (int i = 0; i < 3; i++) {
    g_autoptr(GVariant) reply = Call(kUserGroups, kUserGroupsPath, kUserGroups, "Add",
                                     g_variant_new("(sbiii)", "g", TRUE, 0, 0, 0), "(i)");
    gint index = -100;
    if (reply != nullptr) g_variant_get(reply, "(i)", &index);
    got.push_back(index);
  }
  // The third answer is real: index 0 is the lowest free one, because the scripted answers added
  // no group.
  EXPECT_EQ(got, (std::vector<gint>{-5, 0, 0}));
}

TEST_F(SimulatorTest, LeaveBusReleasesTheNamesAndTakesThemBack) {
  Control("LeaveBus", g_variant_new("(u)", 800u));
  EXPECT_TRUE(WaitForBusNameGone(kCoordinator, 5000));
  EXPECT_TRUE(WaitForBusNameGone(kSocket, 5000));
  std::string error;
  // Must be sent while the names are still released; with no owner the call fails, and which error
  // comes is left open.
  g_autoptr(GVariant) gone = Call(kCoordinator, ChannelPath(1), kCoordinator, "GotoHome",
                                  g_variant_new("(sii)", "t", 1, 0), nullptr, &error);
  EXPECT_NE(error, "");
  EXPECT_TRUE(WaitForBusName(kSocket, 5000));
  EXPECT_TRUE(WaitForBusName(kUserGroups, 5000));
  g_autoptr(GVariant) back = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
}

TEST_F(SimulatorTest, GetCallsRecordsBusAndSocketCalls) {
  Control("ClearCalls", nullptr);
  g_autoptr(GVariant) r = Coord(2, "GotoHome", g_variant_new("(sii)", "me", 3, 40));
  std::string error;
  g_autoptr(GVariant) failed = Call(kCoordinator, ChannelPath(1), kCoordinator, "RemovePresetName",
                                    g_variant_new("(sis)", "t", 1, "none"), nullptr, &error);
  std::string path = GetSocketPath(1);
  PtzSocketClient *client = ptz_socket_client_command_new(path.c_str(), 5000, 1);
  ASSERT_NE(client, nullptr);
  ArrayPtr payload(Payload("q", {9, 1}));
  Reply reply = Send(client, 28, 77, payload.get());
  EXPECT_EQ(reply.result, PTZ_SOCKET_OK);
  g_object_unref(client);

  Calls calls;
  GetCalls(&calls);
  ASSERT_EQ(calls.methods.size(), 4u);
  EXPECT_EQ(calls.paths[0], ChannelPath(2));
  EXPECT_EQ(calls.methods[0], "GotoHome");
  g_autofree gchar *args0 = g_variant_print(calls.args[0], FALSE);
  EXPECT_STREQ(args0, "('me', 3, 40)");
  // Failed calls are recorded too.
  EXPECT_EQ(calls.methods[1], "RemovePresetName");
  EXPECT_EQ(calls.methods[2], "GetSocket");
  // A socket request is listed under socket:CHANNEL with the command number as text, and its
  // arguments are the payload bytes without the 16-byte header.
  EXPECT_EQ(calls.paths[3], "socket:1");
  EXPECT_EQ(calls.methods[3], "28");
  ASSERT_TRUE(g_variant_is_of_type(calls.args[3], G_VARIANT_TYPE_BYTESTRING));
  gsize n = 0;
  const guint8 *bytes =
      static_cast<const guint8 *>(g_variant_get_fixed_array(calls.args[3], &n, 1));
  ASSERT_EQ(n, payload->len);
  EXPECT_EQ(memcmp(bytes, payload->data, n), 0);

  Control("ClearCalls", nullptr);
  Calls none;
  GetCalls(&none);
  EXPECT_TRUE(none.methods.empty());
}

TEST_F(SimulatorTest, ResetRestoresTheStartState) {
  EXPECT_EQ(CreatePreset(1, "door"), 1);
  Control("FailNext", g_variant_new("(suss)", "GotoHome", 3u, "", ""));
  Control("SetDriverCapabilities", g_variant_new("(iii)", 0, 5, 6));
  // The answer comes while the head is under way, so Reset has a motion to end as well as a
  // position to restore.
  g_autoptr(GVariant) m = Coord(1, "MovePTZ", Move(30, 0, 0, 0, 100, 0, 0));
  Control("Reset", nullptr);
  EXPECT_TRUE(QueryPresets(1, false).empty());
  Position p = GetPosition(1);
  EXPECT_FALSE(p.moving);
  EXPECT_DOUBLE_EQ(p.pan, 0.0);
  // Succeeds only if Reset dropped the three failures armed above.
  g_autoptr(GVariant) r = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  g_autoptr(GVariant) caps =
      Call(kCoordinator, ChannelPath(1), "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", kCoordinator, "DriverMoveCapabilities"), "(v)");
  ASSERT_NE(caps, nullptr);
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(caps, "(v)", &value);
  EXPECT_EQ(g_variant_get_int32(value), 63);
}

TEST_F(SimulatorTest, CommandLineFaults) {
  ASSERT_TRUE(StartWith(1, 5,
                        {"--fail", "GotoHome:1:com.example.Error.Cli:from the command line",
                         "--delay", "QueryPresets:10", "--move-capabilities", "7"}));
  // A count of 1 in --fail spends itself on this call; the next one gets through.
  EXPECT_EQ(CoordError(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0)), "com.example.Error.Cli");
  g_autoptr(GVariant) r = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  EXPECT_TRUE(QueryPresets(1, false).empty());
  g_autoptr(GVariant) caps =
      Call(kCoordinator, ChannelPath(1), "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", kCoordinator, "DriverMoveCapabilities"), "(v)");
  ASSERT_NE(caps, nullptr);
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(caps, "(v)", &value);
  EXPECT_EQ(g_variant_get_int32(value), 7);
}

// ---- Socket side ----

TEST_F(SimulatorTest, GetSocketHandsOutAPathAndADescriptor) {
  for (int channel = 1; channel <= 2; channel++) {
    g_autoptr(GDBusMessage) reply = GetSocketMessage(channel);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(g_dbus_message_get_message_type(reply), G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
    const gchar *path = nullptr;
    g_variant_get(g_dbus_message_get_body(reply), "(&s)", &path);
    EXPECT_EQ(std::string(path), socket_dir_ + "/ch" + std::to_string(channel) + ".sock");
    struct stat st;
    ASSERT_EQ(g_stat(path, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    GUnixFDList *fds = g_dbus_message_get_unix_fd_list(reply);
    ASSERT_NE(fds, nullptr);
    ASSERT_EQ(g_unix_fd_list_get_length(fds), 1);
    // The list hands out a duplicate, which the test has to close; the list keeps and closes its
    // own.
    gint fd = g_unix_fd_list_get(fds, 0, nullptr);
    ASSERT_GE(fd, 0);
    int type = 0;
    socklen_t len = sizeof type;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    close(fd);
  }
  // GetSocketNoFdList: the next reply carries the path alone.
  Control("GetSocketNoFdList", g_variant_new("(u)", 1u));
  g_autoptr(GDBusMessage) bare = GetSocketMessage(1);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(g_dbus_message_get_message_type(bare), G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
  EXPECT_EQ(g_dbus_message_get_unix_fd_list(bare), nullptr);
  g_autoptr(GDBusMessage) again = GetSocketMessage(1);
  EXPECT_NE(g_dbus_message_get_unix_fd_list(again), nullptr);
}

// Adds a command client on channel 1 with a 2 s timeout, which SocketFaults waits out for a
// dropped request. It is released before the simulator is stopped and its directory removed.
class SocketTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    std::string path = GetSocketPath(1);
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
  // Value, queue length, caller number, and a last number that is 1 for alice, 2 for bob behind
  // her and 0 once alice has left. The query with value 0 leaves the length at 2.
  EXPECT_EQ(r.Ints(), (std::vector<gint32>{1, 1, 42, 1}));
  ArrayPtr other(Payload("bob", {43, 5}));
  EXPECT_EQ(Send(client_, 28, 1001, other.get()).Ints(), (std::vector<gint32>{5, 2, 43, 2}));
  ArrayPtr query(Payload("alice", {42, 0}));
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
  // The answer is command and caller number, then the text again, so it is read step by step
  // instead of with Ints.
  Reply a = Send(client_, 9, 3, aux.get());
  ASSERT_GE(a.length, 0);
  GArray *view = ptz_serialize_view(a.payload.data(), static_cast<guint32>(a.payload.size()));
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
  // Command 5, caller 6, mode 1, then pan 0, tilt 0 and zoom 100: the place the head starts from,
  // in hundredths like the request.
  EXPECT_EQ(Send(client_, 5, 4, move.get()).Ints(), (std::vector<gint32>{5, 6, 1, 0, 0, 100}));
  Position p;
  ASSERT_TRUE(WaitFor([&] {
    p = GetPosition(1);
    // Not moving is also true before the motion begins, so the pan must have left 0 too.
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
  // Cuts the last integer in half, so two of its four bytes are missing.
  g_array_set_size(truncated, truncated->len - 2);
  GArray *short_string = ptz_serialize_create_array();
  ptz_serialize_32bit(short_string, 1000);  // a string that claims 1000 bytes
  ptz_serialize_32bit(short_string, 1);
  // Code 1 is an unknown command and code 2 a payload of the wrong shape. The extended move needs
  // 29 integers after the tag, so 28 are refused.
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
  // Right length but a mode the command does not take, which gets code 3 instead of 2.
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
    // Send does not free the payload, so the raw ones in the table are freed here.
    g_array_free(c.payload, TRUE);
    sequence++;
  }
  Reply m = Send(client_, 5, 60, mode.get());
  EXPECT_EQ(m.code, 3);

  // A frame whose length field disagrees with its payload.
  ArrayPtr payload(Payload("t", {1, 0}));
  GArray *frame = RequestFrame(28, 61, payload.get());
  // Low byte of the length field: it is the fourth word, at offset 12, and is stored low byte
  // first.
  reinterpret_cast<guint8 *>(frame->data)[12] = 99;
  guint8 buffer[512];
  guint32 length = sizeof buffer;
  ASSERT_EQ(ptz_socket_client_command_sync_send(client_, reinterpret_cast<guint8 *>(frame->data),
                                                frame->len, buffer, &length),
            PTZ_SOCKET_OK);
  g_array_free(frame, TRUE);
  ASSERT_GE(length, 16u);
  gint32 L = static_cast<gint32>(buffer[12] | (buffer[13] << 8) | (buffer[14] << 16) |
                                 (static_cast<guint32>(buffer[15]) << 24));
  EXPECT_LT(L, 0);
  // A header too short for a frame.
  guint8 tiny[3] = {1, 2, 3};
  // The last exchange left the reply's size here, so the capacity has to be set again.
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
  // SetSocketFault takes kind, count, domain, code, message and delay; a count of 1 hits the next
  // request only.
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
  // The client may need several tries until it is connected again, so failures are accepted here
  // until one exchange works.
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

// ---- Status cache ----

TEST_F(SimulatorTest, StatusCacheFollowsTheHead) {
  gint32 limits[14] = {};
  const char *limit_keys[14] = {
      "MIN_PAN",        "MAX_PAN",        "MIN_TILT",        "MAX_TILT",       "MIN_ZOOM",
      "MAX_ZOOM",       "MIN_IRIS",       "MAX_IRIS",        "MIN_FOCUS",      "MAX_FOCUS",
      "MIN_BRIGHTNESS", "MAX_BRIGHTNESS", "MIN_FIELD_ANGLE", "MAX_FIELD_ANGLE"};
  // Each entry ties a key to the place its value is written to, so limits must stay alive while
  // limit_entries is in use.
  StatusCacheEntry limit_entries[14];
  StatusCacheEntry *limit_list[15];
  for (int i = 0; i < 14; i++) {
    limit_entries[i] = StatusCacheEntry{limit_keys[i], 4, &limits[i], 0};
    limit_list[i] = &limit_entries[i];
  }
  // sc_get_group takes no count; the NULL ends the list, hence 15 places for 14 keys.
  limit_list[14] = nullptr;
  ASSERT_EQ(sc_get_group("PTZ_LIMIT_IS2", limit_list, 0), 14);
  // Hundredths again: -18000 is -180 degrees and 2000 a zoom of 20x.
  EXPECT_EQ(limits[0], -18000);
  EXPECT_EQ(limits[1], 18000);
  EXPECT_EQ(limits[4], 100);
  EXPECT_EQ(limits[5], 2000);
  EXPECT_LT(limits[12], limits[13]);

  struct {
    gfloat pan, tilt, mag, hfov, vfov;
    gint32 pan_status, tilt_status, zoom_status, zoom_orvex, rate;
    gint32 time_val[2];
  } s = {};
  // TIME_VAL alone takes 8 bytes, filling both elements of time_val; the others are single 4-byte
  // values.
  StatusCacheEntry e[] = {
      {"PAN_DEG", 4, &s.pan, 0},
      {"TILT_DEG", 4, &s.tilt, 0},
      {"ZOOM_MAG", 4, &s.mag, 0},
      {"ZOOM_HFOV", 4, &s.hfov, 0},
      {"ZOOM_VFOV", 4, &s.vfov, 0},
      {"PAN_STATUS", 4, &s.pan_status, 0},
      {"TILT_STATUS", 4, &s.tilt_status, 0},
      {"ZOOM_STATUS", 4, &s.zoom_status, 0},
      {"ZOOM_ORVEX", 4, &s.zoom_orvex, 0},
      {"UPDATE_RATE", 4, &s.rate, 0},
      {"TIME_VAL", 8, s.time_val, 0},
  };
  StatusCacheEntry *list[12];
  for (int i = 0; i < 11; i++) list[i] = &e[i];
  list[11] = nullptr;
  ASSERT_EQ(sc_get_group("PTZ_POSITION_IS2", list, 0), 11);
  EXPECT_EQ(s.pan_status, 0);
  EXPECT_GE(s.rate, 20);
  EXPECT_GT(s.time_val[0], 0);

  // All 17 keys are there.
  ScItem items[32];
  // There is room for 32, so a group with more than 17 keys would show as a higher count.
  EXPECT_EQ(sc_read_group_items("PTZ_POSITION_IS2", items, 32), 17);

  // While the pan axis moves its status is 1 and the degrees advance; at the end they stand
  // at the target with status 0.
  ASSERT_TRUE(StartWith(2, 5, {"--pan-speed", "120"}));
  g_autoptr(GVariant) r = Coord(2, "MovePTZ", Move(120, 0, 0, 0, 100, 0, 0));
  bool seen_moving = false;
  gfloat mid = 0;
  ASSERT_TRUE(WaitFor([&] {
    // list still points into s, so each read refreshes s for the checks below; a read that misses
    // a key counts as not yet.
    if (sc_get_group("PTZ_POSITION_IS2", list, 0) != 11) return false;
    // Strictly between the ends: the pan takes about one second and is polled every few
    // milliseconds, so some reads fall on the way.
    if (s.pan_status == 1 && s.pan > 0 && s.pan < 120) {
      seen_moving = true;
      mid = s.pan;
    }
    return s.pan_status == 0 && s.pan == 120.0f;
  }));
  EXPECT_TRUE(seen_moving);
  EXPECT_GT(mid, 0.0f);
  EXPECT_EQ(s.tilt_status, 0);
  EXPECT_EQ(s.zoom_status, 0);
  EXPECT_FLOAT_EQ(s.mag, 1.0f);
  EXPECT_EQ(s.zoom_orvex, 100);
}

// ---- Start and stop ----

TEST_F(SimulatorTest, ASecondSimulatorCannotOwnTheNames) {
  std::string binary = SimulatorProcess::BinaryPath();
  const gchar *argv[] = {binary.c_str(), "--no-status-cache", nullptr};
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                           nullptr, &out, &err, &status, nullptr));
  // Accepts a failed end of whatever kind; the text on stderr shows that the names were the
  // reason.
  EXPECT_FALSE(g_spawn_check_wait_status(status, nullptr));
  EXPECT_NE(std::string(err).find("cannot own the bus name com.tavoro.PTZ.Coordinator"),
            std::string::npos)
      << err;
  g_free(out);
  g_free(err);
  // The first one is untouched.
  g_autoptr(GVariant) r = Coord(1, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
}

TEST_F(SimulatorTest, SigtermLeavesCleanlyAndRemovesTheSockets) {
  // This test starts its own process to get at its pid and exit status, and that one needs the
  // names free.
  simulator_.Stop();
  std::string binary = SimulatorProcess::BinaryPath();
  std::string dir = socket_dir_ + "-own";
  const gchar *argv[] = {binary.c_str(), "--socket-dir", dir.c_str(), nullptr};
  GPid pid = 0;
  // Leaves the child for waitpid below; GLib would otherwise reap it and its status would be lost.
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                            nullptr, nullptr, &pid, nullptr));
  ASSERT_TRUE(WaitForBusName(kSocket, 10000));
  std::string path = GetSocketPath(1);
  EXPECT_EQ(path, dir + "/ch1.sock");
  EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  g_spawn_close_pid(pid);
  // A process killed by SIGTERM itself would not count as exited, so the signal must be handled
  // and lead to a normal exit with 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(WaitForBusNameGone(kCoordinator, 5000));
}

TEST(SimulatorHelpTest, HelpNamesEveryOption) {
  std::string binary = SimulatorProcess::BinaryPath();
  const gchar *argv[] = {binary.c_str(), "--help", nullptr};
  gchar *out = nullptr;
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                           nullptr, nullptr, &out, nullptr, &status, nullptr));
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  for (const char *option : {"--channels", "--max-presets", "--socket-dir", "--status-cache-dir",
                             "--pan-speed", "--pan-min", "--tilt-max", "--zoom-max", "--fail",
                             "--delay", "--home-pan", "--move-capabilities"})
    EXPECT_NE(std::string(out).find(option), std::string::npos) << option;
  g_free(out);
}

TEST(SimulatorHelpTest, BadCommandLinesExitWithCode2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--pan-min", "10", "--pan-max", "5"},
      {"--tilt-speed", "0"},
      {"--home-zoom", "nan"},
      {"--channels", "65"},
      {"--fail", "MovePTZ"},
      {"--fail", "MovePTZ:x"},
      {"--fail", "MovePTZ:1:not an error name"},
      {"--delay", "GotoHome:-5"},
      {"--time-scale", "-1"},
      {"--time-scale", "nan"},
      {"--no-such-option"},
      {"stray"},
  };
  for (const auto &extra : cases) {
    std::vector<std::string> args = {SimulatorProcess::BinaryPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<gchar *> argv;
    // argv borrows from the strings in args, which is why args is filled first and outlives the
    // spawn.
    for (auto &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    gchar *err = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                             nullptr, nullptr, &err, &status, nullptr));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << extra[0];
    EXPECT_NE(std::string(err).find("velmora-coordinator-sim: "), std::string::npos) << extra[0];
    g_free(err);
  }
}

}  // namespace
