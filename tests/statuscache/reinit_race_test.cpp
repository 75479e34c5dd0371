// SPDX-License-Identifier: LGPL-2.1-or-later
// velmora_init run again while other threads read status, limits and the moving state:
// built with ThreadSanitizer a query that touched state the re-init released or published
// without ordering is a report; in every build each read gives the values of its channel or
// a clean channel error.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <status_cache.h>
#include <velmora.h>
#include <velmora_common/ptz_settings.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "simulator_fixture.h"

namespace {

// The counts velmora_init is given in turn: the same again, larger (past the capacity of the
// earlier tables), and back to the smallest.
const int kCounts[] = {3, 3, 4, 6, 6, 9, 14, 20, 30, 40, 40, 3};
constexpr int kMinCount = 3;
constexpr int kMaxCount = 40;
constexpr int kRounds = 25;

// The configuration and the cache folder, named in the environment before anything reads
// them.
std::string MakeTestDir() {
  char tmpl[] = "/tmp/velmora-reinit-test-XXXXXX";
  const char *dir = g_mkdtemp(tmpl);
  if (dir == nullptr) abort();
  g_setenv(PTZ_FRAMEWORK_CONFIG_ENV, (std::string(dir) + "/framework.conf").c_str(), TRUE);
  g_setenv(STATUS_CACHE_DIR_ENV, dir, TRUE);
  return dir;
}
const std::string kDir = MakeTestDir();

void WriteConfig(int channels) {
  std::string text = "[PTZProperties]\nChannels=" + std::to_string(channels) + "\nMaxPresets=8\n";
  ASSERT_TRUE(g_file_set_contents((kDir + "/framework.conf").c_str(), text.c_str(), -1, nullptr));
}

// Channel n's groups: pan n + 0.5, time_val {n, -n}, limits from 10 n, and moving on odd n.
void WriteGroups(ScWriter *writer, int n) {
  const char *status_keys[] = {
      "PAN_DEG",      "PAN_STATUS",       "TILT_DEG",          "TILT_STATUS",
      "ZOOM_ORVEX",   "ZOOM_STATUS",      "ZOOM_MAG",          "ZOOM_HFOV",
      "ZOOM_VFOV",    "IRIS_ORVEX",       "IRIS_STATUS",       "FOCUS_ORVEX",
      "FOCUS_STATUS", "BRIGHTNESS_ORVEX", "BRIGHTNESS_STATUS", "UPDATE_RATE"};
  gfloat pan = n + 0.5f;
  gint32 moving = n % 2, zero = 0, time_val[2] = {n, -n};
  std::vector<ScValue> status;
  for (const char *key : status_keys) {
    const void *value = &zero;
    if (g_str_equal(key, "PAN_DEG")) value = &pan;
    if (g_str_equal(key, "PAN_STATUS")) value = &moving;
    status.push_back({key, 4, value});
  }
  status.push_back({"TIME_VAL", 8, time_val});
  GError *error = nullptr;
  std::string group = "PTZ_POSITION_IS" + std::to_string(n);
  ASSERT_TRUE(sc_writer_set_group(writer, group.c_str(), status.data(), status.size(), &error))
      << error->message;

  const char *limit_keys[] = {
      "MIN_PAN",        "MAX_PAN",        "MIN_TILT",        "MAX_TILT",       "MIN_ZOOM",
      "MAX_ZOOM",       "MIN_IRIS",       "MAX_IRIS",        "MIN_FOCUS",      "MAX_FOCUS",
      "MIN_BRIGHTNESS", "MAX_BRIGHTNESS", "MIN_FIELD_ANGLE", "MAX_FIELD_ANGLE"};
  gint32 values[14];
  std::vector<ScValue> limits;
  for (int i = 0; i < 14; i++) {
    values[i] = 10 * n + i;
    limits.push_back({limit_keys[i], 4, &values[i]});
  }
  group = "PTZ_LIMIT_IS" + std::to_string(n);
  ASSERT_TRUE(sc_writer_set_group(writer, group.c_str(), limits.data(), limits.size(), &error))
      << error->message;
}

// What one reader saw. Bad reads are counted, not asserted, so that a thread records them
// without gtest's assertions racing in several threads.
struct Tally {
  long good = 0;
  long out_of_range = 0;
  long bad = 0;
  std::string first_bad;

