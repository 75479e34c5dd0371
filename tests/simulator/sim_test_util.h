/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Helpers of the simulator tests: raw GDBus calls on the simulator's objects, its control
// interface, raw frames on its command sockets, and the fixture that starts it.
#ifndef VELMORA_TESTS_SIM_TEST_UTIL_H
#define VELMORA_TESTS_SIM_TEST_UTIL_H

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "private_bus.h"
#include "simulator_fixture.h"
#include "status_cache.h"
#include "velmora_common/ownership.h"
#include "velmora_common/ptz_serialize.h"
#include "velmora_common/ptz_socket_client.h"
#include "velmora_common/wire.h"

// Each of the Coordinator's bus names is also the name of its interface.
constexpr const char *kCoordinator = VELMORA_BUS_COORDINATOR_NAME;
constexpr const char *kUserGroups = VELMORA_BUS_USER_GROUPS_NAME;
constexpr const char *kSocket = VELMORA_BUS_SOCKET_NAME;
constexpr const char *kControl = VELMORA_BUS_SIM_CONTROL_INTERFACE;
constexpr const char *kControlPath = VELMORA_BUS_SIM_CONTROL_PATH;
constexpr const char *kUserGroupsPath = VELMORA_BUS_USER_GROUPS_PATH;
// Prefix of the simulator's own D-Bus error names.
constexpr const char *kErr = "org.velmora.Simulator.Error.";
constexpr gint32 kSocketErrorDomain = VELMORA_SIM_SOCKET_ERROR_DOMAIN;

std::string ChannelPath(int channel);
std::string SocketPath(int channel);
GDBusConnection *Bus();

// Remote D-Bus error name of error, or "" for none.
std::string ErrorName(const GError *error);

// One synchronous call; returns the reply (NULL on error, with *error_name set).
GVariant *Call(const char *destination, const std::string &path, const char *interface,
               const char *method, GVariant *parameters, const char *reply_type = nullptr,
               std::string *error_name = nullptr, int timeout_ms = 5000);
// A call on channel's Coordinator object that must succeed.
GVariant *Coord(int channel, const char *method, GVariant *parameters,
                const char *reply_type = nullptr);
// Error name of a call that must fail on channel's Coordinator object.
std::string CoordError(int channel, const char *method, GVariant *parameters);
// An int property of channel's Coordinator object, read with Properties.Get (-1 on failure).
gint32 IntProperty(int channel, const char *name);
// A call on the control interface that must succeed.
void Control(const char *method, GVariant *parameters);

struct Position {
  double pan = 0, tilt = 0, zoom = 0;
  bool moving = false;
};
Position GetPosition(int channel);

// Polls condition (pumping the default main context for signals) until it holds or ~10 s
// have passed.
template <typename F>
bool WaitFor(F condition) {
  for (int i = 0; i < 2000; i++) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (condition()) return true;
    g_usleep(5000);
  }
  return false;
}
Position WaitStill(int channel);

// MovePTZ's arguments.
GVariant *Move(double pan, int pan_mode, double tilt, int tilt_mode, int zoom, int zoom_mode,
               int speed);
std::vector<std::string> QueryPresets(int channel, bool only_set);
gint32 CreatePreset(int channel, const char *name);

// What GetCalls recorded.
struct Calls {
  std::vector<std::string> paths, methods;
  std::vector<GVariant *> args;
  Calls() = default;
  Calls(const Calls &) = delete;
  Calls &operator=(const Calls &) = delete;
  ~Calls();
};
void GetCalls(Calls *calls);

// Reply of GetSocket as a message, to look at its descriptor list.
GDBusMessage *GetSocketMessage(int channel);
std::string GetSocketPath(int channel);

using ArrayPtr = velmora::ByteArrayPtr;

// A request frame around payload.
GArray *RequestFrame(guint32 command, guint32 sequence, GArray *payload);

// A reply frame taken apart.
struct Reply {
  gint result = 0;
  guint32 command = 0, sequence = 0;
  gint32 length = 0;
  std::vector<guint8> payload;
  // For error replies.
  gint32 domain = 0, code = 0;
  std::string message;
  std::vector<gint32> Ints() const;
};
Reply Send(PtzSocketClient *client, guint32 command, guint32 sequence, GArray *payload);
// Payload: a string, then integers.
GArray *Payload(const char *tag, std::vector<gint32> ints);

// sim_bus_client (sim_bus_client.cpp), a bus client in a process of its own, run with args
// after prefix (a command to run it under, such as setpriv). The constructor reads its first
// line of output; the destructor kills it if it still runs.
class BusClient {
 public:
  explicit BusClient(const std::vector<std::string> &args,
                     const std::vector<std::string> &prefix = {});
  ~BusClient();
  BusClient(const BusClient &) = delete;
  BusClient &operator=(const BusClient &) = delete;

  const std::string &first_line() const { return first_line_; }
  // Waits for it to end by itself; true when it exited with code 0.
  bool Exited();
  // SIGKILL, and waits for it.
  void Kill();

 private:
  GSubprocess *process_ = nullptr;
  std::string first_line_;
};

// Starts the simulator with two channels of five presets and a fast head before each test;
// a test may restart it with other settings.
class SimulatorTest : public SimulatorFixture {
 protected:
  SimulatorTest() : SimulatorFixture("velmora-simtest-XXXXXX") {}
  void SetUp() override { ASSERT_TRUE(StartWith(2, 5)); }

  bool StartWith(int channels, int max_presets, std::vector<std::string> args = {},
                 SimulatorProcess::Control control = SimulatorProcess::Control::kServed) {
    std::vector<std::string> all = FastHeadArgs();
    all.insert(all.end(), args.begin(), args.end());
    bool started = StartSimulator(channels, max_presets, all, control);
    sc_reader_reset();  // a new cache for every simulator
    return started;
  }
  bool Alive() const { return SimulatorAlive(); }
};

#endif
