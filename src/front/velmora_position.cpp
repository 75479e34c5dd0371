// SPDX-License-Identifier: LGPL-2.1-or-later
// Position queries: status, limits and motion state of a channel, read from the status cache.
//
// Each query makes one prepared status-cache read (sc_read_fields): the key list is a plan
// made once, and each channel's group and key slots are resolved on the first read and kept
// in a ref until the cache file is replaced or the group's keys move. Only the requested
// fields are copied, in one seqlock round; the only allocation is the record handed back.
//
// The queries may run while velmora_init runs again in another thread: the channel count and
// the refs are published atomically, and refs that a query may hold are never freed.
#include <status_cache.h>
#include <velmora.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "front/front_internal.h"

namespace {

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

constexpr FieldSpec kStatusFields[kStatusEntries] = {
    {VELMORA_SC_KEY_PAN_DEG, 4, offsetof(PTZStatus, pan_deg)},
    {VELMORA_SC_KEY_PAN_STATUS, 4, offsetof(PTZStatus, pan_status)},
    {VELMORA_SC_KEY_TILT_DEG, 4, offsetof(PTZStatus, tilt_deg)},
    {VELMORA_SC_KEY_TILT_STATUS, 4, offsetof(PTZStatus, tilt_status)},
    {VELMORA_SC_KEY_ZOOM_ORVEX, 4, offsetof(PTZStatus, zoom_orvex)},
    {VELMORA_SC_KEY_ZOOM_STATUS, 4, offsetof(PTZStatus, zoom_status)},
    {VELMORA_SC_KEY_ZOOM_MAG, 4, offsetof(PTZStatus, zoom_mag)},
    {VELMORA_SC_KEY_ZOOM_HFOV, 4, offsetof(PTZStatus, zoom_hfov)},
    {VELMORA_SC_KEY_ZOOM_VFOV, 4, offsetof(PTZStatus, zoom_vfov)},
    {VELMORA_SC_KEY_IRIS_ORVEX, 4, offsetof(PTZStatus, iris_orvex)},
    {VELMORA_SC_KEY_IRIS_STATUS, 4, offsetof(PTZStatus, iris_status)},
    {VELMORA_SC_KEY_FOCUS_ORVEX, 4, offsetof(PTZStatus, focus_orvex)},
    {VELMORA_SC_KEY_FOCUS_STATUS, 4, offsetof(PTZStatus, focus_status)},
    {VELMORA_SC_KEY_BRIGHTNESS_ORVEX, 4, offsetof(PTZStatus, brightness_orvex)},
    {VELMORA_SC_KEY_BRIGHTNESS_STATUS, 4, offsetof(PTZStatus, brightness_status)},
    {VELMORA_SC_KEY_UPDATE_RATE, 4, offsetof(PTZStatus, update_rate)},
    {VELMORA_SC_KEY_TIME_VAL, 8, offsetof(PTZStatus, time_val)},
};

constexpr FieldSpec kLimitsFields[kLimitsEntries] = {
    {VELMORA_SC_KEY_MIN_PAN, 4, offsetof(PTZLimits, min_pan)},
    {VELMORA_SC_KEY_MAX_PAN, 4, offsetof(PTZLimits, max_pan)},
    {VELMORA_SC_KEY_MIN_TILT, 4, offsetof(PTZLimits, min_tilt)},
    {VELMORA_SC_KEY_MAX_TILT, 4, offsetof(PTZLimits, max_tilt)},
    {VELMORA_SC_KEY_MIN_ZOOM, 4, offsetof(PTZLimits, min_zoom)},
    {VELMORA_SC_KEY_MAX_ZOOM, 4, offsetof(PTZLimits, max_zoom)},
    {VELMORA_SC_KEY_MIN_IRIS, 4, offsetof(PTZLimits, min_iris)},
    {VELMORA_SC_KEY_MAX_IRIS, 4, offsetof(PTZLimits, max_iris)},
    {VELMORA_SC_KEY_MIN_FOCUS, 4, offsetof(PTZLimits, min_focus)},
    {VELMORA_SC_KEY_MAX_FOCUS, 4, offsetof(PTZLimits, max_focus)},
    {VELMORA_SC_KEY_MIN_BRIGHTNESS, 4, offsetof(PTZLimits, min_brightness)},
    {VELMORA_SC_KEY_MAX_BRIGHTNESS, 4, offsetof(PTZLimits, max_brightness)},
    {VELMORA_SC_KEY_MIN_FIELD_ANGLE, 4, offsetof(PTZLimits, min_field_angle)},
    {VELMORA_SC_KEY_MAX_FIELD_ANGLE, 4, offsetof(PTZLimits, max_field_angle)},
};

// The fields of each record cover all of it, so a record every field was delivered into
// needs no clearing.
constexpr gsize covered_bytes(const FieldSpec *fields, int n) {
  gsize bytes = 0;
  for (int i = 0; i < n; i++) bytes += static_cast<gsize>(fields[i].size);
  return bytes;
}
static_assert(covered_bytes(kStatusFields, kStatusEntries) == sizeof(PTZStatus),
              "status fields cover the record");
static_assert(covered_bytes(kLimitsFields, kLimitsEntries) == sizeof(PTZLimits),
              "limits fields cover the record");

const char *const kMovingKeys[kMovingEntries] = {
    VELMORA_SC_KEY_PAN_STATUS,  VELMORA_SC_KEY_TILT_STATUS,  VELMORA_SC_KEY_ZOOM_STATUS,
    VELMORA_SC_KEY_IRIS_STATUS, VELMORA_SC_KEY_FOCUS_STATUS, VELMORA_SC_KEY_BRIGHTNESS_STATUS,
};

// The plans of the three queries, made by the first velmora_init and kept for the life of
// the process (a plan is immutable and holds no resource but its memory). Written once,
// before the first channel count is published below, and read only by a query that has
// seen that count.
ScPlan *status_plan = nullptr;
ScPlan *limits_plan = nullptr;
ScPlan *moving_plan = nullptr;

// Where each channel's groups were last found in the cache, one ref per query. The refs
// themselves may be read and updated by queries in several threads at once (they hold
// checked hints only).
struct ChannelRefs {
  ScGroupRef status;
  ScGroupRef limits;
  ScGroupRef moving;
};

// A table of refs for channels 1..capacity. velmora_init may run while queries do, so a
// table is never changed in size nor freed once published: a larger count gets a new table
// and the old one is kept (linked from the new), since a query may still be reading through
// it. Capacities at least double (up to the largest count), so the tables kept add up to
// less than the newest one.
struct RefTable {
  RefTable *older;
  gint capacity;
  ChannelRefs *refs;
};
// The newest table (velmora_init's alone: init does not run concurrently with itself).
RefTable *ref_tables = nullptr;

// What the queries read, published by velmora_init with release stores: first the refs of a
// table whose capacity covers every count ever published, then the count. A query loads the
// count and then the refs, so the refs it indexes always cover the channel it checked. The
// count is that of the last velmora_init (the front's): the queries test it inline and set
// the channel error themselves.
std::atomic<ChannelRefs *> published_refs{nullptr};
std::atomic<gint> query_channels{0};

// The refs of video_channel when it is in range; otherwise NULL with the channel error set.
inline ChannelRefs *channel_refs(gint video_channel, GError **error) {
  gint channels = query_channels.load(std::memory_order_acquire);
  if (G_LIKELY(video_channel >= 1 && video_channel <= channels))
    return &published_refs.load(std::memory_order_acquire)[video_channel - 1];
  set_velmora_error(error, VELMORA_MSG_CHANNEL_OUT_OF_RANGE);
  return nullptr;
}

template <int N>
ScPlan *make_plan(const FieldSpec (&fields)[N]) {
  ScField plan_fields[N];
  for (int i = 0; i < N; i++)
    plan_fields[i] = ScField{fields[i].key, fields[i].size, fields[i].offset};
  return sc_plan_new(plan_fields, N);
}

// The status and limits reads: the out-pointer rule, then a record filled by one
// prepared read of its N fields, handed over only when every field was delivered.
// The plan is passed by address: it is loaded only once the channel check has seen a count,
// and with it the plan made before that count.
template <typename Record, int N>
gboolean read_record(gint video_channel, Record **out, ScPlan *const *plan,
                     ScGroupRef ChannelRefs::*which, const char *not_null_message,
                     const char *failure_message, GError **error) {
  ChannelRefs *refs = channel_refs(video_channel, error);
  if (refs == nullptr) return FALSE;
  if (*out != nullptr) {
    set_velmora_error(error, not_null_message);
    return FALSE;
  }
  // Not cleared: it is handed over only when every field was delivered, and the fields
  // cover every byte of the record (checked above). malloc rather than g_new0: glibc's
  // calloc skips the per-thread cache that malloc takes from, which costs about as much as
  // the read; GLib's allocator is the system one, so the caller's g_free releases it.
  g_autofree Record *record = static_cast<Record *>(malloc(sizeof(Record)));
  if (record == nullptr) g_error("%s: failed to allocate %zu bytes", G_STRFUNC, sizeof(Record));
  if (sc_read_fields(&(refs->*which), *plan, record) != N) {
    set_velmora_error(error, failure_message);
    return FALSE;  // record released by g_autofree, *out still NULL
  }
  *out = static_cast<Record *>(g_steal_pointer(&record));
  return TRUE;
}

}  // namespace

