// SPDX-License-Identifier: LGPL-2.1-or-later
#include "private_bus.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kConfigTemplate[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  %s
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
  <limit name="max_incoming_unix_fds">1024</limit>
  <limit name="max_outgoing_unix_fds">1024</limit>
  <limit name="max_connections_per_user">10000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
)";

std::string &service_dir() {
  static std::string dir;
  return dir;
}

}  // namespace

void PrivateBus::SetServiceDir(const std::string &dir) { service_dir() = dir; }

PrivateBus &PrivateBus::Get() {
  static PrivateBus *bus = [] {
    auto *b = new PrivateBus();
    b->Start();
    return b;
  }();
  return *bus;
}

void PrivateBus::Start() {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *dir = g_dir_make_tmp("velmora-bus-XXXXXX", &error);
  if (dir == nullptr) g_error("cannot make bus folder: %s", error->message);
  dir_ = dir;

  g_autofree gchar *servicedir =
      service_dir().empty()
          ? g_strdup("")
          : g_markup_printf_escaped("<servicedir>%s</servicedir>", service_dir().c_str());
  g_autofree gchar *config = g_strdup_printf(kConfigTemplate, dir, servicedir);
  g_autofree gchar *config_path = g_build_filename(dir, "bus.conf", nullptr);
  if (!g_file_set_contents(config_path, config, -1, &error))
    g_error("cannot write bus config: %s", error->message);

  const gchar *argv[] = {"dbus-daemon",       "--nofork", "--nopidfile",
                         "--print-address=1", nullptr,    nullptr};
  g_autofree gchar *config_arg = g_strdup_printf("--config-file=%s", config_path);
  argv[4] = config_arg;
  // The services the bus starts inherit its environment: they find the bus through it.
  g_autofree gchar *address = g_strdup_printf("unix:path=%s/system_bus_socket", dir);
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE);
  gint out_fd = -1;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                nullptr, nullptr, &pid_, nullptr, &out_fd, nullptr, &error))
    g_error("cannot start dbus-daemon: %s", error->message);

  // The daemon prints its address once it listens.
  std::string line;
  char c;
  while (read(out_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out_fd);
  if (line.empty()) g_error("dbus-daemon printed no address");
  address_ = line;
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);

  // GDBus ends the process when its shared system-bus connection closes; tests stop the
  // bus at exit, so keep the process alive when that happens.
  GDBusConnection *system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (system_bus == nullptr) g_error("cannot reach the private bus: %s", error->message);
  g_dbus_connection_set_exit_on_close(system_bus, FALSE);
  // GDBus holds the shared connection weakly; keep it for the life of the process so every
  // later g_bus_get on this bus returns this connection.
  system_bus_ = system_bus;
}

void PrivateBus::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
    pid_ = 0;
  }
  if (!dir_.empty()) {
    g_autofree gchar *sock = g_build_filename(dir_.c_str(), "system_bus_socket", nullptr);
    g_autofree gchar *conf = g_build_filename(dir_.c_str(), "bus.conf", nullptr);
    g_unlink(sock);
    g_unlink(conf);
    g_rmdir(dir_.c_str());
    dir_.clear();
  }
}

void PrivateBusEnvironment::SetUp() { PrivateBus::Get(); }

void PrivateBusEnvironment::TearDown() {
  // The process's shared system-bus connection would exit the process when the bus goes
  // away; the bus is stopped by the atexit handler instead, after gtest has reported.
}

bool RegisterPrivateBus() {
  ::testing::AddGlobalTestEnvironment(new PrivateBusEnvironment());
  std::atexit([] { PrivateBus::Get().Stop(); });
  return true;
}
