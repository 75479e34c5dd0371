/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The Coordinator simulator as a child process of a test.
#ifndef VELMORA_TESTS_SIMULATOR_PROCESS_H
#define VELMORA_TESTS_SIMULATOR_PROCESS_H

#include <glib.h>

#include <string>
#include <vector>

// Starts the simulator binary on the private bus (DBUS_SYSTEM_BUS_ADDRESS must be set, see
// PrivateBus) and waits until it owns its bus names. Stops it (SIGTERM, then SIGKILL) when
// destroyed.
class SimulatorProcess {
 public:
  SimulatorProcess() = default;
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess &) = delete;
  SimulatorProcess &operator=(const SimulatorProcess &) = delete;

  // Whether the simulator serves its control interface (--test-control). Tests drive it
  // through that interface, so they have it unless they ask otherwise.
  enum class Control { kServed, kAbsent };

  // extra_args are appended to the simulator's command line. Returns false when it did
  // not come up within a few seconds.
  bool Start(const std::vector<std::string> &extra_args = {}, Control control = Control::kServed);
  // SIGTERM and wait.
  void Stop();
  // SIGKILL and wait: the Coordinator vanishing mid-call.
  void Kill();
  bool running() const { return pid_ > 0; }
  GPid pid() const { return pid_; }

  // Path of the simulator binary (from the build).
  static std::string BinaryPath();

 private:
  void Signal(int sig);
  GPid pid_ = 0;
};

// Waits until name has an owner on the system bus (or timeout_ms passes).
bool WaitForBusName(const char *name, int timeout_ms);
// Waits until name has no owner.
bool WaitForBusNameGone(const char *name, int timeout_ms);

#endif
