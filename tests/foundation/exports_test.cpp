// The shared library exports exactly its public names and carries its soname.
#include <gtest/gtest.h>
#include <velmora.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

const std::set<std::string> kExported = {
    "velmora_error_quark",
    "velmora_init",
    "velmora_cleanup",
    "velmora_get_num_video_channels",
    "velmora_get_max_num_ptz_presets",
    "velmora_get_ptz_status",
    "velmora_get_ptz_limits",
    "velmora_is_ptz_moving",
    "velmora_move_ptz_orvex",
    "velmora_remove_preset_number",
    "velmora_remove_preset_name",
    "velmora_set_preset_number",
    "velmora_set_preset_name",
    "velmora_goto_preset_number",
    "velmora_goto_preset_name",
    "velmora_goto_home",
    "velmora_query_presets",
    "velmora_create_preset_name",
    "velmora_get_ptz_driver_capabilities",
    "velmora_add_user_group",
    "velmora_remove_user_group",
    "velmora_subscribe_event_ptz_moving",
    "velmora_unsubscribe_event",
    "velmora_move_ptz_ext",
    "velmora_queue",
    "velmora_image",
    "velmora_auxiliary",
    "velmora_osd_menu",
    "velmora_interface_dbus_init",
    "velmora_interface_dbus_clean_up",
    "velmora_interface_socket_init",
    "velmora_interface_socket_clean_up",
    "velmora_interface_dbus_get_coordinator_property",
    "velmora_interface_dbus_move_ptz_orvex",
    "velmora_interface_dbus_remove_preset_number",
    "velmora_interface_dbus_remove_preset_name",
    "velmora_interface_dbus_set_preset_number",
    "velmora_interface_dbus_set_preset_name",
    "velmora_interface_dbus_goto_preset_number",
    "velmora_interface_dbus_goto_preset_name",
    "velmora_interface_dbus_goto_home",
    "velmora_interface_dbus_query_presets",
    "velmora_interface_dbus_create_preset_name",
    "velmora_interface_dbus_add_user_group",
    "velmora_interface_dbus_remove_user_group",
    "get_user_group_dbus_proxy",
    "velmora_interface_dbus_subscribe_event_ptz_moving",
    "velmora_interface_dbus_unsubscribe_event",
    "velmora_interface_dbus_get_video_channel_from_event",
    "get_server_socket_fd_and_path",
    "ptz_ss_user_data_destroy",
    "velmora_interface_socket_execute",
    "velmora_interface_socket_async_send",
    "velmora_interface_socket_move_ptz_ext",
    "velmora_interface_socket_queue",
    "velmora_interface_socket_image",
    "velmora_interface_socket_auxiliary",
    "velmora_interface_socket_osd_menu",
    "g__clientlock_lock",
    "g__counterlock_lock",
    "g__cblistlock_lock",
};

TEST(Exports, DynamicSymbolTableHoldsExactlyThePublicNames) {
  // Defined dynamic symbols, without the version node itself.
  std::string out = RunCommand(std::string("nm -D --defined-only --format=posix ") +
                               VELMORA_LIBRARY_PATH);
  ASSERT_FALSE(out.empty());
  std::set<std::string> exported;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    std::string name = line.substr(0, line.find(' '));
    size_t at = name.find('@');
    if (at != std::string::npos) name = name.substr(0, at);
    if (name.empty() || name == "VELMORA_1") continue;
    exported.insert(name);
  }
  EXPECT_EQ(exported, kExported);
}

TEST(Exports, LockSymbolsAreData) {
  std::string out = RunCommand(std::string("nm -D --defined-only ") + VELMORA_LIBRARY_PATH +
                               " | grep ' g__'");
  for (const char *lock : {"g__clientlock_lock", "g__counterlock_lock", "g__cblistlock_lock"}) {
    // B: zero-initialised data.
    EXPECT_NE(out.find(std::string(" B ") + lock), std::string::npos) << lock;
  }
}

TEST(Exports, SonameIsVersioned) {
  std::string out = RunCommand(std::string("readelf -d ") + VELMORA_LIBRARY_PATH);
  EXPECT_NE(out.find("Library soname: [libvelmora.so.1]"), std::string::npos) << out;
}

TEST(Exports, HeaderCompilesAsCxx) {
  // This file includes the header as C++; the lock objects link with C names.
  EXPECT_NE(&G_LOCK_NAME(clientlock), nullptr);
  EXPECT_EQ(VELMORA_ERROR_CODE, 127);
}

}  // namespace
