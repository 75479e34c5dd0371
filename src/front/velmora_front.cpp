// SPDX-License-Identifier: LGPL-2.1-or-later
// Library frame: error domain, configuration, lifecycle and the channel check.
#include <velmora.h>
#include <velmora_common/ptz_settings.h>

#include "front/front_internal.h"

namespace {

// Channel numbers are 16 bits wide on the bus layer's side; a larger configured count would
// only make init allocate tables for channels that cannot be addressed (a count near
// G_MAXINT exhausts memory).
constexpr gint kMaxChannels = G_MAXUINT16;

// Front state. No lock: init and cleanup do not run concurrently with each other or with
// the layers' operations. The status queries and the count getters may run while init
// does, so both counts are stored and loaded atomically, each written once per init with
// its final value. Both survive velmora_cleanup, so the channel check keeps passing
// afterwards.
gint front_channels = 0;
gint front_max_presets = 0;

}  // namespace

extern "C" {

GQuark velmora_error_quark(void) {
  // g_quark_from_static_string is thread-safe and idempotent; the static only saves the
  // lookup after the first call.
  static GQuark quark = 0;
  GQuark q = static_cast<GQuark>(g_atomic_int_get(reinterpret_cast<gint *>(&quark)));
  if (q == 0) {
    q = g_quark_from_static_string("velmora_error_quark");
    g_atomic_int_set(reinterpret_cast<gint *>(&quark), static_cast<gint>(q));
  }
  return q;
}

gboolean velmora_init(void) {
  const gchar *config_files[] = {ptz_settings_framework_config_path(), nullptr};
  ptz_settings_load_config(config_files, nullptr);
  // The previous values stay where a key is missing or unreadable, as they always have.
  gint channels = g_atomic_int_get(&front_channels);
  gint max_presets = g_atomic_int_get(&front_max_presets);
  ptz_settings_get_custom_int(VELMORA_CONF_GROUP_PTZ, VELMORA_CONF_KEY_CHANNELS, &channels);
  if (channels < 1) channels = 1;
  if (channels > kMaxChannels) channels = kMaxChannels;
  ptz_settings_get_custom_int(VELMORA_CONF_GROUP_PTZ, VELMORA_CONF_KEY_MAX_PRESETS, &max_presets);
  g_atomic_int_set(&front_channels, channels);
  g_atomic_int_set(&front_max_presets, max_presets);
  position_queries_init(channels);

  velmora_interface_dbus_init(channels, max_presets);
  velmora_interface_socket_init(channels, max_presets);
  return TRUE;
}

gboolean velmora_cleanup(void) {
  velmora_interface_dbus_clean_up();
  velmora_interface_socket_clean_up();
  return TRUE;
}

gint velmora_get_num_video_channels(void) { return g_atomic_int_get(&front_channels); }

gint velmora_get_max_num_ptz_presets(void) { return g_atomic_int_get(&front_max_presets); }

}  // extern "C"

gboolean check_video_channel(gint video_channel, GError **error) {
  if (video_channel >= 1 && video_channel <= g_atomic_int_get(&front_channels)) return TRUE;
  set_velmora_error(error, VELMORA_MSG_CHANNEL_OUT_OF_RANGE);
  return FALSE;
}
