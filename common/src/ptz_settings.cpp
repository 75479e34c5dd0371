// SPDX-License-Identifier: LGPL-2.1-or-later
// Framework configuration on GKeyFile.
#include "velmora_common/ptz_settings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velmora_common/mutex.h"
#include "velmora_common/ownership.h"

namespace {

// Guards loaded_settings: the Coordinator's threads may read settings while another loads.
// A leaf lock: nothing else is taken while it is held.
velmora::Mutex settings_lock;
// The settings last loaded; NULL when none.
GKeyFile *loaded_settings GUARDED_BY(settings_lock) = nullptr;

gboolean set_file_error(GError **error, int err, const char *path) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "Cannot read %s: %s", path,
              g_strerror(err));
  return FALSE;
}

// Reads a configuration file into *contents. Only a regular file of at most
// PTZ_SETTINGS_MAX_FILE_SIZE bytes is read: the open does not block (a FIFO or a device
// named as the configuration would otherwise hang or feed us without end), and the size
// is checked before anything is allocated.
gboolean read_config_file(const char *path, gchar **contents, gsize *length, GError **error) {
  velmora::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return set_file_error(error, errno, path);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return set_file_error(error, errno, path);
  if (!S_ISREG(st.st_mode)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "%s is not a regular file", path);
    return FALSE;
  }
  if (st.st_size > PTZ_SETTINGS_MAX_FILE_SIZE) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s is larger than %d bytes", path,
                PTZ_SETTINGS_MAX_FILE_SIZE);
    return FALSE;
  }
  // One byte more than the limit, so a file that grows after fstat is caught too.
  gsize capacity = static_cast<gsize>(st.st_size) + 1;
  g_autofree gchar *buffer = static_cast<gchar *>(g_malloc(capacity + 1));
  gsize used = 0;
  while (used < capacity) {
    ssize_t n = read(fd.get(), buffer + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return set_file_error(error, errno, path);
    if (n == 0) break;
    used += static_cast<gsize>(n);
  }
  if (used > static_cast<gsize>(st.st_size)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s changed while it was read", path);
    return FALSE;
  }
  buffer[used] = '\0';
  *contents = static_cast<gchar *>(g_steal_pointer(&buffer));
  *length = used;
  return TRUE;
}

gboolean load_one(GKeyFile *key_file, const char *path, GError **error) {
  g_autofree gchar *contents = nullptr;
  gsize length = 0;
  if (!read_config_file(path, &contents, &length, error)) return FALSE;
  return g_key_file_load_from_data(key_file, contents, length, G_KEY_FILE_NONE, error);
}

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
    if (load_one(candidate, config_files[i], &last_error)) {
      settings = static_cast<GKeyFile *>(g_steal_pointer(&candidate));
      break;
    }
  }

  {
    velmora::MutexLocker locker(settings_lock);
    g_clear_pointer(&loaded_settings, g_key_file_unref);
    loaded_settings = settings;
  }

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
  velmora::MutexLocker locker(settings_lock);
  gboolean found = FALSE;
  if (loaded_settings != nullptr) {
    g_autoptr(GError) error = nullptr;
    gint v = g_key_file_get_integer(loaded_settings, section, key, &error);
    if (error == nullptr) {
      *value = v;
      found = TRUE;
    }
  }
  return found;
}

void ptz_settings_unload(void) {
  velmora::MutexLocker locker(settings_lock);
  g_clear_pointer(&loaded_settings, g_key_file_unref);
}
