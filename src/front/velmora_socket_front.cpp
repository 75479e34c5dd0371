// SPDX-License-Identifier: LGPL-2.1-or-later
// Front of the socket commands. The extended move and the queue check the channel here; the
// other three hand over unchanged and leave the channel check to the socket layer.
#include <velmora.h>

#include "front/front_internal.h"

extern "C" {

// The 28 ext values are passed by position. The socket layer writes caller_tag first, then
// caller_number and ext_value1 to ext_value28 as 29 32-bit integers in this order, so two swapped
// arguments would still compile but change the message.
gboolean velmora_move_ptz_ext(gboolean sync, gint video_channel, const gchar *caller_tag,
                              gint caller_number, gint ext_value1, gint ext_value2, gint ext_value3,
                              gint ext_value4, gint ext_value5, gint ext_value6, gint ext_value7,
                              gint ext_value8, gint ext_value9, gint ext_value10, gint ext_value11,
                              gint ext_value12, gint ext_value13, gint ext_value14,
                              gint ext_value15, gint ext_value16, gint ext_value17,
                              gint ext_value18, gint ext_value19, gint ext_value20,
                              gint ext_value21, gint ext_value22, gint ext_value23,
                              gint ext_value24, gint ext_value25, gint ext_value26,
                              gint ext_value27, gint ext_value28, PTZReplyCallback callback,
                              gpointer user_data, GError **error) {
  // Must come before the hand-over: the socket layer's own range check raises a critical warning
  // and leaves error unset.
  if (!check_video_channel(video_channel, error)) return FALSE;
  return velmora_interface_socket_move_ptz_ext(
      sync, video_channel, caller_tag, caller_number, ext_value1, ext_value2, ext_value3,
      ext_value4, ext_value5, ext_value6, ext_value7, ext_value8, ext_value9, ext_value10,
      ext_value11, ext_value12, ext_value13, ext_value14, ext_value15, ext_value16, ext_value17,
      ext_value18, ext_value19, ext_value20, ext_value21, ext_value22, ext_value23, ext_value24,
      ext_value25, ext_value26, ext_value27, ext_value28, callback, user_data, error);
}

// Channel 0, for example, gets through here and is refused below with a critical warning, FALSE
// and error untouched, so a caller must test error for NULL before reading it.
gboolean velmora_image(gboolean sync, gint video_channel, const gchar *caller_tag,
                       gint caller_number, gint image_value1, gint image_value2, gint image_value3,
                       gint image_value4, PTZReplyCallback callback, gpointer user_data,
                       GError **error) {
  return velmora_interface_socket_image(sync, video_channel, caller_tag, caller_number,
                                        image_value1, image_value2, image_value3, image_value4,
                                        callback, user_data, error);
}

// Any non-zero sync waits for the answer, and callback is then not used; with 0 the answer goes to
// callback.
gboolean velmora_auxiliary(gboolean sync, gint video_channel, const gchar *caller_tag,
                           gint caller_number, const gchar *auxiliary_string,
                           PTZReplyCallback callback, gpointer user_data, GError **error) {
  return velmora_interface_socket_auxiliary(sync, video_channel, caller_tag, caller_number,
                                            auxiliary_string, callback, user_data, error);
}

// sync has no effect: the layer below sends asynchronously even for TRUE. A TRUE result therefore
// means sent, not carried out, and user_data must stay valid until callback has run.
gboolean velmora_osd_menu(gboolean sync, gint video_channel, const gchar *caller_tag,
                          gint caller_number, gint osd_menu_value, PTZReplyCallback callback,
                          gpointer user_data, GError **error) {
  return velmora_interface_socket_osd_menu(sync, video_channel, caller_tag, caller_number,
                                           osd_menu_value, callback, user_data, error);
}

// The three replies are written only when sync is exactly 1 and the result is TRUE; with sync 2
// the request goes out asynchronously and they keep their old values. Each pointer may be NULL:
// its value is still read, so the next one keeps its place.
gboolean velmora_queue(gboolean sync, gint video_channel, const gchar *caller_tag,
                       gint caller_number, gint queue_value, gint *queue_reply1, gint *queue_reply2,
                       gint *queue_reply3, PTZReplyCallback callback, gpointer user_data,
                       GError **error) {
  if (!check_video_channel(video_channel, error)) return FALSE;
  // FALSE can still leave error unset: a channel that cannot be connected fails before the layer's
  // fallback error is reached.
  return velmora_interface_socket_queue(sync, video_channel, caller_tag, caller_number, queue_value,
                                        queue_reply1, queue_reply2, queue_reply3, callback,
                                        user_data, error);
}

}  // extern "C"
