// SPDX-License-Identifier: LGPL-2.1-or-later
// The position queries through the library, against a real status cache: which group and
// keys they read, the order of their checks, and what a short read leaves behind.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <status_cache.h>
#include <velmora.h>
#include <velmora_common/ownership.h>
#include <velmora_common/ptz_settings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "simulator_fixture.h"

namespace {

// Twelve gives the tests a two-digit channel, so "PTZ_POSITION_IS12" can be told from
// "PTZ_POSITION_IS1", and puts the first channel above the range at 13. The last test also loops
// up to this count to fill the cache with other groups.
constexpr int kChannels = 12;

// A cache folder and a configuration with two channels, named in the environment before
// anything reads it.
std::string MakeTestDir() {
  // Has to be a writable array: g_mkdtemp replaces the X characters in place and returns the same
  // pointer. The std::string returned at the end copies the name before the array goes out of
  // scope.
  char tmpl[] = "/tmp/velmora-position-test-XXXXXX";
  const char *dir = g_mkdtemp(tmpl);
  // This runs while globals are being initialised, before any test could report a failure, so a
  // setup that cannot go on ends the process.
  if (dir == nullptr) abort();
  std::string conf = std::string(dir) + "/framework.conf";
  std::string text = "[PTZProperties]\nChannels=" + std::to_string(kChannels) + "\nMaxPresets=10\n";
  if (!g_file_set_contents(conf.c_str(), text.c_str(), -1, nullptr)) abort();
  g_setenv(PTZ_FRAMEWORK_CONFIG_ENV, conf.c_str(), TRUE);
  g_setenv(STATUS_CACHE_DIR_ENV, dir, TRUE);
  return dir;
}
// Initialised before main, so both environment variables are set by the time SetUpTestSuite calls
// velmora_init.
const std::string kDir = MakeTestDir();

// The order is part of the test: LimitGroup stores base + index under each key, and the limits
// test compares the same index with the fields of PTZLimits. MAX_FIELD_ANGLE is index 13, so base
// 12000 gives 12013.
const char *const kLimitKeys[] = {
    "MIN_PAN",        "MAX_PAN",        "MIN_TILT",        "MAX_TILT",       "MIN_ZOOM",
    "MAX_ZOOM",       "MIN_IRIS",       "MAX_IRIS",        "MIN_FOCUS",      "MAX_FOCUS",
    "MIN_BRIGHTNESS", "MAX_BRIGHTNESS", "MIN_FIELD_ANGLE", "MAX_FIELD_ANGLE"};
// The six keys velmora_is_ptz_moving needs. MotionGroup pairs them with its values by index, and
// MovingNeedsAllSixValues leaves out one at a time.
const char *const kMotionKeys[] = {"PAN_STATUS",  "TILT_STATUS",  "ZOOM_STATUS",
                                   "IRIS_STATUS", "FOCUS_STATUS", "BRIGHTNESS_STATUS"};

// A group to write: named values of any size.
class Group {
 public:
  void Int(const char *key, gint32 v) { Bytes(key, &v, 4); }
  void Float(const char *key, gfloat v) { Bytes(key, &v, 4); }
  // Setting a key again drops the old entry and appends the new one, so a key occurs once but
  // moves to the end. The explicit length keeps zero bytes, which the binary values contain, and
  // lets a test store a size the library does not expect.
  void Bytes(const char *key, const void *v, size_t n) {
    Drop(key);
    items_.push_back({key, std::string(static_cast<const char *>(v), n)});
  }
  // Returns right after the erase, which invalidates the iterator. One match is enough because
  // Bytes keeps keys unique, and a key that is not there is no error.
  void Drop(const char *key) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == key) {
        items_.erase(it);
        return;
      }
  }
  // The ScValue entries only point into items_, so the group must stay unchanged until
  // sc_writer_set_group returns. A failed assertion here leaves this function only; the calling
  // test goes on.
  void WriteTo(ScWriter *w, const std::string &name) const {
    std::vector<ScValue> v;
    for (const auto &item : items_)
      v.push_back(
          {item.first.c_str(), static_cast<gint32>(item.second.size()), item.second.data()});
    GError *error = nullptr;
    ASSERT_TRUE(sc_writer_set_group(w, name.c_str(), v.data(), v.size(), &error)) << error->message;
  }

 private:
  // Kept as a list and not a map because the insertion order is the order handed to the writer,
  // which the test with moved keys depends on.
  std::vector<std::pair<std::string, std::string>> items_;
};

