// SPDX-License-Identifier: LGPL-2.1-or-later
// The shipped D-Bus policy keeps the control interface from ordinary users while it leaves the
// Coordinator open to them: a bus of its own with the built policy file, a caller run as
// nobody. Needs root (to run that caller); skipped otherwise.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_test_util.h"

namespace {

// Everyone may connect and call; root may own names. The policy under test comes last, so
// its rules win where they apply.
const char kBusConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
  <policy user="root">
    <allow own="*"/>
  </policy>
  <include>%s</include>
</busconfig>
)";

TEST(ControlAccessTest, OnlyRootMayCallTheControlInterface) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as nobody";
  g_autofree gchar *setpriv = g_find_program_in_path("setpriv");
  if (setpriv == nullptr || getpwnam("nobody") == nullptr)
    GTEST_SKIP() << "needs setpriv and the account nobody";
  ASSERT_TRUE(g_file_test(VELMORA_BUILT_BUS_POLICY, G_FILE_TEST_EXISTS))
      << VELMORA_BUILT_BUS_POLICY;

  ScratchDir dir("velmora-policy-XXXXXX");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // nobody reaches the bus socket in it
  g_autofree gchar *config =
      g_strdup_printf(kBusConfig, dir.path().c_str(), VELMORA_BUILT_BUS_POLICY);
  std::string config_path = dir.Sub("bus.conf");
  ASSERT_TRUE(g_file_set_contents(config_path.c_str(), config, -1, nullptr));
  std::string config_arg = "--config-file=" + config_path;
  const gchar *argv[] = {"dbus-daemon", config_arg.c_str(),  "--nofork",
                         "--nopidfile", "--print-address=1", nullptr};
  GPid bus_pid = 0;
  gint out_fd = -1;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr,
                                       G_SPAWN_SEARCH_PATH, nullptr, nullptr, &bus_pid, nullptr,
                                       &out_fd, nullptr, &error))
      << error->message;
  std::string address;
  char c = 0;
  while (read(out_fd, &c, 1) == 1 && c != '\n') address += c;
  close(out_fd);
  ASSERT_FALSE(address.empty()) << "dbus-daemon did not start with the built policy";
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
  // Stopping the bus at the end must not end this process.
  g_dbus_connection_set_exit_on_close(Bus(), FALSE);

  {
    SimulatorProcess simulator;
    ASSERT_TRUE(simulator.Start(
        {"--channels", "1", "--no-status-cache", "--socket-dir", dir.Sub("sockets")}));
    const std::vector<std::string> as_nobody = {setpriv, "--reuid=nobody", "--regid=nogroup",
                                                "--clear-groups"};
    // The Coordinator answers anyone ...
    EXPECT_EQ(BusClient({"call", kCoordinator, ChannelPath(1),
                         "org.freedesktop.DBus.Introspectable", "Introspect"},
                        as_nobody)
                  .first_line(),
              "ok");
    // ... its control interface no one but root, at any of the three names.
    for (const char *name : {kCoordinator, kUserGroups, kSocket}) {
      EXPECT_EQ(
          BusClient({"call", name, kControlPath, kControl, "ClearCalls"}, as_nobody).first_line(),
          "org.freedesktop.DBus.Error.AccessDenied")
          << name;
      EXPECT_EQ(BusClient({"call", name, kControlPath, kControl, "ClearCalls"}).first_line(), "ok")
          << name;
    }
  }
  kill(bus_pid, SIGTERM);
  waitpid(bus_pid, nullptr, 0);
  g_spawn_close_pid(bus_pid);
}

}  // namespace
