// SPDX-License-Identifier: LGPL-2.1-or-later
// Motion and preset control: one synchronous Coordinator call per operation.
#include <velmora.h>

#include "dbus/dbus_internal.h"

// The first two messages are reported before any call goes out; the last two reject a reply that
// has already arrived.
#define DBUS_MSG_PRESET_OUT_OF_RANGE "The preset number is out of range"
#define DBUS_MSG_PRESET_ARRAY_NOT_NULL "The returning PTZ preset array must be set to NULL"
#define DBUS_MSG_INVALID_PRESET_NUMBER "Invalid preset number"
#define DBUS_MSG_PRESET_LIST_TOO_LONG "The preset list is too long"

namespace {

// Calls method on the channel's proxy (see call_layer_method). A failed call drops the
// channel's proxy, so that the next operation makes a new one: from the table if it still
// holds this proxy, then the caller's reference (*proxy is NULL afterwards).
GVariant *call_channel_method(gint video_channel, GDBusProxy **proxy, const gchar *method,
                              GVariant *args, const GVariantType *reply_type, GError **error) {
  GVariant *reply = call_layer_method(*proxy, method, args, reply_type, error);
  if (reply == nullptr) {
    // The table entry goes first because the comparison needs *proxy, which the release sets to
    // NULL. The g_autoptr of the caller then finds NULL and does not drop the reference a second
    // time.
    drop_coordinator_dbus_proxy(video_channel, *proxy);
    release_layer_proxy(proxy);
  }
  return reply;
}

// A method without a result, after the guard and the argument checks of its caller: proxy,
// the preset range check when preset_number is given, then the call with the arguments that
// build_args packs (only now, once nothing can fail before the call).
template <typename BuildArgs>
gboolean call_without_result(gint video_channel, const gint *preset_number, const gchar *method,
                             BuildArgs build_args, GError **error) {
  // The proxy is fetched before the preset number is checked, so when both would fail the caller
  // gets the error about the proxy.
  g_autoptr(GDBusProxy) proxy = get_coordinator_dbus_proxy(video_channel, error);
  if (proxy == nullptr) return FALSE;
  // A null pointer means that the operation has no preset number; 0 could not say so without
  // hiding a bad argument. Both ends of the range are allowed: with a maximum of 100, 1 and 100
  // pass while 0 and 101 are refused.
  if (preset_number != nullptr && (*preset_number < 1 || *preset_number > layer_max_presets())) {
    set_velmora_error(error, DBUS_MSG_PRESET_OUT_OF_RANGE);
    return FALSE;
  }
  // g_variant_new returns a floating value that nobody would free if one of the returns above came
  // after it. The reply is only tested for being there, then freed.
  g_autoptr(GVariant) reply =
      call_channel_method(video_channel, &proxy, method, build_args(), nullptr, error);
  return reply != nullptr;
}

}  // namespace

extern "C" {

// sync, callback and user_data have no effect: the call is synchronous in any case, the callback
// is not invoked, and the result is the return value.
gboolean velmora_interface_dbus_move_ptz_orvex(gboolean sync, gint video_channel,
                                               const gchar *caller_tag, gint caller_number,
                                               gdouble move_value1, gint move_value2,
                                               gdouble move_value3, gint move_value4,
                                               gint move_value5, gint move_value6, gint move_value7,
                                               PTZReplyCallback callback, gpointer user_data,
                                               GError **error) {
  (void)sync;
  (void)callback;
  (void)user_data;
  if (!check_dbus_errors(error)) return FALSE;
  // A failed g_return_val_if_fail logs a critical message and returns FALSE without filling error,
  // so FALSE does not guarantee that error is set. The check itself is needed because a GVariant
  // string must be valid UTF-8.
  g_return_val_if_fail(is_utf8_string(caller_tag), FALSE);
  // The lambda captures the parameters by reference, which works because call_without_result runs
  // it before this function returns.
  return call_without_result(
      video_channel, nullptr, VELMORA_METHOD_MOVE_PTZ,
      [&] {
        // g_variant_new takes variable arguments, so nothing converts them to the format: the two
        // d places must get the gdouble values move_value1 and move_value3, the i places gint.
        return g_variant_new("(sididiiii)", caller_tag, caller_number, move_value1, move_value2,
                             move_value3, move_value4, move_value5, move_value6, move_value7);
      },
      error);
}

// Passing the address of preset_number turns on the range check in call_without_result, so a
// number out of range fails with an error and no call is made.
gboolean velmora_interface_dbus_remove_preset_number(gint video_channel, const gchar *caller_tag,
                                                     gint caller_number, gint preset_number,
                                                     GError **error) {
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(caller_tag), FALSE);
  return call_without_result(
      video_channel, &preset_number, VELMORA_METHOD_REMOVE_PRESET_NUMBER,
      [&] { return g_variant_new("(sii)", caller_tag, caller_number, preset_number); }, error);
}