// Position values that differ per field and per channel (base).
Group PositionGroup(gint32 base) {
  // The fractions .5 and .25 are exact in a float, so tests can compare with EXPECT_EQ. The
  // offsets skip base + 1, so with base 0 the status values are 2, 4, 6, 11, 13 and 15 and none of
  // them means moving.
  Group g;
  g.Float("PAN_DEG", base + 0.5f);
  g.Int("PAN_STATUS", base + 2);
  g.Float("TILT_DEG", base + 3.25f);
  g.Int("TILT_STATUS", base + 4);
  g.Int("ZOOM_ORVEX", base + 5);
  g.Int("ZOOM_STATUS", base + 6);
  g.Float("ZOOM_MAG", base + 7.5f);
  g.Float("ZOOM_HFOV", base + 8.5f);
  g.Float("ZOOM_VFOV", base + 9.5f);
  g.Int("IRIS_ORVEX", base + 10);
  g.Int("IRIS_STATUS", base + 11);
  g.Int("FOCUS_ORVEX", base + 12);
  g.Int("FOCUS_STATUS", base + 13);
  g.Int("BRIGHTNESS_ORVEX", base + 14);
  g.Int("BRIGHTNESS_STATUS", base + 15);
  g.Int("UPDATE_RATE", base + 16);
  // One key holds both numbers as 8 bytes; the other sixteen hold 4 bytes each.
  gint32 time_val[2] = {base + 17, base + 18};
  g.Bytes("TIME_VAL", time_val, 8);
  return g;
}

Group LimitGroup(gint32 base) {
  Group g;
  for (int i = 0; i < 14; i++) g.Int(kLimitKeys[i], base + i);
  return g;
}

// The values follow the order of kMotionKeys, and the vector must hold at least six, as the index
// is not checked.
Group MotionGroup(const std::vector<gint32> &values) {
  Group g;
  for (int i = 0; i < 6; i++) g.Int(kMotionKeys[i], values[i]);
  return g;
}

using WriterDeleter = velmora::FreeWith<sc_writer_free>;

// The library is initialised once for the whole suite, while the writer is replaced for each test.
// Tests write groups through writer_ and query through the library, and the two meet only in the
// cache folder named by the environment.
class PositionQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(velmora_init()); }
  static void TearDownTestSuite() {
    velmora_cleanup();
    if (!RemoveTree(kDir)) ADD_FAILURE();
  }
  void SetUp() override {
    // Some tests call SetUp again halfway to get an empty cache. The new writer is created before
    // reset frees the old one.
    writer_.reset(sc_writer_new(nullptr, nullptr));  // a fresh, empty cache per test
    ASSERT_NE(writer_, nullptr);
  }
  void Write(const Group &g, const std::string &name) { g.WriteTo(writer_.get(), name); }

  std::unique_ptr<ScWriter, WriterDeleter> writer_;
};

// The error stays with the caller, who must clear it before passing the same variable to another
// call. The null check returns from this helper only, which keeps the lines below it from reading
// a null error.
void ExpectError(GError *error, const char *message) {
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, velmora_error_quark(), VELMORA_ERROR_CODE));
  EXPECT_STREQ(error->message, message);
}

