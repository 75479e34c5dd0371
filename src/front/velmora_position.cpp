// Position queries: status, limits and motion state of a channel, read from the status cache.
//
// Each query makes one status-cache read into entries and a group name that live on its own
// stack; the only allocation is the record handed back.
#include <velmora.h>
#include <status_cache.h>

#include <cstddef>

#include "front/front_internal.h"

namespace {

constexpr gsize kGroupNameSize = 32;
constexpr int kStatusEntries = 17;
constexpr int kLimitsEntries = 14;
constexpr int kMovingEntries = 6;

#define VELMORA_MSG_STATUS_NOT_NULL "The returning status struct must be set to NULL"
#define VELMORA_MSG_LIMITS_NOT_NULL "The returning PTZ limits must be set to NULL"
#define VELMORA_MSG_NO_STATUS "Could not get the PTZ status"
#define VELMORA_MSG_NO_LIMITS "Could not get the PTZ limits"

// Key, byte count and field offset of one record field.
struct FieldSpec {
  const char *key;
  gint32 size;
  gsize offset;
};

const FieldSpec kStatusFields[kStatusEntries] = {
    {"PAN_DEG", 4, offsetof(PTZStatus, pan_deg)},
    {"PAN_STATUS", 4, offsetof(PTZStatus, pan_status)},
    {"TILT_DEG", 4, offsetof(PTZStatus, tilt_deg)},
    {"TILT_STATUS", 4, offsetof(PTZStatus, tilt_status)},
    {"ZOOM_ORVEX", 4, offsetof(PTZStatus, zoom_orvex)},
    {"ZOOM_STATUS", 4, offsetof(PTZStatus, zoom_status)},
    {"ZOOM_MAG", 4, offsetof(PTZStatus, zoom_mag)},
    {"ZOOM_HFOV", 4, offsetof(PTZStatus, zoom_hfov)},
    {"ZOOM_VFOV", 4, offsetof(PTZStatus, zoom_vfov)},
    {"IRIS_ORVEX", 4, offsetof(PTZStatus, iris_orvex)},
    {"IRIS_STATUS", 4, offsetof(PTZStatus, iris_status)},
    {"FOCUS_ORVEX", 4, offsetof(PTZStatus, focus_orvex)},
    {"FOCUS_STATUS", 4, offsetof(PTZStatus, focus_status)},
    {"BRIGHTNESS_ORVEX", 4, offsetof(PTZStatus, brightness_orvex)},
    {"BRIGHTNESS_STATUS", 4, offsetof(PTZStatus, brightness_status)},
    {"UPDATE_RATE", 4, offsetof(PTZStatus, update_rate)},
    {"TIME_VAL", 8, offsetof(PTZStatus, time_val)},
};

const FieldSpec kLimitsFields[kLimitsEntries] = {
    {"MIN_PAN", 4, offsetof(PTZLimits, min_pan)},
    {"MAX_PAN", 4, offsetof(PTZLimits, max_pan)},
    {"MIN_TILT", 4, offsetof(PTZLimits, min_tilt)},
    {"MAX_TILT", 4, offsetof(PTZLimits, max_tilt)},
    {"MIN_ZOOM", 4, offsetof(PTZLimits, min_zoom)},
    {"MAX_ZOOM", 4, offsetof(PTZLimits, max_zoom)},
    {"MIN_IRIS", 4, offsetof(PTZLimits, min_iris)},
    {"MAX_IRIS", 4, offsetof(PTZLimits, max_iris)},
    {"MIN_FOCUS", 4, offsetof(PTZLimits, min_focus)},
    {"MAX_FOCUS", 4, offsetof(PTZLimits, max_focus)},
    {"MIN_BRIGHTNESS", 4, offsetof(PTZLimits, min_brightness)},
    {"MAX_BRIGHTNESS", 4, offsetof(PTZLimits, max_brightness)},
    {"MIN_FIELD_ANGLE", 4, offsetof(PTZLimits, min_field_angle)},
    {"MAX_FIELD_ANGLE", 4, offsetof(PTZLimits, max_field_angle)},
};

const char *const kMovingKeys[kMovingEntries] = {
    "PAN_STATUS",  "TILT_STATUS",  "ZOOM_STATUS",
    "IRIS_STATUS", "FOCUS_STATUS", "BRIGHTNESS_STATUS",
};

// Fills entries and the NULL-ended list (n + 1 slots) for the fields of record.
void build_entries(const FieldSpec *fields, int n, void *record, StatusCacheEntry *entries,
                   StatusCacheEntry **list) {
  for (int i = 0; i < n; i++) {
    entries[i].key = fields[i].key;
    entries[i].size = fields[i].size;
    entries[i].destination = static_cast<char *>(record) + fields[i].offset;
    entries[i].aux = 0;
    list[i] = &entries[i];
  }
  list[n] = nullptr;
}

// Writes prefix and the channel in decimal into group (kGroupNameSize bytes, truncating), the
// same text as "%s%d" formatting gives, without the cost of a printf-style formatter on a
// path that is otherwise a few hundred nanoseconds.
void format_group_name(char (&group)[kGroupNameSize], const char *prefix, gint channel) {
  char digits[12];
  int n = 0;
  // The channel check has passed, so channel >= 1.
  guint value = static_cast<guint>(channel);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  gsize pos = 0;
  for (const char *p = prefix; *p != '\0' && pos + 1 < kGroupNameSize; p++) group[pos++] = *p;
  while (n > 0 && pos + 1 < kGroupNameSize) group[pos++] = digits[--n];
  group[pos] = '\0';
}

void set_error(GError **error, const char *message) {
  g_set_error_literal(error, velmora_error_quark(), VELMORA_ERROR_CODE, message);
}

// The status and limits reads: channel check, the out-pointer rule, a cleared record, one
// status-cache read of its N fields from group prefix+channel, and the record handed over
// only when every field was delivered.
template <typename Record, int N>
gboolean read_record(gint video_channel, Record **out, const FieldSpec (&fields)[N],
                     const char *group_prefix, const char *not_null_message,
                     const char *failure_message, GError **error) {
  if (!check_video_channel(video_channel, error)) return FALSE;
  if (*out != nullptr) {
    set_error(error, not_null_message);
    return FALSE;
  }
  // g_new0 clears every field: 0.0 floats, 0 integers, the eight time_val bytes.
  g_autofree Record *record = g_new0(Record, 1);
  StatusCacheEntry entries[N];
  StatusCacheEntry *list[N + 1];
  build_entries(fields, N, record, entries, list);

  char group[kGroupNameSize];
  format_group_name(group, group_prefix, video_channel);
  if (sc_get_group(group, list, 0) != N) {
    set_error(error, failure_message);
    return FALSE;  // record released by g_autofree, *out still NULL
  }
  *out = static_cast<Record *>(g_steal_pointer(&record));
  return TRUE;
}

}  // namespace

