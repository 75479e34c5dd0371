/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Helpers for the command socket's wire that the client and the server share: the frame
// header's little-endian words and Unix socket addressing. The frame constants themselves
// are in velmora_common/wire.h.
#ifndef VELMORA_COMMON_SOCKET_WIRE_H
#define VELMORA_COMMON_SOCKET_WIRE_H

#include <errno.h>
#include <glib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "velmora_common/ownership.h"
#include "velmora_common/ptz_socket_client.h"
#include "velmora_common/wire.h"

namespace ptz_wire {

constexpr gsize kHeaderSize = VELMORA_FRAME_HEADER_SIZE;
// The public header spells the largest body length out for applications.
static_assert(PTZ_SOCKET_MAX_FRAME == VELMORA_FRAME_MAX_BODY, "frame limit");

inline void put_u32(guint8 *p, guint32 value) {
  p[0] = static_cast<guint8>(value);
  p[1] = static_cast<guint8>(value >> 8);
  p[2] = static_cast<guint8>(value >> 16);
  p[3] = static_cast<guint8>(value >> 24);
}

inline guint32 get_u32(const guint8 *p) {
  return guint32{p[0]} | (guint32{p[1]} << 8) | (guint32{p[2]} << 16) | (guint32{p[3]} << 24);
}

// False when path does not fit a Unix socket address.
inline bool fill_address(const gchar *path, struct sockaddr_un *address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address->sun_path) return false;
  strcpy(address->sun_path, path);
  return true;
}

// A new close-on-exec stream socket connected to path, or -1. type_flags adds socket type
// flags such as SOCK_NONBLOCK.
inline int connect_unix(const gchar *path, int type_flags) {
  struct sockaddr_un address;
  if (!fill_address(path, &address)) return -1;
  velmora::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0));
  if (!fd.valid()) return -1;
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  return fd.release();
}

}  // namespace ptz_wire

#endif