// Each group has its own base, so a value taken from another channel or from the wrong key shows
// up as a different number: pan_status of channel 2 is 200 + 2, where channel 1 would give 102.
TEST_F(PositionQueryTest, StatusAndLimitsComeFromTheChannelsGroups) {
  Write(PositionGroup(100), "PTZ_POSITION_IS1");
  Write(PositionGroup(200), "PTZ_POSITION_IS2");
  Write(LimitGroup(1000), "PTZ_LIMIT_IS1");
  Write(LimitGroup(2000), "PTZ_LIMIT_IS2");

  PTZStatus *s = nullptr;
  GError *error = nullptr;
  ASSERT_TRUE(velmora_get_ptz_status(2, &s, &error));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(s->pan_deg, 200.5f);
  EXPECT_EQ(s->pan_status, 202);
  EXPECT_EQ(s->tilt_deg, 203.25f);
  EXPECT_EQ(s->tilt_status, 204);
  EXPECT_EQ(s->zoom_orvex, 205);
  EXPECT_EQ(s->zoom_status, 206);
  EXPECT_EQ(s->zoom_mag, 207.5f);
  EXPECT_EQ(s->zoom_hfov, 208.5f);
  EXPECT_EQ(s->zoom_vfov, 209.5f);
  EXPECT_EQ(s->iris_orvex, 210);
  EXPECT_EQ(s->iris_status, 211);
  EXPECT_EQ(s->focus_orvex, 212);
  EXPECT_EQ(s->focus_status, 213);
  EXPECT_EQ(s->brightness_orvex, 214);
  EXPECT_EQ(s->brightness_status, 215);
  EXPECT_EQ(s->update_rate, 216);
  EXPECT_EQ(s->time_val[0], 217);
  EXPECT_EQ(s->time_val[1], 218);
  // The query allocates the record and the caller frees it.
  g_free(s);

  PTZLimits *l = nullptr;
  ASSERT_TRUE(velmora_get_ptz_limits(2, &l, &error));
  // Reads the record as an array of 14 gint32, which holds only while PTZLimits declares its
  // fields in the order of kLimitKeys with nothing between them. A field added or moved there
  // needs the same change in the key table.
  const gint32 *fields = reinterpret_cast<const gint32 *>(l);
  for (int i = 0; i < 14; i++) EXPECT_EQ(fields[i], 2000 + i) << kLimitKeys[i];
  g_free(l);
  l = nullptr;
  ASSERT_TRUE(velmora_get_ptz_limits(1, &l, nullptr));
  EXPECT_EQ(l->min_pan, 1000);
  g_free(l);

  // Keys the record does not use are no obstacle.
  Group extra = PositionGroup(300);
  extra.Int("SOMETHING_ELSE", 1);
  Write(extra, "PTZ_POSITION_IS1");
  // Back to NULL after the free, because the queries refuse an out-pointer that still holds an
  // address.
  s = nullptr;
  ASSERT_TRUE(velmora_get_ptz_status(1, &s, nullptr));
  EXPECT_EQ(s->update_rate, 316);
  g_free(s);

  // Channel numbers of more than one digit name their groups in order.
  Write(PositionGroup(1200), "PTZ_POSITION_IS12");
  Write(LimitGroup(12000), "PTZ_LIMIT_IS12");
  s = nullptr;
  // The group of channel 1 now holds base 300, so a name cut to one digit would give 302 here and
  // not 1202.
  ASSERT_TRUE(velmora_get_ptz_status(12, &s, nullptr));
  EXPECT_EQ(s->pan_status, 1202);
  g_free(s);
  l = nullptr;
  ASSERT_TRUE(velmora_get_ptz_limits(12, &l, nullptr));
  EXPECT_EQ(l->max_field_angle, 12013);
  g_free(l);
  s = nullptr;
  // Channel 11 lies within the configured 12, so it passes the range check and fails for want of a
  // group.
  EXPECT_FALSE(velmora_get_ptz_status(11, &s, nullptr));  // nothing written for 11
  EXPECT_EQ(s, nullptr);
}