// A preset given by name has no range to check, hence the nullptr. The name is only tested for
// valid UTF-8 before it is sent.
gboolean velmora_interface_dbus_remove_preset_name(gint video_channel, const gchar *caller_tag,
                                                   gint caller_number, const gchar *preset_name,
                                                   GError **error) {
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(caller_tag), FALSE);
  g_return_val_if_fail(is_utf8_string(preset_name), FALSE);
  return call_without_result(
      video_channel, nullptr, VELMORA_METHOD_REMOVE_PRESET_NAME,
      [&] { return g_variant_new("(sis)", caller_tag, caller_number, preset_name); }, error);
}

// The range check applies as in the removal by number. set_flag is passed on unchanged as the b of
// the format.
gboolean velmora_interface_dbus_set_preset_number(gint video_channel, const gchar *caller_tag,
                                                  gint caller_number, gint preset_number,
                                                  gboolean set_flag, GError **error) {
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(caller_tag), FALSE);
  return call_without_result(
      video_channel, &preset_number, VELMORA_METHOD_SET_PRESET_NUMBER,
      [&] { return g_variant_new("(siib)", caller_tag, caller_number, preset_number, set_flag); },
      error);
}

// The counterpart by name: the format has s in place of the preset number, and no range check
// takes place.
gboolean velmora_interface_dbus_set_preset_name(gint video_channel, const gchar *caller_tag,
                                                gint caller_number, const gchar *preset_name,
                                                gboolean set_flag, GError **error) {
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(caller_tag), FALSE);
  g_return_val_if_fail(is_utf8_string(preset_name), FALSE);
  return call_without_result(
      video_channel, nullptr, VELMORA_METHOD_SET_PRESET_NAME,
      [&] { return g_variant_new("(sisb)", caller_tag, caller_number, preset_name, set_flag); },
      error);
}

// The preset number is checked against the range, but goto_value is sent as given. As in the move,
// sync, callback and user_data have no effect.
gboolean velmora_interface_dbus_goto_preset_number(gboolean sync, gint video_channel,
                                                   const gchar *caller_tag, gint caller_number,
                                                   gint preset_number, gint goto_value,
                                                   PTZReplyCallback callback, gpointer user_data,
                                                   GError **error) {
  (void)sync;
  (void)callback;
  (void)user_data;
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(caller_tag), FALSE);
  return call_without_result(
      video_channel, &preset_number, VELMORA_METHOD_GOTO_PRESET_NUMBER,
      [&] { return g_variant_new("(siii)", caller_tag, caller_number, preset_number, goto_value); },
      error);
}

// Both strings are checked, as both become GVariant strings; goto_value is sent unchecked.
gboolean velmora_interface_dbus_goto_preset_name(gboolean sync, gint video_channel,
                                                 const gchar *caller_tag, gint caller_number,
                                                 const gchar *preset_name, gint goto_value,
                                                 PTZReplyCallback callback, gpointer user_data,
                                                 GError **error) {
  (void)sync;
  (void)callback;
  (void)user_data;
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(caller_tag), FALSE);
  g_return_val_if_fail(is_utf8_string(preset_name), FALSE);
  return call_without_result(
      video_channel, nullptr, VELMORA_METHOD_GOTO_PRESET_NAME,
      [&] { return g_variant_new("(sisi)", caller_tag, caller_number, preset_name, goto_value); },
      error);
}

// Home is not a numbered preset here, so the range check is skipped and only the caller and
// goto_value are sent.
gboolean velmora_interface_dbus_goto_home(gboolean sync, gint video_channel,
                                          const gchar *caller_tag, gint caller_number,
                                          gint goto_value, PTZReplyCallback callback,
                                          gpointer user_data, GError **error) {
  (void)sync;
  (void)callback;
  (void)user_data;
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(caller_tag), FALSE);
  return call_without_result(
      video_channel, nullptr, VELMORA_METHOD_GOTO_HOME,
      [&] { return g_variant_new("(sii)", caller_tag, caller_number, goto_value); }, error);
}

