// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's configuration and command line, and how it starts and stops.
#include <signal.h>
#include <sys/wait.h>

#include "sim_test_util.h"

namespace {

// Runs the simulator binary with chosen options and checks what it accepts, which bus names and
// sockets it holds, and how it exits. The fixture tests begin with a simulator on two channels of
// five presets; they restart it with other settings, or stop it to spawn one of their own. The
// help tests need no running simulator and look at the exit status and output alone. The private
// bus is registered while the file's statics are initialized, before the tests run.
const bool kBus = RegisterPrivateBus();

TEST_F(SimulatorTest, ChannelsAndPresetsComeFromTheConfiguration) {
  // Two channels: a third has no object.
  EXPECT_NE(CoordError(3, "GotoHome", g_variant_new("(sii)", "t", 1, 0)), "");
  g_autoptr(GVariant) r2 = Coord(2, "GotoHome", g_variant_new("(sii)", "t", 1, 0));
  // MaxPresets 5.
  g_autoptr(GVariant) r5 = Coord(1, "SetPresetNumber", g_variant_new("(siib)", "t", 1, 5, TRUE));
  // The limit is inclusive: 5 was accepted just above, and 6 is the first number refused.
  EXPECT_EQ(CoordError(1, "SetPresetNumber", g_variant_new("(siib)", "t", 1, 6, TRUE)),
            std::string(kErr) + "InvalidArgument");
  // Channels=0 means one channel; options override the configuration.
  ASSERT_TRUE(StartWith(0, 5));
  EXPECT_NE(CoordError(2, "GotoHome", g_variant_new("(sii)", "t", 1, 0)), "");
  // The configuration still says one channel and five presets, so channel 3 and preset 9 work only
  // if the options win.
  ASSERT_TRUE(StartWith(1, 5, {"--channels", "3", "--max-presets", "9"}));
  g_autoptr(GVariant) r3 = Coord(3, "SetPresetNumber", g_variant_new("(siib)", "t", 1, 9, TRUE));
}

TEST_F(SimulatorTest, ASecondSimulatorCannotOwnTheNames) {
  std::string binary = SimulatorProcess::BinaryPath();
  const gchar *argv[] = {binary.c_str(), "--no-status-cache", nullptr};
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                           nullptr, &out, &err, &status, nullptr));
  // True only for exit status 0, so a failed start of whatever status passes here; the message
  // below pins the reason.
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
  // The fixture's simulator holds the bus names, and the one spawned here could not take them
  // while it runs.
  simulator_.Stop();
  std::string binary = SimulatorProcess::BinaryPath();
  std::string dir = socket_dir_ + "-own";
  const gchar *argv[] = {binary.c_str(), "--socket-dir", dir.c_str(), nullptr};
  GPid pid = 0;
  // Without the DO_NOT_REAP_CHILD flag GLib would reap the child itself and waitpid below could
  // not get its status.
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
  // False if the signal itself had killed the process, so this shows that SIGTERM is handled and
  // ends in a normal exit.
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
  for (const char *option :
       {"--channels", "--max-presets", "--socket-dir", "--status-cache-dir", "--pan-speed",
        "--pan-min", "--tilt-max", "--zoom-max", "--fail", "--delay", "--home-pan",
        "--move-capabilities", "--time-scale", "--test-control"})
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
    // The pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn returns.
    for (auto &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    gchar *err = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                             nullptr, nullptr, &err, &status, nullptr));
    EXPECT_TRUE(WIFEXITED(status));
    // A bad command line has to give exactly 2; another failure status would not do.
    EXPECT_EQ(WEXITSTATUS(status), 2) << extra[0];
    EXPECT_NE(std::string(err).find("velmora-coordinator-sim: "), std::string::npos) << extra[0];
    g_free(err);
  }
}

}  // namespace