TEST_F(PositionQueryTest, ChannelCheckComesBeforeEverythingElse) {
  Write(PositionGroup(0), "PTZ_POSITION_IS1");
  Write(LimitGroup(0), "PTZ_LIMIT_IS1");
  // Only the addresses of these two matter: they make the out-pointers non-NULL and show
  // afterwards that the pointers were not replaced.
  PTZStatus sentinel_status{};
  PTZLimits sentinel_limits{};
  // Both sides of the range: 0 and -1 below it, 13 as the first channel above it, and the two
  // extremes of the type.
  for (gint channel : {0, -1, kChannels + 1, G_MININT, G_MAXINT}) {
    SCOPED_TRACE(channel);
    // A non-NULL out-pointer as well: the channel error wins.
    PTZStatus *s = &sentinel_status;
    GError *error = nullptr;
    EXPECT_FALSE(velmora_get_ptz_status(channel, &s, &error));
    ExpectError(error, "The video channel is out of range");
    EXPECT_EQ(s, &sentinel_status);
    g_clear_error(&error);

    PTZLimits *l = &sentinel_limits;
    EXPECT_FALSE(velmora_get_ptz_limits(channel, &l, &error));
    ExpectError(error, "The video channel is out of range");
    EXPECT_EQ(l, &sentinel_limits);
    g_clear_error(&error);

    // Starts as TRUE so that the later FALSE proves the query wrote it; unlike the record
    // pointers, this output is set even on a channel error.
    gboolean moving = TRUE;
    EXPECT_FALSE(velmora_is_ptz_moving(channel, &moving, &error));
    ExpectError(error, "The video channel is out of range");
    EXPECT_FALSE(moving);
    g_clear_error(&error);
    EXPECT_FALSE(velmora_is_ptz_moving(channel, &moving, nullptr));
  }
}

// Both groups are complete and the channel is valid, so the non-NULL pointer is the only reason
// left to fail.
TEST_F(PositionQueryTest, OutPointerMustHoldNull) {
  Write(PositionGroup(0), "PTZ_POSITION_IS1");
  Write(LimitGroup(0), "PTZ_LIMIT_IS1");
  PTZStatus held_status{};
  held_status.pan_status = 77;
  PTZStatus *s = &held_status;
  GError *error = nullptr;
  EXPECT_FALSE(velmora_get_ptz_status(1, &s, &error));
  ExpectError(error, "The returning status struct must be set to NULL");
  EXPECT_EQ(s, &held_status);
  // The marker value shows that the caller's struct was not written to either.
  EXPECT_EQ(held_status.pan_status, 77);
  g_clear_error(&error);

  PTZLimits held_limits{};
  PTZLimits *l = &held_limits;
  EXPECT_FALSE(velmora_get_ptz_limits(1, &l, &error));
  ExpectError(error, "The returning PTZ limits must be set to NULL");
  EXPECT_EQ(l, &held_limits);
  g_clear_error(&error);
  EXPECT_FALSE(velmora_get_ptz_limits(1, &l, nullptr));
}

