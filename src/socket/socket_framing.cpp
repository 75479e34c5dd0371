// SPDX-License-Identifier: LGPL-2.1-or-later
// Socket layer: request frames, the synchronous and asynchronous sends and reply dispatch.
//
// Request frame: 0, command code, sequence number, payload length, payload bytes.
// Reply frame: two ignored 32-bit values, sequence number, signed payload length L, then |L|
// bytes: a payload when L >= 0, an error payload (domain, code, message) when L < 0.
//
// Every asynchronous request that was sent ends exactly once: with its reply, or with an
// error payload of the library's own (velmora's domain, code 127) when the reply is unusable
// (corrupt-reply message), when it will never come (the socket client reports the loss) or
// at clean-up (send-failed message). The socket client hands back the sequence number as the
// request's tag, so even a reply that cannot be read ends the right request.
#include <syslog.h>
#include <velmora_common/ptz_serialize.h>

#include <climits>
#include <cstring>
#include <memory>

#include "socket/socket_internal.h"

namespace {

// Bytes of the four 32-bit header fields of a reply frame.
constexpr guint32 kReplyHeaderBytes = VELMORA_REPLY_HEADER_SIZE;
// Capacity of the buffer a synchronous reply is received into.
constexpr guint32 kReplyBufferBytes = VELMORA_SYNC_REPLY_CAPACITY;

using View = velmora::SerializeViewPtr;
using Frame = velmora::ByteArrayPtr;

enum class ReplyParse {
  kOk,       // sequence, length and payload are set
  kShort,    // not even the four header fields
  kCorrupt,  // header read (sequence set), but the payload runs past the bytes
};

// Turns an error payload into a GError. A zero domain becomes the library's own and an
// unreadable message the corrupt-reply text, so the caller always gets a valid error.
GError *error_from_payload(guint8 *payload, guint32 count) {
  View view(ptz_serialize_view(payload, count));
  guint32 offset = 0;
  GQuark domain = static_cast<GQuark>(ptz_deserialize_32bit(view.get(), &offset));
  gint code = ptz_deserialize_32bit(view.get(), &offset);
  g_autofree gchar *message = ptz_deserialize_string(view.get(), &offset);
  if (domain == 0) domain = velmora_error_quark();
  return g_error_new_literal(domain, code,
                             message != nullptr ? message : VELMORA_MSG_SOCKET_CORRUPT_REPLY);
}

// Request frame up to and including the command code, in the thread's scratch frame.
void frame_start(GArray *frame, gint command) {
  ptz_serialize_32bit(frame, 0);
  ptz_serialize_32bit(frame, command);
}

// Reads the header of one reply frame in place; on kOk *payload points at its |L| bytes
// inside `bytes`, with no copy.
ReplyParse parse_reply_in_place(const guint8 *bytes, guint32 count, guint32 *sequence,
                                gint32 *length, const guint8 **payload) {
  if (count < kReplyHeaderBytes) return ReplyParse::kShort;
  View view(ptz_serialize_view(bytes, count));
  guint32 offset = 0;
  ptz_deserialize_32bit(view.get(), &offset);
  ptz_deserialize_32bit(view.get(), &offset);
  *sequence = static_cast<guint32>(ptz_deserialize_32bit(view.get(), &offset));
  *length = ptz_deserialize_32bit(view.get(), &offset);
  // INT_MIN has no positive counterpart; any |L| beyond the bytes received is corrupt.
  if (*length == INT_MIN) return ReplyParse::kCorrupt;
  guint32 magnitude = static_cast<guint32>(*length < 0 ? -*length : *length);
  if (magnitude > count - offset) return ReplyParse::kCorrupt;
  *payload = bytes + offset;
  return ReplyParse::kOk;
}

// As parse_reply_in_place, but on kOk *payload is a new block of |L| bytes (g_free).
ReplyParse parse_reply(const guint8 *bytes, guint32 count, guint32 *sequence, gint32 *length,
                       guint8 **payload) {
  const guint8 *in_place = nullptr;
  ReplyParse parsed = parse_reply_in_place(bytes, count, sequence, length, &in_place);
  if (parsed != ReplyParse::kOk) return parsed;
  guint32 magnitude = static_cast<guint32>(*length < 0 ? -*length : *length);
  // One spare byte, as ptz_deserialize_blob gives: an empty payload is still a block.
  auto *blob = static_cast<guint8 *>(g_malloc(gsize{magnitude} + 1));
  if (magnitude > 0) memcpy(blob, in_place, magnitude);
  blob[magnitude] = 0;
  *payload = blob;
  return ReplyParse::kOk;
}

void frame_append_payload(GArray *frame, const GArray *payload) {
  ptz_serialize_32bit(frame, static_cast<gint32>(payload->len));
  ptz_serialize_blob(frame, payload->data, payload->len);
}

// A calling mistake: the GLib critical names the exported function and the expression.
bool refused(const char *function, bool holds, const char *expression) {
  if (!holds) g_return_if_fail_warning(nullptr, function, expression);
  return !holds;
}
#define REFUSED(function, expression) refused(function, (expression), #expression)

// Sends on client; a client that could not send at all (its connection was gone before the
// request left) is replaced by one for the socket "GetSocket" names now, and the request,
// which certainly was not received, goes out once more on it.
template <typename Send>
gint send_healing(PtzSocketClient *client, Send send) {
  gint result = send(client);
  if (result != PTZ_SOCKET_ERR_NOT_CONNECTED) return result;
  velmora::ObjectPtr<PtzSocketClient> fresh(socket_layer_reconnect(client));
  if (fresh == nullptr) return result;
  return send(fresh.get());
}

// The asynchronous send: lists the request (with its handler, or with callback and
// user_data in the entry when handler is NULL) and sends its frame.
gint async_send_entry(const char *function, PtzSocketClient *client, gint command, GArray *payload,
                      ReplyHandler *handler, PTZReplyCallback callback, gpointer user_data,
                      GError **error) {
  // The handler was handed over: released here on every path where its callback never runs.
  velmora::GFreePtr<ReplyHandler> owned(handler);
  if (REFUSED(function, client != NULL) || REFUSED(function, payload != NULL)) return FALSE;
  guint32 sequence = 0;
  if (!add_pending(handler, callback, user_data, &sequence)) {
    // Cleaned up: nothing may be pending afterwards.
    SOCKET_SYSLOG(LOG_INFO, "%s:%d failed to send req! ", "velmora_interface_socket_async_send",
                  547);
    set_velmora_error(error, VELMORA_MSG_SOCKET_SEND_FAILED);
    return PTZ_SOCKET_ERR_NOT_CONNECTED;
  }
  owned.release();  // listed: the table holds it now
  // Listed before the send: the reply may be dispatched before the send call returns.

  ScratchArray frame(ScratchArray::kFrame);
  frame_start(frame.get(), command);
  ptz_serialize_32bit(frame.get(), static_cast<gint32>(sequence));
  frame_append_payload(frame.get(), payload);
  // The client hands the sequence number back with the reply and with its loss.
  gint result = send_healing(client, [&](PtzSocketClient *target) {
    return ptz_socket_client_command_async_send(target,
                                                reinterpret_cast<const guint8 *>(frame->data),
                                                frame->len, GUINT_TO_POINTER(sequence));
  });
  if (result == 1) return result;

  SOCKET_SYSLOG(LOG_INFO, "%s:%d failed to send req! ", "velmora_interface_socket_async_send", 547);
  set_velmora_error(error, result == PTZ_SOCKET_ERR_BUSY ? VELMORA_MSG_SOCKET_BUSY
                                                         : VELMORA_MSG_SOCKET_SEND_FAILED);
  // Still listed: release it here. Gone: clean-up has already failed it (the client calls
  // neither of its callbacks for a send that did not go out).
  PendingReply still_listed;
  if (take_pending(sequence, &still_listed)) owned.reset(still_listed.handler);
  return result;
}

}  // namespace

