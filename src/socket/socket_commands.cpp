// SPDX-License-Identifier: LGPL-2.1-or-later
// Socket layer: the five socket commands (extended move, image, auxiliary, on-screen menu,
// queue). Each packs its parameters into a payload and hands it to the synchronous or the
// asynchronous send.
#include <velmora_common/ptz_serialize.h>

#include <initializer_list>
#include <memory>

#include "dbus/dbus_internal.h"
#include "socket/socket_internal.h"

namespace {

using ByteArray = velmora::ByteArrayPtr;
using ClientRef = velmora::ObjectPtr<PtzSocketClient>;

// The checks every command makes before it builds a payload: the tables exist, the channel
// is in range and the channel is connected (connecting it on first use, or again after its
// connection broke). Calling mistakes raise a critical warning named after `function`; no
// error is set on any of these paths. On success *client holds a reference to the channel's
// client, so that a clean-up or a reconnection meanwhile cannot release it under us.
gboolean command_ready(const char *function, gint video_channel, ClientRef *client) {
  if (g_atomic_pointer_get(&socket_layer.clients) == nullptr) {
    g_return_if_fail_warning(nullptr, function, "client != NULL");
    return FALSE;
  }
  if (video_channel < 1 || video_channel > g_atomic_int_get(&socket_layer.channels)) {
    g_return_if_fail_warning(nullptr, function,
                             "(video_channel > 0) && (video_channel <= channels)");
    return FALSE;
  }
  client->reset(socket_layer_acquire(video_channel));
  return *client != nullptr;
}

// Sends one command on the channel's client. Synchronous: waits for the answer, which is
// handed back through `reply` (when given) or released. Asynchronous: the answer reaches
// callback later. The result is TRUE or FALSE on both paths: a failed asynchronous send
// returns values such as -1, which a caller testing the gboolean for truth would take for
// success.
gboolean send_command(PtzSocketClient *client, gboolean synchronous, gint command, GArray *payload,
                      ByteArray *reply, PTZReplyCallback callback, gpointer user_data,
                      GError **error) {
  // What the bus layer's proxies were sent while only socket commands run (name-owner
  // changes of a restarted Coordinator) is let go now and then.
  run_layer_contexts_now_and_then();
  if (synchronous) {
    GArray *answer = nullptr;
    gboolean result = velmora_interface_socket_execute(client, command, &payload, &answer, error);
    ByteArray owned(answer);
    if (reply != nullptr) *reply = std::move(owned);
    return result;
  }
  // The callback and its data travel in the pending entry: nothing is allocated per command.
  return socket_async_send_callback(client, command, payload, callback, user_data, error) == 1;
}

}  // namespace

