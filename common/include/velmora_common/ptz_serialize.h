/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Byte serialisation on GArrays of one-byte elements.
 *
 * Encoding (see docs/protocol.md): 32-bit values little-endian two's complement; a string is
 * a 32-bit length followed by that many bytes, no NUL (a NULL string has length 0xFFFFFFFF
 * and no bytes); a blob is its bytes alone, its length is carried elsewhere.
 *
 * Readers never read outside the array. A read that does not fit in what remains returns 0
 * (32-bit) or NULL (string, blob), allocates nothing and moves the offset to the end of the
 * array, so every later read fails too. */
#ifndef VELMORA_COMMON_PTZ_SERIALIZE_H
#define VELMORA_COMMON_PTZ_SERIALIZE_H

#include <glib.h>

G_BEGIN_DECLS

/* The library is built with hidden symbols; what this header declares is its API. */
#pragma GCC visibility push(default)

/* A new empty byte array; release with g_array_free(array, TRUE). */
GArray *ptz_serialize_create_array(void);

gboolean ptz_serialize_32bit(GArray *array, gint32 value);
/* string may be NULL. */
gboolean ptz_serialize_string(GArray *array, const gchar *string);
gboolean ptz_serialize_blob(GArray *array, gconstpointer bytes, guint32 length);

gint32 ptz_deserialize_32bit(GArray *array, guint32 *offset);
/* A new NUL-terminated string (g_free), or NULL. A string holding a NUL byte is returned up to
 * that byte. */
gchar *ptz_deserialize_string(GArray *array, guint32 *offset);
/* A new block of length bytes (g_free); never NULL on success, also for length 0. */
guint8 *ptz_deserialize_blob(GArray *array, guint32 *offset, guint32 length);

/* An array that only points at bytes it does not own, for reading received bytes in place.
 * Release it with ptz_serialize_view_free, which leaves the bytes alone. */
GArray *ptz_serialize_view(gconstpointer bytes, guint32 length);
void ptz_serialize_view_free(GArray *view);

/* An array that takes over data (from g_malloc) as its contents, without a copy. Release it
 * with g_array_free(array, TRUE). */
GArray *ptz_serialize_take(gpointer data, guint32 length);

#pragma GCC visibility pop

G_END_DECLS

#endif
