// SPDX-License-Identifier: LGPL-2.1-or-later
// The command socket is usable by every account the bus lets ask for it: the simulator runs as
// root with its socket folder and sockets mode 0755 (no other account may connect by path),
// and the library, run as "nobody", still gets its commands answered on the descriptor that
// "GetSocket" hands over.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "private_bus.h"
#include "simulator_fixture.h"

namespace {

const bool kBus = RegisterPrivateBus();

// The folder of a "unix:path=..." address.
std::string AddressFolder(const std::string &address) {
  const std::string prefix = "unix:path=";
  std::string path = address.substr(prefix.size(), address.find(',') - prefix.size());
  return path.substr(0, path.rfind('/'));
}

class SocketAccountTest : public SimulatorFixture {};

// Whether another account can reach path: every folder above it must let others through
// (a package build runs in a private temporary folder, for example).
bool ReachableByOthers(const std::string &path) {
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  while (true) {
    struct stat st;
    if (stat(dir, &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (g_strcmp0(dir, "/") == 0) return true;
    gchar *parent = g_path_get_dirname(dir);
    g_free(dir);
    dir = parent;
  }
}

TEST_F(SocketAccountTest, AnotherAccountUsesTheHandedOverSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the library as another account";
  g_autofree gchar *setpriv = g_find_program_in_path("setpriv");
  if (setpriv == nullptr) GTEST_SKIP() << "no setpriv";
  if (!ReachableByOthers(VELMORA_HELPER))
    GTEST_SKIP() << "the build tree cannot be reached by another account";
  ASSERT_TRUE(StartSimulator(1, 8));
  // The other account may reach the bus and read the configuration, but not open the sockets.
  g_chmod(AddressFolder(PrivateBus::Get().address()).c_str(), 0755);
  g_chmod(dir_.path().c_str(), 0755);
  g_chmod(config_path_.c_str(), 0644);
  g_chmod(cache_dir_.c_str(), 0755);
  ASSERT_EQ(g_chmod(socket_dir_.c_str(), 0755), 0);
  std::string socket = socket_dir_ + "/ch1.sock";
  ASSERT_EQ(g_chmod(socket.c_str(), 0755), 0);

  const gchar *argv[] = {"setpriv",        "--reuid=nobody", "--regid=nogroup",
                         "--clear-groups", VELMORA_HELPER,   nullptr};
  gint status = -1;
  g_autofree gchar *err = nullptr;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, nullptr, &err, &status, &error))
      << error->message;
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << err;
}

}  // namespace
