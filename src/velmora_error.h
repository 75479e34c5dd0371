/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The library's own errors: domain velmora_error_quark(), code VELMORA_ERROR_CODE (127).
// Every layer (front, bus, socket) reports through this one helper.
#ifndef VELMORA_ERROR_H
#define VELMORA_ERROR_H

#include <glib.h>
#include <velmora.h>

// Sets *error (when error is not NULL) to the library's error with a fixed message.
inline void set_velmora_error(GError **error, const gchar *message) {
  g_set_error_literal(error, velmora_error_quark(), VELMORA_ERROR_CODE, message);
}

#endif
