/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The world most tests run in: the private system bus, a scratch folder holding a framework
// configuration, a status-cache folder and the simulator's socket folder, and the simulator
// itself on top of them.
#ifndef VELMORA_TESTS_SIMULATOR_FIXTURE_H
#define VELMORA_TESTS_SIMULATOR_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator_process.h"

// A folder under the temporary directory, removed with everything in it when destroyed.
class ScratchDir {
 public:
  // name_template ends in "XXXXXX", as for g_dir_make_tmp.
  explicit ScratchDir(const char *name_template);
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  // Path of name inside the folder; with create, the subfolder is made first.
  std::string Sub(const char *name, bool create = false) const;

 private:
  std::string path_;
};

// Removes path and, for a folder, everything below it. False when something stayed.
bool RemoveTree(const std::string &path);

// Simulator speeds that make a whole-range move take about a second.
std::vector<std::string> FastHeadArgs();

// A scratch folder with the framework configuration, the status-cache folder and the
// simulator's socket folder in it, and the simulator on them. VELMORA_FRAMEWORK_CONF and
// VELMORA_STATUS_CACHE_DIR name the folder's files, so the simulator and the library in the
// test process read the same configuration and cache.
class SimulatorWorld {
 public:
  explicit SimulatorWorld(const char *name_template = "velmora-test-XXXXXX");
  SimulatorWorld(const SimulatorWorld &) = delete;
  SimulatorWorld &operator=(const SimulatorWorld &) = delete;

  // Writes the configuration (channels, max_presets) and (re)starts the simulator with
  // --socket-dir in the scratch folder and then args, serving its control interface unless
  // control says otherwise. False when it did not come up.
  bool StartSimulator(int channels, int max_presets, std::vector<std::string> args = {},
                      SimulatorProcess::Control control = SimulatorProcess::Control::kServed);
  // Writes the configuration file as it stands (any contents, also not INI).
  void WriteConfig(const std::string &contents);
  // Writes a configuration of channels and max_presets.
  void WriteConfig(int channels, int max_presets);
  bool SimulatorAlive() const;

  ScratchDir dir_;
  std::string config_path_;
  std::string cache_dir_;
  std::string socket_dir_;
  SimulatorProcess simulator_;
};

// The world as a gtest fixture, for tests that start the simulator per test. The simulator
// stops in TearDown, the folder goes with the fixture.
class SimulatorFixture : public ::testing::Test, protected SimulatorWorld {
 protected:
  explicit SimulatorFixture(const char *name_template = "velmora-test-XXXXXX")
      : SimulatorWorld(name_template) {}
  void TearDown() override { simulator_.Stop(); }
};

#endif
