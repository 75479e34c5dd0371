// Socket layer: request frames, the synchronous and asynchronous sends and reply dispatch.
//
// Request frame: 0, command code, sequence number, payload length, payload bytes.
// Reply frame: two ignored 32-bit values, sequence number, signed payload length L, then |L|
// bytes: a payload when L >= 0, an error payload (domain, code, message) when L < 0.
#include <syslog.h>

#include <climits>
#include <memory>

#include <velmora_common/ptz_serialize.h>

#include "socket/socket_internal.h"

namespace {

// Bytes of the four 32-bit header fields of a reply frame.
constexpr guint32 kReplyHeaderBytes = 16;
// Capacity of the buffer a synchronous reply is received into.
constexpr guint32 kReplyBufferBytes = 256;

struct ViewDeleter {
  void operator()(GArray *view) const { ptz_serialize_view_free(view); }
};
using View = std::unique_ptr<GArray, ViewDeleter>;

struct FrameDeleter {
  void operator()(GArray *frame) const { g_array_free(frame, TRUE); }
};
using Frame = std::unique_ptr<GArray, FrameDeleter>;

enum class ReplyParse {
  kOk,       // sequence, length and payload are set
  kShort,    // not even the four header fields
  kCorrupt,  // header read (sequence set), but the payload runs past the bytes
};

// Reads one reply frame in place. On kOk *payload is a new block of |L| bytes (g_free).
ReplyParse parse_reply(const guint8 *bytes, guint32 count, guint32 *sequence, gint32 *length,
                       guint8 **payload) {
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
  *payload = ptz_deserialize_blob(view.get(), &offset, magnitude);
  return *payload != nullptr ? ReplyParse::kOk : ReplyParse::kCorrupt;
}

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

// Request frame up to and including the command code.
GArray *frame_start(gint command) {
  GArray *frame = ptz_serialize_create_array();
  ptz_serialize_32bit(frame, 0);
  ptz_serialize_32bit(frame, command);
  return frame;
}

void frame_append_payload(GArray *frame, const GArray *payload) {
  ptz_serialize_32bit(frame, static_cast<gint32>(payload->len));
  ptz_serialize_blob(frame, payload->data, payload->len);
}

// Unlinks and returns the first PendingReply with this sequence number, or NULL.
PendingReply *take_pending(guint32 sequence) {
  SOCKET_LOCK(cblistlock);
  PendingReply *entry = nullptr;
  for (GList *link = socket_layer.pending; link != nullptr; link = link->next) {
    auto *candidate = static_cast<PendingReply *>(link->data);
    if (candidate->sequence == sequence) {
      entry = candidate;
      socket_layer.pending = g_list_delete_link(socket_layer.pending, link);
      break;
    }
  }
  SOCKET_UNLOCK(cblistlock);
  return entry;
}

// Calls the entry's callback (outside every lock) and releases the entry and its handler.
void dispatch(PendingReply *entry, const guint8 *payload, gint32 length) {
  ReplyHandler *handler = entry->handler;
  g_free(entry);
  if (handler != nullptr && handler->callback != nullptr)
    handler->callback(handler->user_data, payload, length);
  g_free(handler);
}

}  // namespace

guint socket_layer_pending_count(void) {
  SOCKET_LOCK(cblistlock);
  guint count = g_list_length(socket_layer.pending);
  SOCKET_UNLOCK(cblistlock);
  return count;
}