void position_queries_init(gint channels) {
  if (status_plan == nullptr) {
    status_plan = make_plan(kStatusFields);
    limits_plan = make_plan(kLimitsFields);
    FieldSpec moving_fields[kMovingEntries];
    for (int i = 0; i < kMovingEntries; i++)
      moving_fields[i] = FieldSpec{kMovingKeys[i], 4, i * sizeof(gint32)};
    moving_plan = make_plan(moving_fields);
  }
  if (ref_tables == nullptr || channels > ref_tables->capacity) {
    gint capacity = channels;
    if (ref_tables != nullptr) capacity = MAX(capacity, MIN(2 * ref_tables->capacity, G_MAXUINT16));
    auto *table = g_new0(RefTable, 1);
    table->older = ref_tables;
    table->capacity = capacity;
    table->refs = g_new0(ChannelRefs, capacity);
    // Fresh refs: the old table's hints are being updated by queries, and the first read
    // through a new ref resolves the group again.
    for (gint i = 0; i < capacity; i++) {
      char group[32];
      g_snprintf(group, sizeof group, VELMORA_SC_POSITION_GROUP_FORMAT, i + 1);
      sc_group_ref_init(&table->refs[i].status, group);
      sc_group_ref_init(&table->refs[i].moving, group);
      g_snprintf(group, sizeof group, VELMORA_SC_LIMIT_GROUP_FORMAT, i + 1);
      sc_group_ref_init(&table->refs[i].limits, group);
    }
    ref_tables = table;
    published_refs.store(table->refs, std::memory_order_release);
  }
  query_channels.store(channels, std::memory_order_release);
}

