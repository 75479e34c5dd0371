/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Framework configuration: INI files read with GKeyFile. */
#ifndef VELMORA_COMMON_PTZ_SETTINGS_H
#define VELMORA_COMMON_PTZ_SETTINGS_H

#include <glib.h>

G_BEGIN_DECLS

/* The library is built with hidden symbols; what this header declares is its API. */
#pragma GCC visibility push(default)

/* The framework configuration file. */
#define PTZ_FRAMEWORK_CONFIG_PATH "/usr/share/ptz/framework.conf"
/* Environment variable that names another configuration file (tests, the simulator). It is
 * read with secure_getenv, so it is ignored in set-uid programs. */
#define PTZ_FRAMEWORK_CONFIG_ENV "VELMORA_FRAMEWORK_CONF"

/* The configuration file to read: the file named by VELMORA_FRAMEWORK_CONF when that is set
 * and not empty, else PTZ_FRAMEWORK_CONFIG_PATH. The string is static. */
const gchar *ptz_settings_framework_config_path(void);

/* Largest configuration file read, in bytes; a larger one counts as unreadable. */
#define PTZ_SETTINGS_MAX_FILE_SIZE (1024 * 1024)

/* Loads the first readable file of the NULL-terminated list config_files, replacing whatever
 * was loaded before. A missing or malformed file is not fatal: the result is FALSE (with
 * error set when given) and no settings are held, so every lookup misses. Only a regular
 * file of at most PTZ_SETTINGS_MAX_FILE_SIZE bytes is readable; the file is opened without
 * blocking, so a FIFO or a device given as the configuration is refused, never waited on. */
gboolean ptz_settings_load_config(const gchar *const *config_files, GError **error);

/* Stores the integer at section/key in *value and returns TRUE; when the key is absent or
 * not an integer, leaves *value untouched and returns FALSE. */
gboolean ptz_settings_get_custom_int(const gchar *section, const gchar *key, gint *value);

/* Drops the loaded settings. */
void ptz_settings_unload(void);

#pragma GCC visibility pop

G_END_DECLS

#endif
