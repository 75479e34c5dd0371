// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator_fixture.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>

// Builds the folders, configuration file and environment that the simulator runs on, and removes
// them afterwards. SimulatorWorld derives its paths from a ScratchDir and exports two of them
// before a simulator is spawned, since the child inherits the environment. Its members are
// destroyed in reverse order, so the simulator stops before its folder is deleted.
ScratchDir::ScratchDir(const char *name_template) {
  g_autofree gchar *dir = g_dir_make_tmp(name_template, nullptr);
  if (dir == nullptr) ADD_FAILURE() << "cannot make a temporary folder";
  // An empty path marks the failed case and keeps the destructor from removing anything.
  path_ = dir != nullptr ? dir : "";
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) {
    EXPECT_TRUE(RemoveTree(path_)) << path_;
  }
}

std::string ScratchDir::Sub(const char *name, bool create) const {
  g_autofree gchar *path = g_build_filename(path_.c_str(), name, nullptr);
  if (create) g_mkdir_with_parents(path, 0700);
  return path;
}

bool RemoveTree(const std::string &path) {
  // A link to a folder is removed as a link, without descending into its target.
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) &&
      !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK)) {
    g_autoptr(GDir) dir = g_dir_open(path.c_str(), 0, nullptr);
    for (const gchar *name; dir != nullptr && (name = g_dir_read_name(dir)) != nullptr;) {
      g_autofree gchar *child = g_build_filename(path.c_str(), name, nullptr);
      // The result can be ignored: a child that stays makes the removal of its parent folder fail
      // below.
      RemoveTree(child);
    }
  }
  return g_remove(path.c_str()) == 0 || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

std::vector<std::string> FastHeadArgs() {
  return {"--pan-speed", "180", "--tilt-speed", "180", "--zoom-speed", "20"};
}

SimulatorWorld::SimulatorWorld(const char *name_template)
    : dir_(name_template),
      config_path_(dir_.Sub("framework.conf")),
      cache_dir_(dir_.Sub("cache", true)),
      socket_dir_(dir_.Sub("sockets")) {
  g_setenv("VELMORA_FRAMEWORK_CONF", config_path_.c_str(), TRUE);
  g_setenv("VELMORA_STATUS_CACHE_DIR", cache_dir_.c_str(), TRUE);
}

void SimulatorWorld::WriteConfig(const std::string &contents) {
  EXPECT_TRUE(g_file_set_contents(config_path_.c_str(), contents.c_str(), -1, nullptr));
}

void SimulatorWorld::WriteConfig(int channels, int max_presets) {
  WriteConfig("[PTZProperties]\nChannels=" + std::to_string(channels) +
              "\nMaxPresets=" + std::to_string(max_presets) + "\n");
}

bool SimulatorWorld::StartSimulator(int channels, int max_presets, std::vector<std::string> args,
                                    SimulatorProcess::Control control) {
  // The old simulator is stopped first, so it does not run on while its configuration is replaced.
  simulator_.Stop();
  WriteConfig(channels, max_presets);
  args.insert(args.begin(), {"--socket-dir", socket_dir_});
  return simulator_.Start(args, control);
}

bool SimulatorWorld::SimulatorAlive() const {
  return simulator_.running() && kill(simulator_.pid(), 0) == 0;
}
