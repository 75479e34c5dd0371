// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzzes the synchronous reply parsing of velmora_interface_socket_execute.
//
// A real PtzSocketClient talks to a PtzSocketServer in the same process whose handler answers
// every request with the fuzz input as the reply body, so the input is exactly the reply frame
// the library receives into its 256-byte buffer (longer inputs exercise the too-long path).
// Checked: a success hands back exactly the payload of the frame, every failure comes with an
// error, an error reply leaves the reply location NULL, and the caller's payload is untouched.
#include <glib/gstdio.h>
#include <velmora_common/ptz_serialize.h>
#include <velmora_common/ptz_socket_server.h>
#include <velmora_common/wire.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "socket/socket_internal.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

guint32 le32(const uint8_t *p) {
  return guint32{p[0]} | (guint32{p[1]} << 8) | (guint32{p[2]} << 16) | (guint32{p[3]} << 24);
}

// The reply the server sends next. Guards reply_data/reply_size: the server's connection
// thread reads them while the fuzzing thread sets them.
std::mutex reply_lock;
const uint8_t *reply_data = nullptr;
size_t reply_size = 0;

constexpr gint kCommand = PTZ_CMD_QUEUE;
const guint8 kPayload[] = {'f', 'u', 'z', 'z', 0, 1, 2, 3};

GBytes *answer(const guint8 *request, gsize length, gpointer) {
  // The request frame as the library builds it: 0, command, sequence, length, payload.
  check(length == VELMORA_REQUEST_HEADER_SIZE + sizeof kPayload);
  check(le32(request) == 0 && le32(request + 4) == kCommand &&
        le32(request + 12) == sizeof kPayload);
  check(memcmp(request + VELMORA_REQUEST_HEADER_SIZE, kPayload, sizeof kPayload) == 0);
  std::lock_guard<std::mutex> locker(reply_lock);
  return g_bytes_new(reply_data, reply_size);
}

PtzSocketServer *server = nullptr;
PtzSocketClient *client = nullptr;
gchar *socket_dir = nullptr;

void tear_down() {
  g_clear_object(&client);
  g_clear_pointer(&server, ptz_socket_server_free);  // unlinks the socket file
  if (socket_dir != nullptr) g_rmdir(socket_dir);
  g_clear_pointer(&socket_dir, g_free);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  socket_dir = g_dir_make_tmp("velmora-fuzz-XXXXXX", nullptr);
  check(socket_dir != nullptr);
  g_autofree gchar *path = g_build_filename(socket_dir, "channel1.sock", nullptr);
  server = ptz_socket_server_new(path, answer, nullptr, nullptr);
  check(server != nullptr);
  client = ptz_socket_client_command_new(path, -1, 1);
  check(client != nullptr);
  atexit(tear_down);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > PTZ_SOCKET_MAX_FRAME) return 0;
  {
    std::lock_guard<std::mutex> locker(reply_lock);
    reply_data = data;
    reply_size = size;
  }
  GArray *payload = ptz_serialize_create_array();
  g_array_append_vals(payload, kPayload, sizeof kPayload);
  GArray *const payload_before = payload;
  GArray *sentinel = ptz_serialize_create_array();
  GArray *reply = sentinel;
  GError *error = nullptr;

  const gboolean ok = velmora_interface_socket_execute(client, kCommand, &payload, &reply, &error);

  check(payload == payload_before && payload->len == sizeof kPayload &&
        memcmp(payload->data, kPayload, sizeof kPayload) == 0);
  gint32 length = size >= VELMORA_REPLY_HEADER_SIZE ? static_cast<gint32>(le32(data + 12)) : 0;
  const bool fits =
      size >= VELMORA_REPLY_HEADER_SIZE && size <= VELMORA_SYNC_REPLY_CAPACITY &&
      length != G_MININT32 &&
      static_cast<guint32>(length < 0 ? -length : length) <= size - VELMORA_REPLY_HEADER_SIZE;
  if (ok) {
    check(error == nullptr && reply != nullptr && reply != sentinel);
    check(fits && length >= 0 && reply->len == static_cast<guint>(length));
    check(length == 0 ||
          memcmp(reply->data, data + VELMORA_REPLY_HEADER_SIZE, static_cast<size_t>(length)) == 0);
    g_array_free(reply, TRUE);
  } else {
    check(error != nullptr && error->message != nullptr);
    if (fits && length < 0) {
      check(reply == nullptr);  // an error reply
    } else {
      check(reply == sentinel);  // any other failure leaves the location alone
    }
    // A frame that does not fit, or is cut short, is the library's own error.
    if (!fits) check(error->domain == velmora_error_quark() && error->code == VELMORA_ERROR_CODE);
    g_error_free(error);
  }
  g_array_free(sentinel, TRUE);
  g_array_free(payload, TRUE);
  return 0;
}
