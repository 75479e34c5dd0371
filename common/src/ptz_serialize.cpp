// SPDX-License-Identifier: LGPL-2.1-or-later
// Byte serialisation: little-endian 32-bit values, length-prefixed strings, raw blobs.
#include "velmora_common/ptz_serialize.h"

#include <string.h>

namespace {

// Length prefix that stands for a NULL string.
constexpr guint32 kNullStringLength = 0xFFFFFFFFu;

void put_u32(GArray *array, guint32 value) {
  const guint8 bytes[4] = {static_cast<guint8>(value), static_cast<guint8>(value >> 8),
                           static_cast<guint8>(value >> 16), static_cast<guint8>(value >> 24)};
  g_array_append_vals(array, bytes, sizeof bytes);
}

// Bytes left after *offset, or 0 when *offset is already past the end.
guint32 remaining(const GArray *array, const guint32 *offset) {
  return *offset < array->len ? array->len - *offset : 0;
}

// Marks a failed read: later reads fail as well.
void exhaust(const GArray *array, guint32 *offset) {
  if (*offset < array->len) *offset = array->len;
}

// Reads a 32-bit value at *offset; FALSE (offset exhausted) when fewer than 4 bytes remain.
gboolean take_u32(GArray *array, guint32 *offset, guint32 *value) {
  if (remaining(array, offset) < 4) {
    exhaust(array, offset);
    return FALSE;
  }
  const guint8 *p = reinterpret_cast<const guint8 *>(array->data) + *offset;
  *value = guint32{p[0]} | (guint32{p[1]} << 8) | (guint32{p[2]} << 16) | (guint32{p[3]} << 24);
  *offset += 4;
  return TRUE;
}

}  // namespace

GArray *ptz_serialize_create_array(void) { return g_array_new(FALSE, FALSE, 1); }

gboolean ptz_serialize_32bit(GArray *array, gint32 value) {
  g_return_val_if_fail(array != nullptr, FALSE);
  put_u32(array, static_cast<guint32>(value));
  return TRUE;
}

gboolean ptz_serialize_string(GArray *array, const gchar *string) {
  g_return_val_if_fail(array != nullptr, FALSE);
  if (string == nullptr) {
    put_u32(array, kNullStringLength);
    return TRUE;
  }
  size_t length = strlen(string);
  g_return_val_if_fail(length < kNullStringLength, FALSE);
  put_u32(array, static_cast<guint32>(length));
  g_array_append_vals(array, string, static_cast<guint>(length));
  return TRUE;
}

gboolean ptz_serialize_blob(GArray *array, gconstpointer bytes, guint32 length) {
  g_return_val_if_fail(array != nullptr, FALSE);
  g_return_val_if_fail(bytes != nullptr || length == 0, FALSE);
  if (length > 0) g_array_append_vals(array, bytes, length);
  return TRUE;
}

gint32 ptz_deserialize_32bit(GArray *array, guint32 *offset) {
  g_return_val_if_fail(array != nullptr && offset != nullptr, 0);
  guint32 value = 0;
  if (!take_u32(array, offset, &value)) return 0;
  return static_cast<gint32>(value);
}

gchar *ptz_deserialize_string(GArray *array, guint32 *offset) {
  g_return_val_if_fail(array != nullptr && offset != nullptr, nullptr);
  guint32 length = 0;
  if (!take_u32(array, offset, &length)) return nullptr;
  if (length == kNullStringLength) return nullptr;
  if (remaining(array, offset) < length) {
    exhaust(array, offset);
    return nullptr;
  }
  gchar *string = g_strndup(array->data + *offset, length);
  *offset += length;
  return string;
}

guint8 *ptz_deserialize_blob(GArray *array, guint32 *offset, guint32 length) {
  g_return_val_if_fail(array != nullptr && offset != nullptr, nullptr);
  if (remaining(array, offset) < length) {
    exhaust(array, offset);
    return nullptr;
  }
  // One spare byte so that an empty blob is still a block, distinct from a failed read.
  auto *blob = static_cast<guint8 *>(g_malloc(gsize{length} + 1));
  if (length > 0) memcpy(blob, array->data + *offset, length);
  blob[length] = 0;
  *offset += length;
  return blob;
}

GArray *ptz_serialize_view(gconstpointer bytes, guint32 length) {
  g_return_val_if_fail(bytes != nullptr || length == 0, nullptr);
  // An array made with no room owns no segment; pointing it at the bytes is enough for the
  // readers, and ptz_serialize_view_free hands the bytes back untouched.
  GArray *view = g_array_sized_new(FALSE, FALSE, 1, 0);
  view->data = static_cast<gchar *>(const_cast<gpointer>(bytes));
  view->len = length;
  return view;
}

void ptz_serialize_view_free(GArray *view) {
  if (view == nullptr) return;
  g_array_free(view, FALSE);
}

GArray *ptz_serialize_take(gpointer data, guint32 length) {
  GArray *array = g_array_sized_new(FALSE, FALSE, 1, 0);
  array->data = static_cast<gchar *>(data);
  array->len = length;
  return array;
}