gint socket_async_send_callback(PtzSocketClient *client, gint command, GArray *payload,
                                PTZReplyCallback callback, gpointer user_data, GError **error) {
  return async_send_entry("velmora_interface_socket_async_send", client, command, payload, nullptr,
                          callback, user_data, error);
}

extern "C" {

gboolean velmora_interface_socket_execute(PtzSocketClient *client, gint command, GArray **payload,
                                          GArray **reply, GError **error) {
  static const char kFunction[] = "velmora_interface_socket_execute";
  if (REFUSED(kFunction, client != NULL) || REFUSED(kFunction, payload != NULL) ||
      REFUSED(kFunction, *payload != NULL) || REFUSED(kFunction, reply != NULL))
    return FALSE;
  guint8 buffer[kReplyBufferBytes] = {};
  guint32 reply_length = kReplyBufferBytes;
  gint result;
  {
    ScratchArray frame(ScratchArray::kFrame);
    frame_start(frame.get(), command);
    ptz_serialize_32bit(frame.get(), static_cast<gint32>(next_sequence()));
    frame_append_payload(frame.get(), *payload);
    result = send_healing(client, [&](PtzSocketClient *target) {
      return ptz_socket_client_command_sync_send(
          target, reinterpret_cast<const guint8 *>(frame->data), frame->len, buffer, &reply_length);
    });
  }

  if (result != 1) {
    SOCKET_SYSLOG(LOG_INFO, "%s:%d failed to send req! ", kFunction, 493);
    set_velmora_error(error, VELMORA_MSG_SOCKET_SEND_FAILED);
    return FALSE;
  }

  guint32 sequence = 0;  // not compared on this path
  gint32 length = 0;
  guint8 *blob = nullptr;
  // A reply too long for the buffer comes back from the client as 0 bytes.
  if (reply_length == 0 || reply_length > kReplyBufferBytes ||
      parse_reply(buffer, reply_length, &sequence, &length, &blob) != ReplyParse::kOk) {
    SOCKET_SYSLOG(LOG_ERR, "%s@%d Error reading response message", kFunction, 485);
    set_velmora_error(error, VELMORA_MSG_SOCKET_CORRUPT_REPLY);
    return FALSE;
  }

  if (length >= 0) {
    // The blob becomes the caller's array without a copy.
    *reply = ptz_serialize_take(blob, static_cast<guint32>(length));
    return TRUE;
  }

  GError *reported = error_from_payload(blob, static_cast<guint32>(-length));
  g_free(blob);
  g_propagate_error(error, reported);
  *reply = nullptr;
  return FALSE;
}

gint velmora_interface_socket_async_send(PtzSocketClient *client, gint command, GArray *payload,
                                         ReplyHandler *handler, GError **error) {
  return async_send_entry("velmora_interface_socket_async_send", client, command, payload, handler,
                          nullptr, nullptr, error);
}

gboolean on_socket_reply(gpointer client, const guint8 *bytes, gint length) {
  // The request this reply answers, as the client knows it from the transport; absent when
  // called other than from a client's reader.
  gboolean tagged = FALSE;
  guint32 own_sequence = 0;
  gpointer tag = nullptr;
  if (client != nullptr && PTZ_IS_SOCKET_CLIENT(client) &&
      ptz_socket_client_get_reply_tag(PTZ_SOCKET_CLIENT(client), &tag)) {
    tagged = TRUE;
    own_sequence = GPOINTER_TO_UINT(tag);
  }

  guint32 sequence = 0;
  gint32 payload_length = 0;
  const guint8 *payload = nullptr;  // inside bytes: replies are read in place
  ReplyParse parsed = ReplyParse::kShort;
  if (bytes != nullptr && length > 0)
    parsed = parse_reply_in_place(bytes, static_cast<guint32>(length), &sequence, &payload_length,
                                  &payload);

  if (tagged) {
    // A reply that cannot be read, or that names another request, still ends its own
    // request: with the corrupt-reply error, so that no callback waits for ever.
    PendingReply entry;
    if (!take_pending(own_sequence, &entry)) return TRUE;
    if (parsed != ReplyParse::kOk || sequence != own_sequence)
      dispatch_pending_error(entry, VELMORA_MSG_SOCKET_CORRUPT_REPLY);
    else
      dispatch_pending(entry, payload, payload_length);
    return TRUE;
  }

  if (parsed == ReplyParse::kShort) return TRUE;  // no sequence number to match
  PendingReply entry;
  if (!take_pending(sequence, &entry)) return TRUE;
  if (parsed == ReplyParse::kCorrupt)
    dispatch_pending_error(entry, VELMORA_MSG_SOCKET_CORRUPT_REPLY);
  else
    dispatch_pending(entry, payload, payload_length);
  return TRUE;
}

}  // extern "C"