TEST_F(PositionQueryTest, ShortReadsFailAndLeaveNothingBehind) {
  Group missing_time = PositionGroup(0);
  missing_time.Drop("TIME_VAL");  // 16 of 17
  Group short_time = PositionGroup(0);
  gint32 four = 1;
  // Replaces the 8-byte value, so the group still has 17 keys but only 16 of the size the record
  // needs.
  short_time.Bytes("TIME_VAL", &four, 4);  // stored size differs from the field's
  Group missing_first = PositionGroup(0);
  missing_first.Drop("PAN_DEG");
  Group limits_missing = LimitGroup(0);
  limits_missing.Drop("MAX_FIELD_ANGLE");  // 13 of 14

  struct Case {
    const char *what;
    const Group *position;  // NULL: no position group at all
    const Group *limits;
  } cases[] = {
      {"no groups", nullptr, nullptr},
      {"TIME_VAL missing", &missing_time, &limits_missing},
      {"TIME_VAL of 4 bytes", &short_time, &limits_missing},
      {"PAN_DEG missing", &missing_first, &limits_missing},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Called directly to replace the writer, so that groups written for the previous case cannot
    // satisfy this one.
    SetUp();  // empty cache
    if (c.position != nullptr) Write(*c.position, "PTZ_POSITION_IS1");
    if (c.limits != nullptr) Write(*c.limits, "PTZ_LIMIT_IS1");
    PTZStatus *s = nullptr;
    GError *error = nullptr;
    // Twice with the same variable: a failure leaves it NULL for the next call.
    for (int attempt = 0; attempt < 2; attempt++) {
      // Had the first attempt left a pointer in s, the second would fail with the message about a
      // struct that must be set to NULL, and ExpectError would notice.
      EXPECT_FALSE(velmora_get_ptz_status(1, &s, &error));
      ExpectError(error, "Could not get the PTZ status");
      EXPECT_EQ(s, nullptr);
      g_clear_error(&error);
    }
    PTZLimits *l = nullptr;
    EXPECT_FALSE(velmora_get_ptz_limits(1, &l, &error));
    ExpectError(error, "Could not get the PTZ limits");
    EXPECT_EQ(l, nullptr);
    g_clear_error(&error);
    EXPECT_FALSE(velmora_get_ptz_status(1, &s, nullptr));
    EXPECT_FALSE(velmora_get_ptz_limits(1, &l, nullptr));
  }
}

TEST_F(PositionQueryTest, UnreadableCacheFailsTheQueries) {
  Write(PositionGroup(0), "PTZ_POSITION_IS1");
  Write(LimitGroup(0), "PTZ_LIMIT_IS1");
  std::string path = kDir + "/status.cache";
  // The length -1 takes the text up to its terminating zero. GLib puts a new file in place by
  // renaming, so a reader holding the old one could still see valid groups; the reset therefore
  // has to come after this write.
  ASSERT_TRUE(g_file_set_contents(path.c_str(), "not a cache", -1, nullptr));
  sc_reader_reset();  // the cache now answers with a negative result
  PTZStatus *s = nullptr;
  PTZLimits *l = nullptr;
  gboolean moving = TRUE;
  GError *error = nullptr;
  EXPECT_FALSE(velmora_get_ptz_status(1, &s, &error));
  ExpectError(error, "Could not get the PTZ status");
  g_clear_error(&error);
  EXPECT_FALSE(velmora_get_ptz_limits(1, &l, &error));
  ExpectError(error, "Could not get the PTZ limits");
  g_clear_error(&error);
  EXPECT_FALSE(velmora_is_ptz_moving(1, &moving, &error));
  ExpectError(error, "Could not get the PTZ status");
  EXPECT_FALSE(moving);
  g_clear_error(&error);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(l, nullptr);
}

