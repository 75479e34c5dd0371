// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's answers on its command sockets: request frames in, reply frames out.
//
// Request body:  u32 0, u32 command, u32 sequence, u32 payload length, payload.
// Reply body:    u32 0, u32 command, u32 sequence, i32 L, then L payload bytes (L >= 0) or an
//                error payload of -L bytes: i32 domain, i32 code, string message.
#include <cmath>
#include <memory>

#include "coordinator.h"
#include "faults.h"
#include "socket_side.h"
#include "velmora_common/ownership.h"
#include "velmora_common/ptz_serialize.h"

namespace velmora_sim {

namespace {

// Turns one request frame into one reply frame, or into nullptr when an injected fault wants no
// reply. SocketSide::Handle reads the header, records the call, applies a waiting fault and then
// decodes the payload by command with PayloadReader; reply_frame wraps the result, and error_frame
// does so for failures. It runs outside the main loop's thread, so it reads the head position from
// a snapshot under mutex_ and passes moves and restarts on with Post.
constexpr guint32 kCmdMoveExt = VELMORA_CMD_MOVE_PTZ_EXT;
constexpr guint32 kCmdAuxiliary = VELMORA_CMD_AUXILIARY;
constexpr guint32 kCmdOsdMenu = VELMORA_CMD_OSD_MENU;
constexpr guint32 kCmdImage = VELMORA_CMD_IMAGE;
constexpr guint32 kCmdQueue = VELMORA_CMD_QUEUE;
constexpr guint32 kHeaderBytes = VELMORA_REQUEST_HEADER_SIZE;
constexpr guint32 kNullString = VELMORA_NULL_STRING_LENGTH;
// Most callers in one channel's queue.
constexpr gsize kMaxQueueLength = 1024;

using Array = velmora::ByteArrayPtr;

Array new_array() { return Array(ptz_serialize_create_array()); }

// Reads a payload field by field and remembers whether every read fitted.
class PayloadReader {
 public:
  // Keeps the pointer without copying the bytes, so the request must outlive the reader.
  PayloadReader(const guint8 *bytes, guint32 length)
      : bytes_(bytes), length_(length), view_(ptz_serialize_view(bytes, length)) {}
  PayloadReader(const PayloadReader &) = delete;
  PayloadReader &operator=(const PayloadReader &) = delete;

  // A failed read makes all later ones fail and leaves value untouched, so callers preset their
  // variables, read every field and test Complete() once. With 10 bytes, two integers fit and the
  // third fails, as only 2 bytes remain.
  bool Int(gint32 *value) {
    if (!ok_ || length_ - offset_ < 4) return ok_ = false;
    *value = ptz_deserialize_32bit(view_.get(), &offset_);
    return true;
  }
  // A NULL string (length 0xFFFFFFFF) reads as is_null with an empty value.
  bool String(std::string *value, bool *is_null = nullptr) {
    if (!ok_ || length_ - offset_ < 4) return ok_ = false;
    const guint8 *p = bytes_ + offset_;
    // Decodes the little-endian length without moving offset_, because ptz_deserialize_string
    // reads the same prefix again. Bytes 05 00 00 00 give 5.
    guint32 n =
        guint32{p[0]} | (guint32{p[1]} << 8) | (guint32{p[2]} << 16) | (guint32{p[3]} << 24);
    if (is_null != nullptr) *is_null = n == kNullString;
    // Must come before the size test, which a length of 0xFFFFFFFF would fail. Only the prefix is
    // consumed.
    if (n == kNullString) {
      offset_ += 4;
      value->clear();
      return true;
    }
    // Subtracts instead of adding n to the offset, since that sum could wrap around in 32 bits.
    // With 20 bytes from offset 0, a length of 16 fits and 17 does not.
    if (length_ - offset_ - 4 < n) return ok_ = false;
    g_autofree gchar *s = ptz_deserialize_string(view_.get(), &offset_);
    value->assign(s != nullptr ? s : "");
    return true;
  }
  // True when every read fitted and nothing is left over.
  bool Complete() const { return ok_ && offset_ == length_; }

