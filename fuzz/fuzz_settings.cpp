// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzzes the settings reader (ptz_settings_load_config, ptz_settings_get_custom_int) with
// arbitrary configuration files, written to a temporary file per input.
//
// Checked: a failed load comes with an error and makes every lookup miss; a missed lookup
// leaves the integer untouched; a list whose first file is missing reads the same as the
// file alone.
#include <glib/gstdio.h>
#include <velmora_common/ptz_settings.h>
#include <velmora_common/wire.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition) {
  if (!condition) abort();
}

gchar *config_dir = nullptr;
gchar *config_path = nullptr;
gchar *missing_path = nullptr;

void tear_down() {
  ptz_settings_unload();
  if (config_path != nullptr) g_unlink(config_path);
  if (config_dir != nullptr) g_rmdir(config_dir);
  g_clear_pointer(&config_path, g_free);
  g_clear_pointer(&missing_path, g_free);
  g_clear_pointer(&config_dir, g_free);
}

// The lookups the library makes, and a few that a damaged file may confuse.
struct Lookup {
  const char *section;
  const char *key;
};
const Lookup kLookups[] = {
    {VELMORA_CONF_GROUP_PTZ, VELMORA_CONF_KEY_CHANNELS},
    {VELMORA_CONF_GROUP_PTZ, VELMORA_CONF_KEY_MAX_PRESETS},
    {VELMORA_CONF_GROUP_PTZ, ""},
    {"", VELMORA_CONF_KEY_CHANNELS},
    {"ptzproperties", "channels"},  // the names in another case: not the same lookup
    {VELMORA_CONF_GROUP_PTZ, VELMORA_CONF_KEY_CHANNELS "[de]"},
};
constexpr gint kUntouched = 0x5a5a5a5a;

struct Results {
  gboolean found[G_N_ELEMENTS(kLookups)];
  gint value[G_N_ELEMENTS(kLookups)];
};

Results look_up_all() {
  Results r;
  for (gsize i = 0; i < G_N_ELEMENTS(kLookups); i++) {
    r.value[i] = kUntouched;
    r.found[i] = ptz_settings_get_custom_int(kLookups[i].section, kLookups[i].key, &r.value[i]);
    if (!r.found[i]) check(r.value[i] == kUntouched);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  config_dir = g_dir_make_tmp("velmora-fuzz-conf-XXXXXX", nullptr);
  check(config_dir != nullptr);
  config_path = g_build_filename(config_dir, "framework.conf", nullptr);
  missing_path = g_build_filename(config_dir, "missing.conf", nullptr);
  atexit(tear_down);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *file = fopen(config_path, "wb");
  check(file != nullptr);
  check(fwrite(data, 1, size, file) == size);
  check(fclose(file) == 0);

  const gchar *alone[] = {config_path, nullptr};
  GError *error = nullptr;
  const gboolean loaded = ptz_settings_load_config(alone, &error);
  check(loaded == (error == nullptr));
  g_clear_error(&error);
  const Results first = look_up_all();
  if (!loaded)
    for (gboolean found : first.found) check(!found);

  const gchar *fallback[] = {missing_path, config_path, nullptr};
  check(ptz_settings_load_config(fallback, nullptr) == loaded);
  const Results second = look_up_all();
  for (gsize i = 0; i < G_N_ELEMENTS(kLookups); i++) {
    check(first.found[i] == second.found[i]);
    check(first.value[i] == second.value[i]);
  }

  // Nothing loaded: every lookup misses.
  const gchar *none[] = {missing_path, nullptr};
  check(!ptz_settings_load_config(none, nullptr));
  for (gboolean found : look_up_all().found) check(!found);
  return 0;
}