extern "C" {

gboolean velmora_interface_socket_execute(PtzSocketClient *client, gint command,
                                          GArray **payload, GArray **reply, GError **error) {
  static const char kFunction[] = "velmora_interface_socket_execute";
  guint8 buffer[kReplyBufferBytes] = {};
  guint32 reply_length = kReplyBufferBytes;
  gint result;
  {
    Frame frame(frame_start(command));
    SOCKET_LOCK(counterlock);
    ptz_serialize_32bit(frame.get(), static_cast<gint32>(socket_layer.sequence++));
    SOCKET_UNLOCK(counterlock);
    frame_append_payload(frame.get(), *payload);
    result = ptz_socket_client_command_sync_send(
        client, reinterpret_cast<const guint8 *>(frame->data), frame->len, buffer, &reply_length);
  }

  if (result != 1) {
    syslog(LOG_INFO, "%s:%d failed to send req! ", kFunction, 493);
    g_set_error_literal(error, velmora_error_quark(), VELMORA_ERROR_CODE,
                        VELMORA_MSG_SOCKET_SEND_FAILED);
    return FALSE;
  }

  guint32 sequence = 0;  // not compared on this path
  gint32 length = 0;
  guint8 *blob = nullptr;
  if (reply_length == 0 || reply_length > kReplyBufferBytes ||
      parse_reply(buffer, reply_length, &sequence, &length, &blob) != ReplyParse::kOk) {
    syslog(LOG_ERR, "%s@%d Error reading response message", kFunction, 485);
    g_set_error_literal(error, velmora_error_quark(), VELMORA_ERROR_CODE,
                        VELMORA_MSG_SOCKET_CORRUPT_REPLY);
    return FALSE;
  }

  if (length >= 0) {
    // The blob becomes the caller's array without a copy.
    GArray *answer = ptz_serialize_take(blob, static_cast<guint32>(length));
    if (reply != nullptr)
      *reply = answer;
    else
      g_array_free(answer, TRUE);
    return TRUE;
  }

  GError *reported = error_from_payload(blob, static_cast<guint32>(-length));
  g_free(blob);
  g_propagate_error(error, reported);
  if (reply != nullptr) *reply = nullptr;
  return FALSE;
}

gint velmora_interface_socket_async_send(PtzSocketClient *client, gint command, GArray *payload,
                                         ReplyHandler *handler, GError **error) {
  Frame frame(frame_start(command));
  SOCKET_LOCK(counterlock);
  const guint32 sequence = socket_layer.sequence++;
  SOCKET_UNLOCK(counterlock);

  // Listed before the send: the reply may be dispatched before the send call returns.
  auto *entry = g_new0(PendingReply, 1);
  entry->sequence = sequence;
  entry->handler = handler;
  SOCKET_LOCK(cblistlock);
  socket_layer.pending = g_list_append(socket_layer.pending, entry);
  SOCKET_UNLOCK(cblistlock);

  ptz_serialize_32bit(frame.get(), static_cast<gint32>(sequence));
  frame_append_payload(frame.get(), payload);
  gint result = ptz_socket_client_command_async_send(
      client, reinterpret_cast<const guint8 *>(frame->data), frame->len, handler);
  if (result == 1) return result;

  syslog(LOG_INFO, "%s:%d failed to send req! ", "velmora_interface_socket_async_send", 547);
  g_set_error_literal(error, velmora_error_quark(), VELMORA_ERROR_CODE,
                      VELMORA_MSG_SOCKET_SEND_FAILED);
  // Still listed: release it here. Gone: the dispatcher has already called and released it
  // (then its address may even have been reused by a newer entry, hence the sequence check).
  gboolean still_listed = FALSE;
  SOCKET_LOCK(cblistlock);
  GList *link = g_list_find(socket_layer.pending, entry);
  if (link != nullptr && entry->sequence == sequence) {
    socket_layer.pending = g_list_delete_link(socket_layer.pending, link);
    still_listed = TRUE;
  }
  SOCKET_UNLOCK(cblistlock);
  if (still_listed) {
    g_free(handler);
    g_free(entry);
  }
  return result;
}

gboolean on_socket_reply(gpointer /*client*/, const guint8 *bytes, gint length) {
  if (bytes == nullptr || length <= 0) return TRUE;

  guint32 sequence = 0;
  gint32 payload_length = 0;
  guint8 *raw = nullptr;
  ReplyParse parsed =
      parse_reply(bytes, static_cast<guint32>(length), &sequence, &payload_length, &raw);
  if (parsed == ReplyParse::kShort) return TRUE;  // no sequence number to match
  g_autofree guint8 *payload = raw;

  PendingReply *entry = take_pending(sequence);
  if (entry == nullptr) return TRUE;

  if (parsed == ReplyParse::kCorrupt) {
    // The waiting caller learns of the broken reply through an error payload of our own.
    Frame error_payload(ptz_serialize_create_array());
    ptz_serialize_32bit(error_payload.get(), static_cast<gint32>(velmora_error_quark()));
    ptz_serialize_32bit(error_payload.get(), VELMORA_ERROR_CODE);
    ptz_serialize_string(error_payload.get(), VELMORA_MSG_SOCKET_CORRUPT_REPLY);
    dispatch(entry, reinterpret_cast<const guint8 *>(error_payload->data),
             -static_cast<gint32>(error_payload->len));
    return TRUE;
  }
  dispatch(entry, payload, payload_length);
  return TRUE;
}

}  // extern "C"