 private:
  const guint8 *bytes_;
  guint32 length_;
  velmora::SerializeViewPtr view_;
  // Never exceeds length_, which keeps the unsigned subtractions in the reads from wrapping.
  guint32 offset_ = 0;
  bool ok_ = true;
};

// The sign of the length field tells the two kinds of reply apart: 24 payload bytes are announced
// as 24 on success and as -24 for an error. g_bytes_new copies the frame, so the caller owns the
// result independently of both arrays.
GBytes *reply_frame(guint32 command, guint32 sequence, GArray *payload, bool is_error) {
  Array frame = new_array();
  gint32 length = static_cast<gint32>(payload->len);
  ptz_serialize_32bit(frame.get(), 0);
  ptz_serialize_32bit(frame.get(), static_cast<gint32>(command));
  ptz_serialize_32bit(frame.get(), static_cast<gint32>(sequence));
  ptz_serialize_32bit(frame.get(), is_error ? -length : length);
  ptz_serialize_blob(frame.get(), payload->data, payload->len);
  return g_bytes_new(frame->data, frame->len);
}

GBytes *error_frame(guint32 command, guint32 sequence, gint32 domain, gint32 code,
                    const char *message) {
  Array payload = new_array();
  ptz_serialize_32bit(payload.get(), domain);
  ptz_serialize_32bit(payload.get(), code);
  ptz_serialize_string(payload.get(), message);
  return reply_frame(command, sequence, payload.get(), true);
}

// Repeats the request's command and sequence, so that the client can match the error to its call.
GBytes *malformed(guint32 command, guint32 sequence, const char *what) {
  g_autofree gchar *message =
      g_strdup_printf("Malformed payload for command %u: %s", command, what);
  return error_frame(command, sequence, kSocketErrorDomain, kSocketErrorMalformed, message);
}

// Rounds, because a plain cast would cut off binary fractions: 0.29 * 100.0 is slightly below 29
// and would become 28.
gint32 hundredths(double value) { return static_cast<gint32>(std::lround(value * 100.0)); }

}  // namespace

GBytes *SocketSide::Handle(ChannelSocket *channel, const guint8 *request, gsize length) {
  g_autofree gchar *path = g_strdup_printf("socket:%d", channel->number);
  // Nothing may be read before a whole header is known to be there. The upper bound keeps the
  // casts to guint32 below from losing bits.
  if (length < kHeaderBytes || length > G_MAXUINT32) {
    sim_->faults->Record(path, "invalid",
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, request, length, 1));
    // Without a full header there is no command or sequence to repeat, so both are 0.
    return error_frame(0, 0, kSocketErrorDomain, kSocketErrorMalformed,
                       "Request frame shorter than its 16-byte header");
  }
  guint32 command = 0, sequence = 0, declared = 0;
  {
    velmora::SerializeViewPtr header(ptz_serialize_view(request, kHeaderBytes));
    guint32 offset = 0;
    ptz_deserialize_32bit(header.get(), &offset);  // leading field, always 0 from the library
    command = static_cast<guint32>(ptz_deserialize_32bit(header.get(), &offset));
    sequence = static_cast<guint32>(ptz_deserialize_32bit(header.get(), &offset));
    declared = static_cast<guint32>(ptz_deserialize_32bit(header.get(), &offset));
  }
  const guint8 *payload = request + kHeaderBytes;
  guint32 payload_length = static_cast<guint32>(length - kHeaderBytes);

