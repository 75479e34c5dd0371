/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A private dbus-daemon configured as the system bus, for tests.
#ifndef VELMORA_TESTS_PRIVATE_BUS_H
#define VELMORA_TESTS_PRIVATE_BUS_H

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

// Starts a dbus-daemon with its own configuration, listening on a Unix socket in a
// temporary folder, and exports its address as DBUS_SYSTEM_BUS_ADDRESS. The bus lives for
// the whole test binary: GDBus keeps one shared system-bus connection per process, and
// closing that connection would end the process.
class PrivateBus {
 public:
  // Starts the bus once per process (later calls return the same bus).
  static PrivateBus &Get();
  // Before the first Get(): a folder of D-Bus activation files the bus starts services from
  // (they inherit the test's environment). Without it the bus activates nothing.
  static void SetServiceDir(const std::string &dir);

  const std::string &address() const { return address_; }
  GPid pid() const { return pid_; }
  void Stop();

 private:
  PrivateBus() = default;
  void Start();

  std::string dir_;
  std::string address_;
  GPid pid_ = 0;
  GDBusConnection *system_bus_ = nullptr;
};

// gtest environment that starts the bus before the first test and stops it after the last.
class PrivateBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Registers PrivateBusEnvironment; use once per test binary:
//   static const bool kBus = RegisterPrivateBus();
bool RegisterPrivateBus();

#endif