  void Bad(const std::string &what) {
    if (bad++ == 0) first_bad = what;
  }
  // A failure is clean when it is the channel error of a channel that a count may leave out,
  // with the out-parameter left as it was.
  void Failed(int channel, GError *error, bool out_untouched) {
    if (channel > kMinCount && error != nullptr && error->domain == velmora_error_quark() &&
        error->code == VELMORA_ERROR_CODE &&
        g_str_equal(error->message, "The video channel is out of range") && out_untouched)
      out_of_range++;
    else
      Bad("channel " + std::to_string(channel) + ": " + (error ? error->message : "no error"));
    g_clear_error(&error);
  }
};

void ReadStatus(int channel, Tally *tally) {
  PTZStatus *status = nullptr;
  GError *error = nullptr;
  if (!velmora_get_ptz_status(channel, &status, &error))
    return tally->Failed(channel, error, !status);
  if (status->pan_deg == channel + 0.5f && status->pan_status == channel % 2 &&
      status->time_val[0] == channel && status->time_val[1] == -channel)
    tally->good++;
  else
    tally->Bad("status of channel " + std::to_string(channel));
  g_free(status);
}

void ReadLimits(int channel, Tally *tally) {
  PTZLimits *limits = nullptr;
  GError *error = nullptr;
  if (!velmora_get_ptz_limits(channel, &limits, &error))
    return tally->Failed(channel, error, !limits);
  if (limits->min_pan == 10 * channel && limits->max_field_angle == 10 * channel + 13)
    tally->good++;
  else
    tally->Bad("limits of channel " + std::to_string(channel));
  g_free(limits);
}

void ReadMoving(int channel, Tally *tally) {
  gboolean moving = 7;
  GError *error = nullptr;
  if (!velmora_is_ptz_moving(channel, &moving, &error))
    return tally->Failed(channel, error, moving == FALSE);
  if (moving == (channel % 2 == 1))
    tally->good++;
  else
    tally->Bad("moving state of channel " + std::to_string(channel));
}

TEST(ReinitRace, QueriesRunWhileInitRunsAgain) {
  g_autoptr(ScWriter) writer = sc_writer_new(nullptr, nullptr);
  ASSERT_NE(writer, nullptr);
  for (int n = 1; n <= kMaxCount; n++) WriteGroups(writer, n);
  WriteConfig(kMinCount);
  ASSERT_TRUE(velmora_init());

  std::atomic<bool> done{false};
  using Read = void (*)(int, Tally *);
  const Read reads[] = {ReadStatus, ReadLimits, ReadMoving, ReadStatus};
  std::vector<Tally> tallies(G_N_ELEMENTS(reads));
  std::vector<std::thread> readers;
  for (size_t r = 0; r < G_N_ELEMENTS(reads); r++)
    readers.emplace_back([&, r] {
      // Every channel in turn, and one that no count covers; at least one full sweep.
      for (int i = 0; !done.load() || i <= kMaxCount + 1; i++) {
        int channel = 1 + (i + static_cast<int>(r) * 7) % (kMaxCount + 1);
        reads[r](channel, &tallies[r]);
        int count = velmora_get_num_video_channels();
        if (count < kMinCount || count > kMaxCount)
          tallies[r].Bad("count " + std::to_string(count));
      }
    });

  for (int round = 0; round < kRounds; round++)
    for (int count : kCounts) {
      WriteConfig(count);
      ASSERT_TRUE(velmora_init());
    }
  done = true;
  for (std::thread &t : readers) t.join();

  for (const Tally &tally : tallies) {
    EXPECT_EQ(tally.bad, 0) << tally.first_bad;
    EXPECT_GT(tally.good, 0);
    EXPECT_GT(tally.out_of_range, 0);  // the channel past every count
  }
  EXPECT_EQ(velmora_get_num_video_channels(), kCounts[G_N_ELEMENTS(kCounts) - 1]);
  velmora_cleanup();
  EXPECT_TRUE(RemoveTree(kDir));
}

}  // namespace