extern "C" {

gboolean velmora_get_ptz_status(gint video_channel, PTZStatus **status, GError **error) {
  g_return_val_if_fail(status != NULL, FALSE);
  return read_record<PTZStatus, kStatusEntries>(video_channel, status, &status_plan,
                                                &ChannelRefs::status, VELMORA_MSG_STATUS_NOT_NULL,
                                                VELMORA_MSG_NO_STATUS, error);
}

gboolean velmora_get_ptz_limits(gint video_channel, PTZLimits **limits, GError **error) {
  g_return_val_if_fail(limits != NULL, FALSE);
  return read_record<PTZLimits, kLimitsEntries>(video_channel, limits, &limits_plan,
                                                &ChannelRefs::limits, VELMORA_MSG_LIMITS_NOT_NULL,
                                                VELMORA_MSG_NO_LIMITS, error);
}

gboolean velmora_is_ptz_moving(gint video_channel, gboolean *moving, GError **error) {
  g_return_val_if_fail(moving != NULL, FALSE);
  *moving = FALSE;
  ChannelRefs *refs = channel_refs(video_channel, error);
  if (refs == nullptr) return FALSE;

  gint32 values[kMovingEntries] = {};
  if (sc_read_fields(&refs->moving, moving_plan, values) != kMovingEntries) {
    set_velmora_error(error, VELMORA_MSG_NO_STATUS);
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
