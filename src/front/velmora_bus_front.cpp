// SPDX-License-Identifier: LGPL-2.1-or-later
// Front functions of the bus operations: check the channel, then hand over unchanged.
#include <velmora.h>

#include "front/front_internal.h"

// Public entry points for the bus operations, a thin layer over the velmora_interface_dbus_
// functions. A call that names a video channel tests it against the configured count, and only
// then passes its arguments on, so a refused channel causes no bus traffic. User-group calls carry
// no channel and go straight through. The capability query does more work: it joins two property
// reads into one heap record. Unsubscribing first has to find the channel from the subscription
// id. The channel count is set by velmora_init, which must run first.
#define FRONT_MSG_CAPABILITIES_NOT_NULL \
  "The returning PTZDriverCapabilities struct must be set to NULL"
#define FRONT_MSG_NO_CALLBACK "No viable callback supplied."

namespace {

// Reads one "i" capability property of the channel into *value.
gboolean read_capability(gint video_channel, const gchar *property, gint32 *value, GError **error) {
  // Starts as NULL because the getter fills it through its address; on success the reference is
  // owned here and g_autoptr drops it on both later exits.
  GVariant *raw = nullptr;
  if (!velmora_interface_dbus_get_coordinator_property(video_channel, property, &raw, error))
    return FALSE;
  g_autoptr(GVariant) variant = raw;
  // The type is tested first because g_variant_get_int32 on another type only logs a critical
  // message and returns 0, which would look like a real value. A property of type 'u' ends here
  // instead, with *value untouched.
  if (!g_variant_is_of_type(variant, G_VARIANT_TYPE_INT32)) {
    // This error is in the G_IO_ERROR domain, unlike the channel and argument errors of the front,
    // so a caller that matches on domain has to expect both.
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Property '%s' has type '%s', but expected 'i'", property,
                g_variant_get_type_string(variant));
    return FALSE;
  }
  *value = g_variant_get_int32(variant);
  return TRUE;
}

}  // namespace

