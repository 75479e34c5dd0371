// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzzes the support library's readers (ptz_deserialize_32bit/string/blob) over arbitrary
// bytes and offsets, and checks that they give back what the writers appended.
//
// Input: [n][n script bytes][4 bytes: starting offset, little endian][data...]
// The script is a list of two-byte steps (kind, argument) run over a view of `data`, which
// sits at the end of libFuzzer's exactly sized buffer, so any read past it is an ASan report:
//   kind % 4 == 0: ptz_deserialize_32bit
//   kind % 4 == 1: ptz_deserialize_string
//   kind % 4 == 2: ptz_deserialize_blob, length from the argument (see blob_length)
//   kind % 4 == 3: move the offset (see jump_offset)
#include <velmora_common/ptz_serialize.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition) {
  if (!condition) abort();
}

guint32 le32(const uint8_t *p) {
  return guint32{p[0]} | (guint32{p[1]} << 8) | (guint32{p[2]} << 16) | (guint32{p[3]} << 24);
}

// Bytes left after offset (0 past the end).
guint32 left(guint32 len, guint32 offset) { return offset < len ? len - offset : 0; }

// Blob lengths: small ones, and the values around the bounds that overflow careless sums.
guint32 blob_length(uint8_t arg, guint32 len, guint32 offset) {
  switch (arg) {
    case 255:
      return 0xFFFFFFFFu;
    case 254:
      return 0x80000000u;
    case 253:
      return 0xFFFFFFFFu - offset + 1;  // offset + length wraps to 0
    case 252:
      return left(len, offset);
    case 251:
      return left(len, offset) + 1;
    default:
      return arg;
  }
}

guint32 jump_offset(uint8_t arg, guint32 len) {
  switch (arg) {
    case 255:
      return 0xFFFFFFFFu;
    case 254:
      return 0xFFFFFFFDu;  // offset + 4 wraps
    case 253:
      return len;
    case 252:
      return len - 1;  // wraps to 0xFFFFFFFF for an empty array
    default:
      return arg;
  }
}

// One failed read: nothing returned, offset at the end (or left where it was past it).
void check_failed(guint32 before, guint32 after, guint32 len) {
  check(after == (before < len ? len : before));
}

void run_script(const uint8_t *script, size_t script_len, guint32 offset, const uint8_t *data,
                guint32 len) {
  GArray *view = ptz_serialize_view(data, len);
  check(view != nullptr && view->len == len);
  for (size_t i = 0; i + 1 < script_len; i += 2) {
    const uint8_t kind = script[i] % 4, arg = script[i + 1];
    const guint32 before = offset;
    switch (kind) {
      case 0: {
        gint32 value = ptz_deserialize_32bit(view, &offset);
        if (left(len, before) >= 4) {
          check(offset == before + 4);
          check(static_cast<guint32>(value) == le32(data + before));
        } else {
          check(value == 0);
          check_failed(before, offset, len);
        }
        break;
      }
      case 1: {
        gchar *string = ptz_deserialize_string(view, &offset);
        const guint32 prefix = left(len, before) >= 4 ? le32(data + before) : 0;
        if (string != nullptr) {
          // Length prefix, then that many bytes, all inside the data.
          check(left(len, before) >= 4 && prefix <= left(len, before + 4));
          check(offset == before + 4 + prefix);
          const size_t n = strlen(string);
          check(n <= prefix && memcmp(string, data + before + 4, n) == 0);
          check(n == prefix || data[before + 4 + n] == '\0');
          g_free(string);
        } else if (left(len, before) >= 4 && prefix == 0xFFFFFFFFu) {
          check(offset == before + 4);  // a NULL string, read successfully
        } else {
          check(left(len, before) < 4 || prefix > left(len, before + 4));
          check_failed(before, offset, len);
        }
        break;
      }
      case 2: {
        const guint32 length = blob_length(arg, len, before);
        guint8 *blob = ptz_deserialize_blob(view, &offset, length);
        if (blob != nullptr) {
          check(length <= left(len, before) && offset == before + length);
          check(length == 0 || memcmp(blob, data + before, length) == 0);
          g_free(blob);
        } else {
          check(length > left(len, before));
          check_failed(before, offset, len);
        }
        break;
      }
      default:
        offset = jump_offset(arg, len);
        break;
    }
  }
  ptz_serialize_view_free(view);
}

// Writes items cut from the input and reads them back in order.
void round_trip(const uint8_t *data, guint32 len) {
  GArray *array = ptz_serialize_create_array();
  const guint32 half = len / 2;
  g_autofree gchar *string = g_strndup(reinterpret_cast<const gchar *>(data), half);
  const gint32 value = len >= 4 ? static_cast<gint32>(le32(data)) : -1;
  ptz_serialize_32bit(array, value);
  ptz_serialize_string(array, string);
  ptz_serialize_string(array, nullptr);
  ptz_serialize_blob(array, data + half, len - half);
  ptz_serialize_32bit(array, G_MININT32);

  guint32 offset = 0;
  check(ptz_deserialize_32bit(array, &offset) == value);
  g_autofree gchar *string_back = ptz_deserialize_string(array, &offset);
  check(string_back != nullptr && strcmp(string_back, string) == 0);
  check(ptz_deserialize_string(array, &offset) == nullptr);
  g_autofree guint8 *blob = ptz_deserialize_blob(array, &offset, len - half);
  check(blob != nullptr && memcmp(blob, data + half, len - half) == 0);
  check(ptz_deserialize_32bit(array, &offset) == G_MININT32);
  check(offset == array->len);
  // Past the end every reader fails and allocates nothing.
  check(ptz_deserialize_32bit(array, &offset) == 0);
  check(ptz_deserialize_string(array, &offset) == nullptr);
  check(ptz_deserialize_blob(array, &offset, 1) == nullptr);
  g_autofree guint8 *empty = ptz_deserialize_blob(array, &offset, 0);
  check(empty != nullptr);
  g_array_free(array, TRUE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 1) return 0;
  const size_t script_len = input[0];
  if (size < 1 + script_len + 4 || size > G_MAXINT32) return 0;
  const uint8_t *script = input + 1;
  const guint32 offset = le32(input + 1 + script_len);
  const uint8_t *data = input + 1 + script_len + 4;
  const auto len = static_cast<guint32>(size - (1 + script_len + 4));
  run_script(script, script_len, offset, data, len);
  round_trip(data, len);
  return 0;
}
