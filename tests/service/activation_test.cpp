// SPDX-License-Identifier: LGPL-2.1-or-later
// D-Bus activation: the private bus knows the build tree's activation files and no
// Coordinator runs, so the library's first call must start the simulator.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <velmora.h>

#include <string>

#include "private_bus.h"
#include "test_config.h"

namespace {

std::string &status_cache_dir() {
  static std::string dir;
  return dir;
}

// The activated simulator inherits the bus's environment, set here before the bus starts:
// the configuration file and the status cache folder.
TestConfig config;
const bool kBus = [] {
  config.Set(2, 8);
  g_autofree gchar *dir = g_dir_make_tmp("velmora-activation-XXXXXX", nullptr);
  status_cache_dir() = dir;
  g_setenv("VELMORA_STATUS_CACHE_DIR", dir, TRUE);
  PrivateBus::SetServiceDir(VELMORA_TEST_SERVICE_DIR);
  return RegisterPrivateBus();
}();

GVariant *bus_call(const char *method, GVariant *args, const char *reply_type) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_autoptr(GError) error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
  return reply;
}

bool has_owner(const char *name) {
  g_autoptr(GVariant) reply = bus_call("NameHasOwner", g_variant_new("(s)", name), "(b)");
  gboolean owned = FALSE;
  if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
  return owned;
}

TEST(Activation, FirstLibraryCallStartsTheSimulator) {
  for (const char *name : {"com.tavoro.PTZ.Coordinator", "com.tavoro.PTZ.Coordinator.UserGroups",
                           "com.tavoro.PTZ.Coordinator.Socket"})
    ASSERT_FALSE(has_owner(name)) << name << " is owned before any call";

  ASSERT_TRUE(velmora_init());
  g_autoptr(GError) error = nullptr;
  PTZDriverCapabilities *caps = nullptr;
  ASSERT_TRUE(velmora_get_ptz_driver_capabilities(2, &caps, &error))
      << (error ? error->message : "");
  EXPECT_EQ(caps->move_capabilities, 63);
  g_free(caps);

  // The owner is the build tree's simulator, started by the bus.
  g_autoptr(GVariant) pid_reply = bus_call(
      "GetConnectionUnixProcessID", g_variant_new("(s)", "com.tavoro.PTZ.Coordinator"), "(u)");
  ASSERT_NE(pid_reply, nullptr);
  guint32 pid = 0;
  g_variant_get(pid_reply, "(u)", &pid);
  g_autofree gchar *exe_link = g_strdup_printf("/proc/%u/exe", pid);
  g_autofree gchar *exe = g_file_read_link(exe_link, nullptr);
  g_autofree gchar *expected = g_canonicalize_filename(VELMORA_SIMULATOR_PATH, nullptr);
  EXPECT_STREQ(exe, expected);

  // The whole service came up from that one call: a socket command, and the status cache in
  // the folder the environment named.
  gint reply1 = 0, reply2 = 0, reply3 = 0;
  EXPECT_TRUE(
      velmora_queue(1, 1, "activation", 1, 1, &reply1, &reply2, &reply3, nullptr, nullptr, &error))
      << (error ? error->message : "");
  PTZStatus *status = nullptr;
  EXPECT_TRUE(velmora_get_ptz_status(1, &status, &error)) << (error ? error->message : "");
  g_free(status);

  velmora_cleanup();
  kill(static_cast<pid_t>(pid), SIGTERM);
  for (int i = 0; i < 100 && has_owner("com.tavoro.PTZ.Coordinator"); i++) g_usleep(50 * 1000);
  if (GDir *dir = g_dir_open(status_cache_dir().c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir)) {
      g_autofree gchar *path = g_build_filename(status_cache_dir().c_str(), name, nullptr);
      g_unlink(path);
    }
    g_dir_close(dir);
  }
  g_rmdir(status_cache_dir().c_str());
}

}  // namespace