extern "C" {

gboolean velmora_interface_socket_move_ptz_ext(
    gboolean sync, gint video_channel, const gchar *caller_tag, gint caller_number, gint ext_value1,
    gint ext_value2, gint ext_value3, gint ext_value4, gint ext_value5, gint ext_value6,
    gint ext_value7, gint ext_value8, gint ext_value9, gint ext_value10, gint ext_value11,
    gint ext_value12, gint ext_value13, gint ext_value14, gint ext_value15, gint ext_value16,
    gint ext_value17, gint ext_value18, gint ext_value19, gint ext_value20, gint ext_value21,
    gint ext_value22, gint ext_value23, gint ext_value24, gint ext_value25, gint ext_value26,
    gint ext_value27, gint ext_value28, PTZReplyCallback callback, gpointer user_data,
    GError **error) {
  ClientRef client;
  if (!command_ready("velmora_interface_socket_move_ptz_ext", video_channel, &client)) return FALSE;

  ScratchArray payload(ScratchArray::kPayload);
  ptz_serialize_string(payload.get(), caller_tag);
  const gint values[] = {caller_number, ext_value1,  ext_value2,  ext_value3,  ext_value4,
                         ext_value5,    ext_value6,  ext_value7,  ext_value8,  ext_value9,
                         ext_value10,   ext_value11, ext_value12, ext_value13, ext_value14,
                         ext_value15,   ext_value16, ext_value17, ext_value18, ext_value19,
                         ext_value20,   ext_value21, ext_value22, ext_value23, ext_value24,
                         ext_value25,   ext_value26, ext_value27, ext_value28};
  for (gint value : values) ptz_serialize_32bit(payload.get(), value);

  return send_command(client.get(), sync != 0, PTZ_CMD_MOVE_PTZ_EXT, payload.get(), nullptr,
                      callback, user_data, error);
}

gboolean velmora_interface_socket_image(gboolean sync, gint video_channel, const gchar *caller_tag,
                                        gint caller_number, gint image_value1, gint image_value2,
                                        gint image_value3, gint image_value4,
                                        PTZReplyCallback callback, gpointer user_data,
                                        GError **error) {
  ClientRef client;
  if (!command_ready("velmora_interface_socket_image", video_channel, &client)) return FALSE;

  ScratchArray payload(ScratchArray::kPayload);
  ptz_serialize_string(payload.get(), caller_tag);
  for (gint value : {caller_number, image_value1, image_value2, image_value3, image_value4})
    ptz_serialize_32bit(payload.get(), value);

  return send_command(client.get(), sync != 0, PTZ_CMD_IMAGE, payload.get(), nullptr, callback,
                      user_data, error);
}

gboolean velmora_interface_socket_auxiliary(gboolean sync, gint video_channel,
                                            const gchar *caller_tag, gint caller_number,
                                            const gchar *auxiliary_string,
                                            PTZReplyCallback callback, gpointer user_data,
                                            GError **error) {
  ClientRef client;
  if (!command_ready("velmora_interface_socket_auxiliary", video_channel, &client)) return FALSE;

  ScratchArray payload(ScratchArray::kPayload);
  ptz_serialize_string(payload.get(), caller_tag);
  ptz_serialize_32bit(payload.get(), caller_number);
  ptz_serialize_string(payload.get(), auxiliary_string);

  return send_command(client.get(), sync != 0, PTZ_CMD_AUXILIARY, payload.get(), nullptr, callback,
                      user_data, error);
}

gboolean velmora_interface_socket_osd_menu(gboolean /*sync*/, gint video_channel,
                                           const gchar *caller_tag, gint caller_number,
                                           gint osd_menu_value, PTZReplyCallback callback,
                                           gpointer user_data, GError **error) {
  ClientRef client;
  if (!command_ready("velmora_interface_socket_osd_menu", video_channel, &client)) return FALSE;

  ScratchArray payload(ScratchArray::kPayload);
  ptz_serialize_string(payload.get(), caller_tag);
  ptz_serialize_32bit(payload.get(), caller_number);
  ptz_serialize_32bit(payload.get(), osd_menu_value);

  // Always asynchronous, whatever sync holds.
  return send_command(client.get(), FALSE, PTZ_CMD_OSD_MENU, payload.get(), nullptr, callback,
                      user_data, error);
}

gboolean velmora_interface_socket_queue(gboolean sync, gint video_channel, const gchar *caller_tag,
                                        gint caller_number, gint queue_value, gint *queue_reply1,
                                        gint *queue_reply2, gint *queue_reply3,
                                        PTZReplyCallback callback, gpointer user_data,
                                        GError **error) {
  ClientRef client;
  if (!command_ready("velmora_interface_socket_queue", video_channel, &client)) return FALSE;

  ScratchArray payload(ScratchArray::kPayload);
  ptz_serialize_string(payload.get(), caller_tag);
  ptz_serialize_32bit(payload.get(), caller_number);
  ptz_serialize_32bit(payload.get(), queue_value);

  // Only exactly 1 waits for the answer; every other value, non-zero ones too, does not.
  const gboolean synchronous = sync == 1;
  ByteArray reply;
  gboolean result = send_command(client.get(), synchronous, PTZ_CMD_QUEUE, payload.get(), &reply,
                                 callback, user_data, error);
  if (synchronous && result) {
    guint32 offset = 0;
    gint *targets[] = {queue_reply1, queue_reply2, queue_reply3};
    for (gint *target : targets) {
      gint value = ptz_deserialize_32bit(reply.get(), &offset);
      if (target != nullptr) *target = value;
    }
  }
  if (!result && error != nullptr && *error == nullptr)
    set_velmora_error(error, VELMORA_MSG_SOCKET_SEND_FAILED);
  return result;
}

}  // extern "C"
