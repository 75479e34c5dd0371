// Framework configuration on GKeyFile.
#include "velmora_common/ptz_settings.h"

#include <stdlib.h>

namespace {

// The settings last loaded; NULL when none. Guarded by settings_lock: the Coordinator's
// threads may read settings while another loads.
GKeyFile *loaded_settings = nullptr;
G_LOCK_DEFINE_STATIC(settings_lock);

}  // namespace

const gchar *ptz_settings_framework_config_path(void) {
  const char *override_path = secure_getenv(PTZ_FRAMEWORK_CONFIG_ENV);
  if (override_path != nullptr && override_path[0] != '\0') return override_path;
  return PTZ_FRAMEWORK_CONFIG_PATH;
}

gboolean ptz_settings_load_config(const gchar *const *config_files, GError **error) {
  g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
  GKeyFile *settings = nullptr;
  g_autoptr(GError) last_error = nullptr;
  for (gsize i = 0; config_files != nullptr && config_files[i] != nullptr; i++) {
    g_autoptr(GKeyFile) candidate = g_key_file_new();
    g_clear_error(&last_error);
    if (g_key_file_load_from_file(candidate, config_files[i], G_KEY_FILE_NONE, &last_error)) {
      settings = static_cast<GKeyFile *>(g_steal_pointer(&candidate));
      break;
    }
  }

  G_LOCK(settings_lock);
  g_clear_pointer(&loaded_settings, g_key_file_unref);
  loaded_settings = settings;
  G_UNLOCK(settings_lock);

  if (settings != nullptr) return TRUE;
  if (last_error != nullptr)
    g_propagate_error(error, static_cast<GError *>(g_steal_pointer(&last_error)));
  else
    g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_NOT_FOUND,
                        "No configuration file given");
  return FALSE;
}

gboolean ptz_settings_get_custom_int(const gchar *section, const gchar *key, gint *value) {
  g_return_val_if_fail(section != nullptr && key != nullptr && value != nullptr, FALSE);
  G_LOCK(settings_lock);
  gboolean found = FALSE;
  if (loaded_settings != nullptr) {
    g_autoptr(GError) error = nullptr;
    gint v = g_key_file_get_integer(loaded_settings, section, key, &error);
    if (error == nullptr) {
      *value = v;
      found = TRUE;
    }
  }
  G_UNLOCK(settings_lock);
  return found;
}

void ptz_settings_unload(void) {
  G_LOCK(settings_lock);
  g_clear_pointer(&loaded_settings, g_key_file_unref);
  G_UNLOCK(settings_lock);
}
