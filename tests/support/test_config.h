/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A framework configuration file of the test's own, named by VELMORA_FRAMEWORK_CONF.
#ifndef VELMORA_TESTS_TEST_CONFIG_H
#define VELMORA_TESTS_TEST_CONFIG_H

#include <glib.h>
#include <glib/gstdio.h>

#include <string>

class TestConfig {
 public:
  TestConfig() {
    gchar *dir = g_dir_make_tmp("velmora-conf-XXXXXX", nullptr);
    dir_ = dir;
    g_free(dir);
    path_ = dir_ + "/framework.conf";
    g_setenv("VELMORA_FRAMEWORK_CONF", path_.c_str(), TRUE);
  }
  ~TestConfig() {
    g_unlink(path_.c_str());
    g_rmdir(dir_.c_str());
  }
  // Writes the file; contents may be anything, also not INI.
  void Write(const std::string &contents) {
    g_file_set_contents(path_.c_str(), contents.c_str(), -1, nullptr);
  }
  void Set(int channels, int max_presets) {
    Write("[PTZProperties]\nChannels=" + std::to_string(channels) +
          "\nMaxPresets=" + std::to_string(max_presets) + "\n");
  }
  void Remove() { g_unlink(path_.c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

#endif