TEST_F(PositionQueryTest, MovingWhenAnyOfTheSixIsOne) {
  // The rows with other values show that only exactly 1 counts. 2 and -1 rule out a test for
  // non-zero, 3 rules out a test of the lowest bit, and 0x101, which is 257, rules out a
  // comparison of the low byte alone.
  struct Case {
    std::vector<gint32> values;
    gboolean moving;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0}, FALSE},       {{2, 2, 2, 2, 2, 2}, FALSE},
      {{-1, -1, -1, -1, -1, -1}, FALSE}, {{0, 2, -1, 3, 0x101, 0}, FALSE},
      {{1, 0, 0, 0, 0, 0}, TRUE},        {{0, 1, 0, 0, 0, 0}, TRUE},
      {{0, 0, 1, 0, 0, 0}, TRUE},        {{0, 0, 0, 1, 0, 0}, TRUE},
      {{0, 0, 0, 0, 1, 0}, TRUE},        {{0, 0, 0, 0, 0, 1}, TRUE},
      {{1, 1, 1, 1, 1, 1}, TRUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    // Channel 2's group only, and only the six keys the query needs.
    Write(MotionGroup(c.values), "PTZ_POSITION_IS2");
    // Channel 1 is all zeros, so an answer taken from its group would fail the rows that expect
    // TRUE.
    Write(MotionGroup({0, 0, 0, 0, 0, 0}), "PTZ_POSITION_IS1");
    // Starts as the opposite of the expected answer, so a query that leaves it alone fails the
    // comparison.
    gboolean moving = !c.moving;
    GError *error = nullptr;
    EXPECT_TRUE(velmora_is_ptz_moving(2, &moving, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(moving, c.moving);
  }
  // The limits group is not where motion is read from.
  SetUp();
  // The motion keys are all present and all 1, but in the limits group, so the query has to fail
  // rather than report movement.
  Write(MotionGroup({1, 1, 1, 1, 1, 1}), "PTZ_LIMIT_IS1");
  gboolean moving = TRUE;
  EXPECT_FALSE(velmora_is_ptz_moving(1, &moving, nullptr));
  EXPECT_FALSE(moving);
}

TEST_F(PositionQueryTest, MovingNeedsAllSixValues) {
  for (const char *dropped : kMotionKeys) {
    SCOPED_TRACE(dropped);
    // The five values that remain are all 1, so a query content with fewer than six would succeed
    // and report movement. Writing the group replaces it whole, which brings back the key dropped
    // in the previous round.
    Group g = MotionGroup({1, 1, 1, 1, 1, 1});
    g.Drop(dropped);
    Write(g, "PTZ_POSITION_IS1");
    gboolean moving = TRUE;
    GError *error = nullptr;
    EXPECT_FALSE(velmora_is_ptz_moving(1, &moving, &error));
    ExpectError(error, "Could not get the PTZ status");
    EXPECT_FALSE(moving);
    g_clear_error(&error);
  }
  // A status value of another size does not count either.
  Group g = MotionGroup({1, 1, 1, 1, 1, 1});
  // On a little-endian machine the first four of these eight bytes also read as 1, so it is the
  // stored size that has to rule the value out.
  gint64 wide = 1;
  g.Bytes("ZOOM_STATUS", &wide, 8);
  Write(g, "PTZ_POSITION_IS1");
  gboolean moving = TRUE;
  EXPECT_FALSE(velmora_is_ptz_moving(1, &moving, nullptr));
  EXPECT_FALSE(moving);
}

TEST_F(PositionQueryTest, QueriesWorkAfterCleanup) {
  Write(PositionGroup(0), "PTZ_POSITION_IS2");
  ASSERT_TRUE(velmora_cleanup());
  gboolean moving = TRUE;
  EXPECT_TRUE(velmora_is_ptz_moving(2, &moving, nullptr));
  EXPECT_FALSE(moving);  // status values 2, 4, 6, ... are not 1
  PTZStatus *s = nullptr;
  EXPECT_TRUE(velmora_get_ptz_status(2, &s, nullptr));
  g_free(s);
  // Restores the state SetUpTestSuite made, which tests running after this one and the cleanup in
  // TearDownTestSuite expect.
  ASSERT_TRUE(velmora_init());
}

}  // namespace

