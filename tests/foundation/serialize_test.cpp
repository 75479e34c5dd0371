// SPDX-License-Identifier: LGPL-2.1-or-later
// Serialisation: round trips, the byte encoding a peer relies on, and reads past the end.
#include <gtest/gtest.h>
#include <velmora_common/ownership.h>
#include <velmora_common/ptz_serialize.h>

#include <cstring>
#include <vector>

namespace {

using Array = velmora::ByteArrayPtr;

// Copies the contents so an encoding can be compared with an expected vector. The end pointer is
// right only for one-byte elements, because len counts elements and not bytes.
std::vector<guint8> Bytes(GArray *a) { return std::vector<guint8>(a->data, a->data + a->len); }

TEST(Serialize, RoundTripsInOrder) {
  Array a(ptz_serialize_create_array());
  const guint8 blob[] = {1, 2, 3};
  ptz_serialize_32bit(a.get(), -7);
  // The last letter takes two bytes in UTF-8, so the text has 8 characters and 9 bytes. A length
  // counted in characters would cut it short and shift the later reads.
  ptz_serialize_string(a.get(), "preset \xc3\xa9");
  ptz_serialize_string(a.get(), "");
  ptz_serialize_string(a.get(), nullptr);
  ptz_serialize_blob(a.get(), blob, sizeof blob);
  ptz_serialize_32bit(a.get(), G_MININT32);

  guint32 offset = 0;
  EXPECT_EQ(ptz_deserialize_32bit(a.get(), &offset), -7);
  g_autofree gchar *s1 = ptz_deserialize_string(a.get(), &offset);
  EXPECT_STREQ(s1, "preset \xc3\xa9");
  g_autofree gchar *s2 = ptz_deserialize_string(a.get(), &offset);
  EXPECT_STREQ(s2, "");
  g_autofree gchar *s3 = ptz_deserialize_string(a.get(), &offset);
  EXPECT_EQ(s3, nullptr);
  // A blob has no stored length, so the reader passes the 3 itself.
  g_autofree guint8 *b = ptz_deserialize_blob(a.get(), &offset, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(memcmp(b, blob, 3), 0);
  EXPECT_EQ(ptz_deserialize_32bit(a.get(), &offset), G_MININT32);
  EXPECT_EQ(offset, a->len);
}

TEST(Serialize, EncodingIsLittleEndianWithLengthPrefixedStrings) {
  Array a(ptz_serialize_create_array());
  ptz_serialize_32bit(a.get(), 0x01020304);
  ptz_serialize_string(a.get(), "ab");
  ptz_serialize_string(a.get(), nullptr);
  // The number comes low byte first, 0x01020304 as 4, 3, 2, 1. Then "ab" is the length 2 in four
  // bytes and the two letters with no terminator, and the null string is the length 0xffffffff
  // with nothing after it.
  std::vector<guint8> expected = {4, 3, 2, 1, 2, 0, 0, 0, 'a', 'b', 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(Bytes(a.get()), expected);
}

TEST(Serialize, EmptyBlobIsABlockNotAFailure) {
  Array a(ptz_serialize_create_array());
  guint32 offset = 0;
  g_autofree guint8 *b = ptz_deserialize_blob(a.get(), &offset, 0);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(offset, 0u);
}

// Each row: bytes in the array, and what a read at offset 0 must give.
struct ShortRead {
  const char *name;
  std::vector<guint8> bytes;
};

TEST(Serialize, ReadsPastTheEndFailAndExhaustTheOffset) {
  const ShortRead rows[] = {
      {"empty", {}},
      {"three bytes", {1, 2, 3}},
      {"string length beyond the data", {9, 0, 0, 0, 'a', 'b'}},
      {"huge string length", {0xfe, 0xff, 0xff, 0xff, 'a'}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    GArray *view = ptz_serialize_view(row.bytes.data(), static_cast<guint32>(row.bytes.size()));
    guint32 offset = 0;
    g_autofree gchar *s = ptz_deserialize_string(view, &offset);
    EXPECT_EQ(s, nullptr);
    // A failure moves the offset to the end. In the last row the length 0xfffffffe added to offset
    // 4 would wrap to 2 in 32 bits and seem to fit in 5 bytes, so the bound has to hold without
    // that sum.
    EXPECT_EQ(offset, row.bytes.size());
    offset = 0;
    if (row.bytes.size() < 4) {
      EXPECT_EQ(ptz_deserialize_32bit(view, &offset), 0);
    }
    offset = 0;
    g_autofree guint8 *b =
        ptz_deserialize_blob(view, &offset, static_cast<guint32>(row.bytes.size() + 1));
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(offset, row.bytes.size());
    ptz_serialize_view_free(view);
  }
}

TEST(Serialize, OffsetsBeyondTheArrayNeverWrapOrRead) {
  const guint8 bytes[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  GArray *view = ptz_serialize_view(bytes, sizeof bytes);
  // 9 is one past the 8 bytes; the others wrap if 4 is added in 32 bits, 0xfffffffc to 0 and
  // 0xffffffff to 3. A read wrapped to the start would give 1, so the expected 0 tells the two
  // apart.
  for (guint32 start : {9u, 0xfffffffcu, 0xffffffffu}) {
    guint32 offset = start;
    EXPECT_EQ(ptz_deserialize_32bit(view, &offset), 0);
    EXPECT_EQ(offset, start);  // already past the end: left where it was
    g_autofree guint8 *b = ptz_deserialize_blob(view, &offset, 4);
    EXPECT_EQ(b, nullptr);
    g_autofree gchar *s = ptz_deserialize_string(view, &offset);
    EXPECT_EQ(s, nullptr);
  }
  // A read that fails leaves later reads failing too, even ones that would fit.
  guint32 offset = 4;
  // Five bytes are wanted and four are left, so the offset goes to 8. Left at 4, the next read
  // would give 2 instead of 0.
  g_autofree guint8 *b = ptz_deserialize_blob(view, &offset, 5);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(ptz_deserialize_32bit(view, &offset), 0);
  ptz_serialize_view_free(view);
}

TEST(Serialize, ViewLeavesBytesAndTakeOwnsThem) {
  guint8 bytes[4] = {5, 0, 0, 0};
  GArray *view = ptz_serialize_view(bytes, sizeof bytes);
  guint32 offset = 0;
  EXPECT_EQ(ptz_deserialize_32bit(view, &offset), 5);
  ptz_serialize_view_free(view);
  EXPECT_EQ(bytes[0], 5);  // still ours (ASan would flag a free of stack memory)

  // The array takes over this block and g_array_free releases it through GLib, so it must come
  // from g_malloc and must not be freed here.
  auto *data = static_cast<guint8 *>(g_malloc(4));
  memcpy(data, bytes, 4);
  GArray *taken = ptz_serialize_take(data, 4);
  ptz_serialize_32bit(taken, 6);  // grows like any array
  offset = 4;
  EXPECT_EQ(ptz_deserialize_32bit(taken, &offset), 6);
  g_array_free(taken, TRUE);
}

}  // namespace
