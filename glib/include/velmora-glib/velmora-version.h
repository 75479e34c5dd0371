/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-version.h: the library's version. */
#ifndef VELMORA_GLIB_VERSION_H
#define VELMORA_GLIB_VERSION_H

#include <glib.h>

G_BEGIN_DECLS

/**
 * velmora_glib_version:
 *
 * Returns: (transfer none): the library's version, for example "1.0.0".
 */
const gchar *velmora_glib_version(void);

G_END_DECLS

#endif