namespace {

// The queries keep where each channel's group and keys were found: a group whose keys the
// writer has reordered, and a cache file replaced by a restarted writer (where the group
// sits in another slot), are both read right on the next query.
TEST_F(PositionQueryTest, MovedKeysAndAReplacedCacheAreFollowed) {
  // The first query has to succeed before anything moves, so that there are remembered places for
  // the later steps to make stale.
  Write(PositionGroup(100), "PTZ_POSITION_IS3");
  PTZStatus *status = nullptr;
  ASSERT_TRUE(velmora_get_ptz_status(3, &status, nullptr));
  EXPECT_EQ(status->pan_status, 102);
  // Frees the record and sets the pointer to NULL in one step, which the next query with the same
  // variable requires.
  g_clear_pointer(&status, g_free);

  // The same keys in another order, with a new one in front: every slot moves.
  {
    Group moved;
    moved.Int("EXTRA", 1);
    const char *order[] = {"TIME_VAL",        "UPDATE_RATE", "BRIGHTNESS_STATUS", "PAN_STATUS",
                           "PAN_DEG",         "TILT_DEG",    "TILT_STATUS",       "ZOOM_ORVEX",
                           "ZOOM_STATUS",     "ZOOM_MAG",    "ZOOM_HFOV",         "ZOOM_VFOV",
                           "IRIS_ORVEX",      "IRIS_STATUS", "FOCUS_ORVEX",       "FOCUS_STATUS",
                           "BRIGHTNESS_ORVEX"};
    // The values checked below follow base 200 (202, 215, 216, 217, 218), while the first group
    // used base 100, so a read from an old slot cannot match by chance.
    for (const char *key : order) {
      if (strcmp(key, "TIME_VAL") == 0) {
        gint32 time_val[2] = {217, 218};
        moved.Bytes(key, time_val, 8);
      } else if (strcmp(key, "UPDATE_RATE") == 0) {
        moved.Int(key, 216);
      } else if (strcmp(key, "BRIGHTNESS_STATUS") == 0) {
        moved.Int(key, 215);
      } else if (strcmp(key, "PAN_STATUS") == 0) {
        moved.Int(key, 202);
      } else if (strstr(key, "_DEG") || strstr(key, "MAG") || strstr(key, "FOV")) {
        // Picks out the five float keys: PAN_DEG, TILT_DEG, ZOOM_MAG, ZOOM_HFOV and ZOOM_VFOV.
        // Their values are not checked; they only have to be there with the right size.
        moved.Float(key, 1.0f);
      } else {
        moved.Int(key, 1);
      }
    }
    Write(moved, "PTZ_POSITION_IS3");
  }
  ASSERT_TRUE(velmora_get_ptz_status(3, &status, nullptr));
  EXPECT_EQ(status->pan_status, 202);
  EXPECT_EQ(status->brightness_status, 215);
  EXPECT_EQ(status->update_rate, 216);
  gint32 time_val[2];
  memcpy(time_val, &status->time_val, sizeof time_val);
  EXPECT_EQ(time_val[0], 217);
  EXPECT_EQ(time_val[1], 218);
  g_clear_pointer(&status, g_free);

  // A restarted writer: a new file, other groups first, the channel's group elsewhere.
  writer_.reset(sc_writer_new(nullptr, nullptr));
  ASSERT_NE(writer_, nullptr);
  // Eleven limit groups go in before the position group of channel 3, which was the first group
  // written to the old cache.
  for (int channel = 1; channel <= kChannels; channel++)
    if (channel != 3) Write(LimitGroup(channel), "PTZ_LIMIT_IS" + std::to_string(channel));
  Write(PositionGroup(300), "PTZ_POSITION_IS3");
  ASSERT_TRUE(velmora_get_ptz_status(3, &status, nullptr));
  EXPECT_EQ(status->pan_status, 302);
  EXPECT_EQ(status->update_rate, 316);
  g_clear_pointer(&status, g_free);
  gboolean moving = TRUE;
  EXPECT_TRUE(velmora_is_ptz_moving(3, &moving, nullptr));
  EXPECT_FALSE(moving);  // status values 302..315, none of them 1

  // A key the group no longer has: the read is short, and the query fails.
  Group short_group = PositionGroup(400);
  // ZOOM_MAG was found by the queries before, so this also shows that a remembered place is not
  // used once the key is gone. With 16 of 17 values the whole query fails and status stays NULL.
  short_group.Drop("ZOOM_MAG");
  Write(short_group, "PTZ_POSITION_IS3");
  EXPECT_FALSE(velmora_get_ptz_status(3, &status, nullptr));
  EXPECT_EQ(status, nullptr);
}

}  // namespace