  g_autofree gchar *method = g_strdup_printf("%u", command);
  // Recorded before faults and payload checks, so the record also shows calls that are dropped,
  // failed or malformed.
  sim_->faults->Record(path, method,
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, payload, payload_length, 1));
  if (sim_->options.verbose)
    g_printerr("velmora-coordinator-sim: %s command %u sequence %u\n", path, command, sequence);

  SocketFault fault;
  // The kinds "error", "drop" and "close" end the call here; "delay" goes on to the normal answer.
  if (sim_->faults->TakeSocketFault(&fault)) {
    if (fault.kind == "error")
      return error_frame(command, sequence, fault.domain, fault.code, fault.message.c_str());
    if (fault.kind == "drop") return nullptr;
    if (fault.kind == "close") {
      // Only the number is captured, so the posted restart does not depend on this channel pointer
      // still being valid.
      int number = channel->number;
      Post([this, number] { Restart(number); });
      return nullptr;
    }
    // No lock is held while sleeping, so other threads are not held up by mutex_. Widening to
    // gulong comes before the multiplication, which could overflow 32 bits.
    if (fault.kind == "delay") g_usleep(gulong{fault.milliseconds} * 1000);
  }

  // A 40-byte frame carries 24 bytes after its header and must declare exactly 24.
  if (declared != payload_length) {
    g_autofree gchar *what =
        g_strdup_printf("the frame says %u payload bytes but carries %u", declared, payload_length);
    return malformed(command, sequence, what);
  }

  PayloadReader in(payload, payload_length);
  std::string tag;
  gint32 caller_number = 0;
  // Every known command starts with these two fields. Failures are left for Complete() in each
  // case, so an unknown command is reported as such even if its payload is broken.
  in.String(&tag);
  in.Int(&caller_number);
  Array out = new_array();

  switch (command) {
    case kCmdMoveExt: {
      // Used are the mode v[0], pan, tilt and zoom in hundredths in v[1] to v[3], and the speed
      // v[4]. The others are read only so that Complete() can hold; caller_number is the 29th
      // integer.
      gint32 v[28] = {};
      for (gint32 &value : v) in.Int(&value);
      if (!in.Complete()) return malformed(command, sequence, "want a string and 29 integers");
      gint32 mode = v[0], speed = v[4];
      if (mode < VELMORA_EXT_MOVE_MODE_ANSWER || mode > VELMORA_EXT_MOVE_MODE_RELATIVE ||
          speed < 0 || speed > 100)
        return error_frame(command, sequence, kSocketErrorDomain, kSocketErrorInvalidArgument,
                           "Extended move: mode must be 0..2 and speed 0..100");
      // Copied before the move is posted, so the reply tells where the head was, not where it is
      // going.
      HeadPosition at;
      {
        velmora::MutexLocker locker(mutex_);
        at = channel->snapshot;
      }
      if (mode != VELMORA_EXT_MOVE_MODE_ANSWER) {
        // The posted function runs later, so it captures plain values and looks the channel up
        // again there.
        Simulator *sim = sim_;
        int number = channel->number;
        double pan = v[1] / 100.0, tilt = v[2] / 100.0, zoom = v[3] / 100.0;
        Post([sim, number, mode, pan, tilt, zoom, speed] {
          Channel *ch = sim->channel(number);
          if (ch == nullptr) return;
          HeadPosition target{pan, tilt, zoom};
          // Resolved when the move is carried out, not against the snapshot: with the head at pan
          // 10 by then, a v[1] of 500 adds 5 and aims at 15.
          if (mode == VELMORA_EXT_MOVE_MODE_RELATIVE) {
            HeadPosition now = ch->head.position();
            target = HeadPosition{now.pan + pan, now.tilt + tilt, now.zoom + zoom};
          }
          coordinator_move(sim, ch, target, speed);
        });
      }
      ptz_serialize_32bit(out.get(), static_cast<gint32>(command));
      ptz_serialize_32bit(out.get(), caller_number);
      ptz_serialize_32bit(out.get(), mode);
      ptz_serialize_32bit(out.get(), hundredths(at.pan));
      ptz_serialize_32bit(out.get(), hundredths(at.tilt));
      ptz_serialize_32bit(out.get(), hundredths(at.zoom));
      break;
    }
    case kCmdAuxiliary: {
      std::string text;
      // Kept apart from the text so that a NULL string is answered with NULL and not with an empty
      // one.
      bool is_null = false;
      in.String(&text, &is_null);
      if (!in.Complete())
        return malformed(command, sequence, "want a string, an integer, a string");
      ptz_serialize_32bit(out.get(), static_cast<gint32>(command));
      ptz_serialize_32bit(out.get(), caller_number);
      ptz_serialize_string(out.get(), is_null ? nullptr : text.c_str());
      break;
    }
    case kCmdOsdMenu: {
      gint32 value = 0;
      in.Int(&value);
      if (!in.Complete()) return malformed(command, sequence, "want a string and 2 integers");
      ptz_serialize_32bit(out.get(), static_cast<gint32>(command));
      ptz_serialize_32bit(out.get(), caller_number);
      ptz_serialize_32bit(out.get(), value);
      break;
    }
    case kCmdImage: {
      gint32 v[4] = {};
      for (gint32 &value : v) in.Int(&value);
      if (!in.Complete()) return malformed(command, sequence, "want a string and 5 integers");
      ptz_serialize_32bit(out.get(), static_cast<gint32>(command));
      ptz_serialize_32bit(out.get(), caller_number);
      for (gint32 value : v) ptz_serialize_32bit(out.get(), value);
      break;
    }
    case kCmdQueue: {
      gint32 value = 0;
      in.Int(&value);
      if (!in.Complete()) return malformed(command, sequence, "want a string and 2 integers");
      // The sign of value picks the action: positive joins the queue under tag, negative leaves it
      // and 0 only asks.
      gint32 queue_length = 0, position = 0;
      {
        // Held over search, change and count, so that length and position describe the same state
        // of the queue.
        velmora::MutexLocker locker(mutex_);
        auto &queue = channel->queue;
        auto found = std::find(queue.begin(), queue.end(), tag);
        // A caller already queued keeps its place when it asks to join again, even when the queue
        // is full.
        if (value > 0 && found == queue.end()) {
          if (queue.size() >= kMaxQueueLength)
            return error_frame(command, sequence, kSocketErrorDomain, kSocketErrorInvalidArgument,
                               "The queue is full");
          queue.push_back(tag);
        } else if (value < 0 && found != queue.end()) {
          queue.erase(found);
        }
        // Searched anew because adding or erasing an entry can leave the earlier iterator invalid.
        found = std::find(queue.begin(), queue.end(), tag);
        queue_length = static_cast<gint32>(queue.size());
        // Counts from 1, with 0 for a caller not in the queue: in A, B, C the tag B gives 2, and
        // once B has left, 0 with a length of 2.
        position = found == queue.end() ? 0 : static_cast<gint32>(found - queue.begin()) + 1;
      }
      // This reply has its own layout: it starts with the value, and the caller's number comes
      // third with no command before it.
      ptz_serialize_32bit(out.get(), value);
      ptz_serialize_32bit(out.get(), queue_length);
      ptz_serialize_32bit(out.get(), caller_number);
      ptz_serialize_32bit(out.get(), position);
      break;
    }
    default: {
      g_autofree gchar *message = g_strdup_printf("Unknown command %u", command);
      return error_frame(command, sequence, kSocketErrorDomain, kSocketErrorUnknownCommand,
                         message);
    }
  }
  return reply_frame(command, sequence, out.get(), false);
}

}  // namespace velmora_sim
