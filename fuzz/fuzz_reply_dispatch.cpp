// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzzes the reply dispatcher on_socket_reply with arbitrary reply frames.
//
// The input is one reply frame as the socket client hands it over. Before the call the
// pending-reply list holds a decoy entry (another sequence number, must never fire) and,
// chosen by the two low bits of the frame's sequence field, an entry for the frame's own
// sequence number with a callback (0), without a handler (1), with a handler without
// callback (2), or none at all (3: a reply nobody waits for). The callback reads every byte
// it is given, so a payload shorter than its length is an ASan report.
#include <velmora_common/ptz_serialize.h>
#include <velmora_common/wire.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "socket/socket_internal.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

guint32 le32(const uint8_t *p) {
  return guint32{p[0]} | (guint32{p[1]} << 8) | (guint32{p[2]} << 16) | (guint32{p[3]} << 24);
}

struct Seen {
  int calls = 0;
  gint32 length = 0;
  guint8 *payload = nullptr;  // copy of what the callback got
};

void on_reply(gpointer user_data, const guint8 *payload, gint32 length) {
  auto *seen = static_cast<Seen *>(user_data);
  seen->calls++;
  seen->length = length;
  check(length != G_MININT32);
  const guint32 magnitude = static_cast<guint32>(length < 0 ? -length : length);
  check(magnitude == 0 || payload != nullptr);
  g_free(seen->payload);
  seen->payload = static_cast<guint8 *>(g_memdup2(payload, magnitude));
  if (length < 0) {
    // An error payload must be readable with the support library's readers.
    GArray *view = ptz_serialize_view(payload, magnitude);
    guint32 offset = 0;
    ptz_deserialize_32bit(view, &offset);
    ptz_deserialize_32bit(view, &offset);
    g_free(ptz_deserialize_string(view, &offset));
    ptz_serialize_view_free(view);
  }
}

void add_pending(guint32 sequence, ReplyHandler *handler) {
  check(socket_layer_add_pending(sequence, handler) == TRUE);
}

// Empties the table; returns how many entries were left.
guint drain_pending() { return socket_layer_drop_pending(); }

ReplyHandler *handler_for(Seen *seen, bool with_callback) {
  auto *handler = g_new0(ReplyHandler, 1);
  handler->callback = with_callback ? on_reply : nullptr;
  handler->user_data = seen;
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > G_MAXINT32) return 0;
  const guint32 sequence = size >= 12 ? le32(data + 8) : 0;
  const unsigned mode = sequence & 3u;

  Seen decoy, target;
  add_pending(sequence ^ 0x80000000u, handler_for(&decoy, true));
  if (mode == 0) add_pending(sequence, handler_for(&target, true));
  if (mode == 1) add_pending(sequence, nullptr);
  if (mode == 2) add_pending(sequence, handler_for(&target, false));

  check(on_socket_reply(nullptr, data, static_cast<gint>(size)) == TRUE);

  check(decoy.calls == 0);
  check(target.calls <= 1);
  // A whole frame: header of four fields, then exactly as many bytes as |L| says or more.
  bool whole = false;
  gint32 length = 0;
  if (size >= VELMORA_REPLY_HEADER_SIZE) {
    length = static_cast<gint32>(le32(data + 12));
    whole = length != G_MININT32 &&
            static_cast<guint32>(length < 0 ? -length : length) <= size - VELMORA_REPLY_HEADER_SIZE;
  }
  if (mode == 0 && whole) {
    check(target.calls == 1 && target.length == length);
    const guint32 magnitude = static_cast<guint32>(length < 0 ? -length : length);
    check(magnitude == 0 ||
          memcmp(target.payload, data + VELMORA_REPLY_HEADER_SIZE, magnitude) == 0);
  }
  // The dispatcher takes the entry of a whole frame, and never the decoy.
  const guint left = drain_pending();
  check(left >= 1);
  if (mode != 3 && whole) check(left == 1);
  g_free(decoy.payload);
  g_free(target.payload);
  return 0;
}
