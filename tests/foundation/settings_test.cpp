// SPDX-License-Identifier: LGPL-2.1-or-later
// Settings: the GKeyFile reader and the configuration path override.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <velmora_common/ptz_settings.h>

#include <string>

namespace {

// The settings functions take no handle, so what is loaded belongs to the process. TearDown
// unloads it to keep one test's values from reaching the next, and each test works in its own
// temporary folder.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = g_dir_make_tmp("velmora-settings-XXXXXX", nullptr); }
  void TearDown() override {
    ptz_settings_unload();
    g_unlink(path_.c_str());
    // This removes only an empty folder, so a test that makes more files than the one from Write
    // must delete them itself.
    g_rmdir(dir_);
    g_free(dir_);
  }
  // Replaces the same file at each call. The pointer belongs to path_, so load the file before
  // calling Write again.
  const char *Write(const char *contents) {
    path_ = std::string(dir_) + "/framework.conf";
    g_file_set_contents(path_.c_str(), contents, -1, nullptr);
    return path_.c_str();
  }
  gchar *dir_ = nullptr;
  std::string path_;
};

TEST_F(SettingsTest, ReadsIntegersAndLeavesMissingOnesUntouched) {
  const gchar *files[] = {Write("[PTZProperties]\nChannels=2\nMaxPresets=-3\nBad=2x\n"), nullptr};
  EXPECT_TRUE(ptz_settings_load_config(files, nullptr));
  gint value = 99;
  EXPECT_TRUE(ptz_settings_get_custom_int("PTZProperties", "Channels", &value));
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(ptz_settings_get_custom_int("PTZProperties", "MaxPresets", &value));
  EXPECT_EQ(value, -3);
  value = 99;
  // 2x starts with a digit but is not a whole number, so it must fail like an absent key, and the
  // 99 shows that failure leaves the output alone.
  for (const char *key : {"Bad", "Missing"}) {
    EXPECT_FALSE(ptz_settings_get_custom_int("PTZProperties", key, &value)) << key;
    EXPECT_EQ(value, 99) << key;
  }
  EXPECT_FALSE(ptz_settings_get_custom_int("Other", "Channels", &value));
  EXPECT_EQ(value, 99);
}

TEST_F(SettingsTest, MissingOrMalformedFileHoldsNoSettings) {
  const gchar *good[] = {Write("[PTZProperties]\nChannels=4\n"), nullptr};
  // Loaded first so that the failed loads have something to clear: without that, the lookups below
  // would still find Channels as 4.
  ASSERT_TRUE(ptz_settings_load_config(good, nullptr));
  const char *bad_contents[] = {"no section here\n", "[PTZProperties\nChannels=3\n"};
  for (const char *contents : bad_contents) {
    const gchar *files[] = {Write(contents), nullptr};
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(ptz_settings_load_config(files, &error));
    EXPECT_NE(error, nullptr);
    gint value = 7;
    EXPECT_FALSE(ptz_settings_get_custom_int("PTZProperties", "Channels", &value));
    EXPECT_EQ(value, 7);
  }
  const gchar *missing[] = {"/nonexistent/framework.conf", nullptr};
  EXPECT_FALSE(ptz_settings_load_config(missing, nullptr));
}

// Files that are not a plain configuration are refused without blocking or reading them
// whole, and leave no settings behind (so the callers keep their defaults).
TEST_F(SettingsTest, RefusesWhatIsNotASmallRegularFile) {
  // Opening a FIFO to read normally waits for a writer, and there is none, so a plain open would
  // hang the test.
  std::string fifo = std::string(dir_) + "/fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = std::string(dir_) + "/folder.conf";
  ASSERT_EQ(g_mkdir(folder.c_str(), 0700), 0);
  std::string big = std::string(dir_) + "/big.conf";
  {
    std::string contents = "[PTZProperties]\nChannels=4\n#";
    // The padding continues the comment begun by #, so the text stays valid and one byte over the
    // limit is the only ground for refusal.
    contents.resize(PTZ_SETTINGS_MAX_FILE_SIZE + 1, 'x');
    ASSERT_TRUE(g_file_set_contents(big.c_str(), contents.c_str(), -1, nullptr));
  }
  const char *refused[] = {fifo.c_str(), folder.c_str(), "/dev/zero", big.c_str()};
  for (const char *path : refused) {
    SCOPED_TRACE(path);
    // Reloaded in each round, since the refused file before it has cleared the settings.
    const gchar *good[] = {Write("[PTZProperties]\nChannels=4\n"), nullptr};
    ASSERT_TRUE(ptz_settings_load_config(good, nullptr));
    const gchar *files[] = {path, nullptr};
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(ptz_settings_load_config(files, &error));
    EXPECT_NE(error, nullptr);
    gint value = 7;
    EXPECT_FALSE(ptz_settings_get_custom_int("PTZProperties", "Channels", &value));
    EXPECT_EQ(value, 7);
  }
  // A file at the limit is still read.
  {
    std::string contents = "[PTZProperties]\nChannels=4\n#";
    contents.resize(PTZ_SETTINGS_MAX_FILE_SIZE, 'x');
    ASSERT_TRUE(g_file_set_contents(big.c_str(), contents.c_str(), -1, nullptr));
    const gchar *files[] = {big.c_str(), nullptr};
    EXPECT_TRUE(ptz_settings_load_config(files, nullptr));
    gint value = 0;
    EXPECT_TRUE(ptz_settings_get_custom_int("PTZProperties", "Channels", &value));
    EXPECT_EQ(value, 4);
  }
  g_unlink(fifo.c_str());
  g_rmdir(folder.c_str());
  g_unlink(big.c_str());
}

TEST_F(SettingsTest, EnvironmentNamesAnotherFile) {
  // The variable may already be set where the tests run, so the default path is checked with it
  // removed.
  g_unsetenv(PTZ_FRAMEWORK_CONFIG_ENV);
  EXPECT_STREQ(ptz_settings_framework_config_path(), "/usr/share/ptz/framework.conf");
  g_setenv(PTZ_FRAMEWORK_CONFIG_ENV, "", TRUE);
  EXPECT_STREQ(ptz_settings_framework_config_path(), "/usr/share/ptz/framework.conf");
  g_setenv(PTZ_FRAMEWORK_CONFIG_ENV, "/tmp/x.conf", TRUE);
  EXPECT_STREQ(ptz_settings_framework_config_path(), "/tmp/x.conf");
  g_unsetenv(PTZ_FRAMEWORK_CONFIG_ENV);
}

}  // namespace