extern "C" {

gboolean velmora_move_ptz_orvex(gboolean sync, gint video_channel, const gchar *caller_tag,
                                gint caller_number, gdouble move_value1, gint move_value2,
                                gdouble move_value3, gint move_value4, gint move_value5,
                                gint move_value6, gint move_value7, PTZReplyCallback callback,
                                gpointer user_data, GError **error) {
  // With a count of 4, channels 1 to 4 pass while 0 and 5 are refused. Before the first
  // velmora_init the count is 0, so even channel 1 fails. On refusal nothing has been handed to
  // the bus layer, so the callback is not registered and user_data stays the caller's concern.
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_dbus_move_ptz_orvex(
      sync, video_channel, caller_tag, caller_number, move_value1, move_value2, move_value3,
      move_value4, move_value5, move_value6, move_value7, callback, user_data, error);
}

gboolean velmora_remove_preset_number(gint video_channel, const gchar *caller_tag,
                                      gint caller_number, gint preset_number, GError **error) {
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_dbus_remove_preset_number(video_channel, caller_tag, caller_number,
                                                     preset_number, error);
}

gboolean velmora_remove_preset_name(gint video_channel, const gchar *caller_tag, gint caller_number,
                                    const gchar *preset_name, GError **error) {
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_dbus_remove_preset_name(video_channel, caller_tag, caller_number,
                                                   preset_name, error);
}

gboolean velmora_set_preset_number(gint video_channel, const gchar *caller_tag, gint caller_number,
                                   gint preset_number, gboolean set_flag, GError **error) {
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_dbus_set_preset_number(video_channel, caller_tag, caller_number,
                                                  preset_number, set_flag, error);
}

gboolean velmora_set_preset_name(gint video_channel, const gchar *caller_tag, gint caller_number,
                                 const gchar *preset_name, gboolean set_flag, GError **error) {
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_dbus_set_preset_name(video_channel, caller_tag, caller_number,
                                                preset_name, set_flag, error);
}

gboolean velmora_goto_preset_number(gboolean sync, gint video_channel, const gchar *caller_tag,
                                    gint caller_number, gint preset_number, gint goto_value,
                                    PTZReplyCallback callback, gpointer user_data, GError **error) {
  // The callback is not tested here, in contrast to the subscribe function; sync and callback
  // reach the bus layer as given.
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_dbus_goto_preset_number(sync, video_channel, caller_tag, caller_number,
                                                   preset_number, goto_value, callback, user_data,
                                                   error);
}

gboolean velmora_goto_preset_name(gboolean sync, gint video_channel, const gchar *caller_tag,
                                  gint caller_number, const gchar *preset_name, gint goto_value,
                                  PTZReplyCallback callback, gpointer user_data, GError **error) {
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_dbus_goto_preset_name(sync, video_channel, caller_tag, caller_number,
                                                 preset_name, goto_value, callback, user_data,
                                                 error);
}

gboolean velmora_goto_home(gboolean sync, gint video_channel, const gchar *caller_tag,
                           gint caller_number, gint goto_value, PTZReplyCallback callback,
                           gpointer user_data, GError **error) {
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_dbus_goto_home(sync, video_channel, caller_tag, caller_number,
                                          goto_value, callback, user_data, error);
}

gboolean velmora_query_presets(gint video_channel, const gchar *caller_tag, gint caller_number,
                               gboolean query_flag, gchar ***presets, guint16 *preset_count,
                               GError **error) {
  // On a refused channel presets and preset_count are left as the caller set them, so they carry a
  // result only after TRUE.
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_dbus_query_presets(video_channel, caller_tag, caller_number, query_flag,
                                              presets, preset_count, error);
}

gboolean velmora_create_preset_name(gint video_channel, const gchar *caller_tag, gint caller_number,
                                    const gchar *preset_name, gint *new_preset_number,
                                    GError **error) {
  // A refused channel leaves *new_preset_number unwritten; the return value has to be tested
  // before the number is used.
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_dbus_create_preset_name(video_channel, caller_tag, caller_number,
                                                   preset_name, new_preset_number, error);
}

// Returns both capability values in a new record, or FALSE with *capabilities still as it was
// passed in. The record is allocated with GLib, so the caller releases it with g_free.
gboolean velmora_get_ptz_driver_capabilities(gint video_channel,
                                             PTZDriverCapabilities **capabilities, GError **error) {
  // A NULL out-pointer counts as a programming error: GLib logs a critical message and FALSE comes
  // back without error being set.
  g_return_val_if_fail(capabilities != NULL, FALSE);
  // The out-pointer rule comes before the channel check here.
  if (*capabilities != nullptr) {
    // Refusing a non-NULL pointer keeps a record from an earlier call from being overwritten and
    // leaked. A caller that reuses its variable must free the record and reset it to NULL first.
    set_velmora_error(error, FRONT_MSG_CAPABILITIES_NOT_NULL);
    return FALSE;
  }
  if (!check_video_channel(video_channel, error)) return FALSE;
  gint32 move_capabilities = 0;
  if (!read_capability(video_channel, VELMORA_PROPERTY_DRIVER_MOVE_CAPABILITIES, &move_capabilities,
                       error))
    return FALSE;
  if (!check_video_channel(video_channel, error)) return FALSE;
  gint32 extra_capabilities = 0;
  if (!read_capability(video_channel, VELMORA_PROPERTY_DRIVER_EXTRA_CAPABILITIES,
                       &extra_capabilities, error))
    return FALSE;

  // Allocated only after both reads have succeeded, so the failure exits above have nothing to
  // free and a half-filled record cannot reach the caller.
  auto *record = g_new0(PTZDriverCapabilities, 1);
  record->move_capabilities = move_capabilities;
  record->extra_capabilities = extra_capabilities;
  *capabilities = record;
  return TRUE;
}

gboolean velmora_add_user_group(const gchar *name, gboolean flag, gint value1, gint value2,
                                gint value3, gint *user_group_index, GError **error) {
  // The bus layer stores -1 in *user_group_index when the proxy or the call fails, or when the
  // reply holds a negative index.
  return velmora_interface_dbus_add_user_group(name, flag, value1, value2, value3, user_group_index,
                                               error);
}

gboolean velmora_remove_user_group(gint user_group_index, GError **error) {
  // A failed call also drops the cached user-group proxy, so the next user-group operation builds
  // a new one.
  return velmora_interface_dbus_remove_user_group(user_group_index, error);
}

// Returns the subscription id, which velmora_unsubscribe_event takes later. GDBus ids start at 1,
// which leaves 0 free to mean failure.
guint velmora_subscribe_event_ptz_moving(gint video_channel, PTZEventCallback callback,
                                         gpointer user_data, GError **error) {
  // Tested before the channel, so a call with both a NULL callback and a bad channel reports the
  // callback.
  if (callback == nullptr) {
    set_velmora_error(error, FRONT_MSG_NO_CALLBACK);
    return 0;
  }
  if (!check_video_channel(video_channel, error)) return 0;
  return velmora_interface_dbus_subscribe_event_ptz_moving(video_channel, callback, user_data,
                                                           error);
}

gboolean velmora_unsubscribe_event(guint subscription_id, GError **error) {
  // The caller gives only the id, so the channel the bus layer needs is looked up from it. A
  // negative result means the lookup failed; error was passed to it and nothing is added here.
  gint video_channel = velmora_interface_dbus_get_video_channel_from_event(subscription_id, error);
  if (video_channel < 0) return FALSE;
  // Channel 0 would get past the negative test above but is refused here, since the lowest valid
  // channel is 1.
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_dbus_unsubscribe_event(video_channel, subscription_id, error);
}

}  // extern "C"
