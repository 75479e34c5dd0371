// SPDX-License-Identifier: LGPL-2.1-or-later
// Status cache groups of the simulated channels.
#include "status_publisher.h"

#include <cmath>

namespace velmora_sim {

namespace {

// Fixed ranges of the axes the simulator does not move.
constexpr gint32 kIrisMin = 0, kIrisMax = 100, kIrisValue = 50;
// Each fixed value must lie within its range: WriteLimits publishes the ranges, WritePosition the
// values.
constexpr gint32 kFocusMin = 0, kFocusMax = 1000, kFocusValue = 500;
constexpr gint32 kBrightnessMin = 0, kBrightnessMax = 100, kBrightnessValue = 50;

// Rounds to the nearest integer instead of cutting off: 0.29 * 100.0 comes out just below 29 in a
// double, and a plain cast would give 28. Negative values work alike, so -12.5 gives -1250.
gint32 hundredths(double value) { return static_cast<gint32>(std::lround(value * 100.0)); }

}  // namespace

// Does nothing once a writer exists. After a failure writer_ is still null, so a later call tries
// again.
void StatusPublisher::Open() {
  if (options_.no_status_cache || writer_ != nullptr) return;
  g_autoptr(GError) error = nullptr;
  const char *dir = options_.status_cache_dir.empty() ? nullptr : options_.status_cache_dir.c_str();
  writer_ = sc_writer_new(dir, &error);
  if (writer_ == nullptr)
    g_printerr("velmora-coordinator-sim: warning: no status cache (%s); going on without it\n",
               error != nullptr ? error->message : "unknown error");
}

StatusPublisher::~StatusPublisher() {
  if (writer_ != nullptr) sc_writer_free(writer_);
}

// Without a writer this returns at once, so the public writers need not check active(). warned_ is
// shared by every group and channel: only the first failure is printed, but later writes are still
// attempted.
void StatusPublisher::Write(const char *group, const ScValue *values, gsize count) {
  if (writer_ == nullptr) return;
  g_autoptr(GError) error = nullptr;
  if (!sc_writer_set_group(writer_, group, values, count, &error) && !warned_) {
    warned_ = true;  // once: this runs 50 times a second
    g_printerr("velmora-coordinator-sim: warning: status cache write of %s failed: %s\n", group,
               error != nullptr ? error->message : "unknown error");
  }
}

void StatusPublisher::WriteLimits(const Channel &channel) {
  // v and kKeys run in parallel: entry i of one belongs to entry i of the other, so a change in
  // order or number must be made in both. A pan limit of 170.5 degrees is stored as 17050.
  const gint32 v[14] = {
      hundredths(options_.pan.min),
      hundredths(options_.pan.max),
      hundredths(options_.tilt.min),
      hundredths(options_.tilt.max),
      hundredths(options_.zoom.min),
      hundredths(options_.zoom.max),
      kIrisMin,
      kIrisMax,
      kFocusMin,
      kFocusMax,
      kBrightnessMin,
      kBrightnessMax,
      // Narrowest angle at the highest magnification, widest at the lowest.
      hundredths(HeadModel::HorizontalFov(options_.zoom.max)),
      hundredths(HeadModel::HorizontalFov(options_.zoom.min)),
  };
  static const char *const kKeys[14] = {
      VELMORA_SC_KEY_MIN_PAN,         VELMORA_SC_KEY_MAX_PAN,        VELMORA_SC_KEY_MIN_TILT,
      VELMORA_SC_KEY_MAX_TILT,        VELMORA_SC_KEY_MIN_ZOOM,       VELMORA_SC_KEY_MAX_ZOOM,
      VELMORA_SC_KEY_MIN_IRIS,        VELMORA_SC_KEY_MAX_IRIS,       VELMORA_SC_KEY_MIN_FOCUS,
      VELMORA_SC_KEY_MAX_FOCUS,       VELMORA_SC_KEY_MIN_BRIGHTNESS, VELMORA_SC_KEY_MAX_BRIGHTNESS,
      VELMORA_SC_KEY_MIN_FIELD_ANGLE, VELMORA_SC_KEY_MAX_FIELD_ANGLE};
  ScValue values[14];
  // Each ScValue points into v instead of holding the number, so v has to live until Write
  // returns. The 4 is the size of a gint32 in bytes.
  for (int i = 0; i < 14; i++) values[i] = ScValue{kKeys[i], 4, &v[i]};
  char group[32];
  g_snprintf(group, sizeof group, VELMORA_SC_LIMIT_GROUP_FORMAT, channel.number);
  Write(group, values, 14);
}

void StatusPublisher::WritePosition(const Channel &channel) {
  const HeadModel &head = channel.head;
  // The position is read once, so the angles, both zoom values and both fields of view describe
  // the same moment.
  HeadPosition where = head.position();
  // Narrowed to gfloat because the entries below declare 4 bytes; a double takes 8.
  const gfloat pan = static_cast<gfloat>(where.pan);
  const gfloat tilt = static_cast<gfloat>(where.tilt);
  const gfloat mag = static_cast<gfloat>(where.zoom);
  const gfloat hfov = static_cast<gfloat>(HeadModel::HorizontalFov(where.zoom));
  const gfloat vfov = static_cast<gfloat>(HeadModel::VerticalFov(where.zoom));
  const gint32 pan_status = head.pan().moving() ? 1 : 0;
  const gint32 tilt_status = head.tilt().moving() ? 1 : 0;
  const gint32 zoom_status = head.zoom().moving() ? 1 : 0;
  // Zoom goes out in two forms: a magnification of 2.5 is 2.5 in mag and 250 here.
  const gint32 zoom_orvex = hundredths(where.zoom);
  const gint32 still = 0;
  const gint32 iris = kIrisValue, focus = kFocusValue, brightness = kBrightnessValue;
  // Updates per second from the tick length, by integer division: a tick of 20 ms gives 50, one of
  // 30 ms gives 33.
  const gint32 rate = 1000 / static_cast<gint32>(kTickMs);
  gint64 now = g_get_real_time();
  // Wall clock time split into whole seconds and the remaining microseconds: 5250000 becomes 5 and
  // 250000.
  const gint32 time_val[2] = {static_cast<gint32>(now / G_USEC_PER_SEC),
                              static_cast<gint32>(now % G_USEC_PER_SEC)};
  // The entries point at the locals above, which stay alive through the call to Write. time_val is
  // an array of two gint32, hence 8 bytes and no address operator.
  const ScValue values[17] = {
      {VELMORA_SC_KEY_PAN_DEG, 4, &pan},
      {VELMORA_SC_KEY_PAN_STATUS, 4, &pan_status},
      {VELMORA_SC_KEY_TILT_DEG, 4, &tilt},
      {VELMORA_SC_KEY_TILT_STATUS, 4, &tilt_status},
      {VELMORA_SC_KEY_ZOOM_ORVEX, 4, &zoom_orvex},
      {VELMORA_SC_KEY_ZOOM_STATUS, 4, &zoom_status},
      {VELMORA_SC_KEY_ZOOM_MAG, 4, &mag},
      {VELMORA_SC_KEY_ZOOM_HFOV, 4, &hfov},
      {VELMORA_SC_KEY_ZOOM_VFOV, 4, &vfov},
      {VELMORA_SC_KEY_IRIS_ORVEX, 4, &iris},
      {VELMORA_SC_KEY_IRIS_STATUS, 4, &still},
      {VELMORA_SC_KEY_FOCUS_ORVEX, 4, &focus},
      {VELMORA_SC_KEY_FOCUS_STATUS, 4, &still},
      {VELMORA_SC_KEY_BRIGHTNESS_ORVEX, 4, &brightness},
      {VELMORA_SC_KEY_BRIGHTNESS_STATUS, 4, &still},
      {VELMORA_SC_KEY_UPDATE_RATE, 4, &rate},
      {VELMORA_SC_KEY_TIME_VAL, 8, time_val},
  };
  char group[32];
  g_snprintf(group, sizeof group, VELMORA_SC_POSITION_GROUP_FORMAT, channel.number);
  Write(group, values, 17);
}

}  // namespace velmora_sim