extern "C" {

gboolean velmora_get_ptz_status(gint video_channel, PTZStatus **status, GError **error) {
  g_return_val_if_fail(status != NULL, FALSE);
  return read_record<PTZStatus, kStatusEntries>(video_channel, status, kStatusFields,
                                                "PTZ_POSITION_IS", VELMORA_MSG_STATUS_NOT_NULL,
                                                VELMORA_MSG_NO_STATUS, error);
}

gboolean velmora_get_ptz_limits(gint video_channel, PTZLimits **limits, GError **error) {
  g_return_val_if_fail(limits != NULL, FALSE);
  return read_record<PTZLimits, kLimitsEntries>(video_channel, limits, kLimitsFields,
                                                "PTZ_LIMIT_IS", VELMORA_MSG_LIMITS_NOT_NULL,
                                                VELMORA_MSG_NO_LIMITS, error);
}

gboolean velmora_is_ptz_moving(gint video_channel, gboolean *moving, GError **error) {
  g_return_val_if_fail(moving != NULL, FALSE);
  *moving = FALSE;
  if (!check_video_channel(video_channel, error)) return FALSE;

  gint32 values[kMovingEntries] = {};
  StatusCacheEntry entries[kMovingEntries];
  StatusCacheEntry *list[kMovingEntries + 1];
  for (int i = 0; i < kMovingEntries; i++) {
    entries[i] = StatusCacheEntry{kMovingKeys[i], 4, &values[i], 0};
    list[i] = &entries[i];
  }
  list[kMovingEntries] = nullptr;

  char group[kGroupNameSize];
  format_group_name(group, "PTZ_POSITION_IS", video_channel);
  if (sc_get_group(group, list, 0) != kMovingEntries) {
    set_error(error, VELMORA_MSG_NO_STATUS);
    return FALSE;
  }
  for (gint32 v : values) {
    if (v == 1) {
      *moving = TRUE;
      break;
    }
  }
  return TRUE;
}

}  // extern "C"