// On success with a list that is not empty, the caller owns the array and each string in it. An
// empty list also returns TRUE but writes neither output, so *presets stays NULL.
gboolean velmora_interface_dbus_query_presets(gint video_channel, const gchar *caller_tag,
                                              gint caller_number, gboolean query_flag,
                                              gchar ***presets, guint16 *preset_count,
                                              GError **error) {
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(caller_tag), FALSE);
  g_return_val_if_fail(presets != NULL, FALSE);
  g_return_val_if_fail(preset_count != NULL, FALSE);
  g_autoptr(GDBusProxy) proxy = get_coordinator_dbus_proxy(video_channel, error);
  if (proxy == nullptr) return FALSE;
  // A pointer already set would be overwritten below and its memory lost, so it is refused before
  // the call.
  if (*presets != nullptr) {
    set_velmora_error(error, DBUS_MSG_PRESET_ARRAY_NOT_NULL);
    return FALSE;
  }
  // The arguments are built only here, after the last early return before the call. g_variant_get
  // below needs a reply of exactly the type (as).
  g_autoptr(GVariant) reply = call_channel_method(
      video_channel, &proxy, VELMORA_METHOD_QUERY_PRESETS,
      g_variant_new("(sib)", caller_tag, caller_number, query_flag), G_VARIANT_TYPE("(as)"), error);
  if (reply == nullptr) return FALSE;

  g_autoptr(GVariantIter) names = nullptr;
  g_variant_get(reply, "(as)", &names);
  gsize n = g_variant_iter_n_children(names);
  // The count handed back is 16 bits wide; a longer list cannot be described to the caller.
  if (n > G_MAXUINT16) {
    set_velmora_error(error, DBUS_MSG_PRESET_LIST_TOO_LONG);
    return FALSE;
  }
  if (n == 0) return TRUE;

  // Room for exactly n pointers with no NULL at the end, so the count is the only way to know the
  // length.
  auto **array = g_new(gchar *, n);
  // With "&s" name points into the reply, which is freed when this function returns, hence the
  // copy of each string.
  const gchar *name;
  gsize i = 0;
  while (g_variant_iter_next(names, "&s", &name)) array[i++] = g_strdup(name);
  *presets = array;
  *preset_count = static_cast<guint16>(n);
  return TRUE;
}

// Calls the Coordinator directly instead of through call_without_result because it needs the
// number in the reply. *new_preset_number is -1 after a missing proxy, a failed call or an
// unusable number; a return from the guard or the argument checks leaves it untouched.
gboolean velmora_interface_dbus_create_preset_name(gint video_channel, const gchar *caller_tag,
                                                   gint caller_number, const gchar *preset_name,
                                                   gint *new_preset_number, GError **error) {
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(caller_tag), FALSE);
  g_return_val_if_fail(is_utf8_string(preset_name), FALSE);
  g_return_val_if_fail(new_preset_number != NULL, FALSE);
  g_autoptr(GDBusProxy) proxy = get_coordinator_dbus_proxy(video_channel, error);
  if (proxy == nullptr) {
    *new_preset_number = -1;
    return FALSE;
  }
  g_autoptr(GVariant) reply = call_channel_method(
      video_channel, &proxy, VELMORA_METHOD_CREATE_PRESET,
      g_variant_new("(sis)", caller_tag, caller_number, preset_name), G_VARIANT_TYPE("(i)"), error);
  if (reply == nullptr) {
    *new_preset_number = -1;
    return FALSE;
  }
  gint number = -1;
  g_variant_get(reply, "(i)", &number);
  // The number comes from the other side of the bus, so it must pass the same range as numbers
  // sent by callers before it is handed out.
  if (number >= 1 && number <= layer_max_presets()) {
    *new_preset_number = number;
    return TRUE;
  }
  // The call itself succeeded, so the proxy stays in the table; only a missing reply drops it.
  set_velmora_error(error, DBUS_MSG_INVALID_PRESET_NUMBER);
  *new_preset_number = -1;
  return FALSE;
}

}  // extern "C"
