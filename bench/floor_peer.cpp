// SPDX-License-Identifier: LGPL-2.1-or-later
// The floor-speed peer: see floor_peer.h.
#include "floor_peer.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "velmora_common/ownership.h"
#include "velmora_common/wire.h"

namespace bench {

namespace {

const char kSocketXml[] = "<node><interface name='" VELMORA_BUS_SOCKET_INTERFACE
                          "'>"
                          "<method name='" VELMORA_METHOD_GET_SOCKET
                          "'><arg direction='out' type='s' name='path'/>"
                          "</method></interface></node>";
constexpr std::size_t kHeader = VELMORA_FRAME_HEADER_SIZE;

std::uint32_t Get32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void Put32(std::vector<std::uint8_t> *out, std::uint32_t value) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct Peer {
  int fd;
  std::vector<std::uint8_t> in, out;
};

// Answers every whole request in peer.in; false on a frame that breaks the framing.
bool AnswerAll(Peer &peer) {
  std::size_t at = 0;
  while (peer.in.size() - at >= kHeader) {
    const std::uint32_t length = Get32(peer.in.data() + at);
    const std::uint32_t tag = Get32(peer.in.data() + at + 4);
    if (length > VELMORA_FRAME_MAX_BODY) return false;
    if (peer.in.size() - at - kHeader < length) break;
    const std::uint8_t *body = peer.in.data() + at + kHeader;
    const std::uint32_t command = length >= 8 ? Get32(body + 4) : 0;
    const std::uint32_t sequence = length >= 12 ? Get32(body + 8) : 0;
    Put32(&peer.out, VELMORA_REPLY_HEADER_SIZE + 12);  // body: reply header, 12 bytes of payload
    Put32(&peer.out, tag);
    for (std::uint32_t v : {0u, command, sequence, 12u, 1u, 2u, 3u}) Put32(&peer.out, v);
    at += kHeader + length;
  }
  peer.in.erase(peer.in.begin(), peer.in.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

void HandleCall(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                GVariant *, GDBusMethodInvocation *invocation, gpointer user_data) {
  auto *path = static_cast<const std::string *>(user_data);
  g_autoptr(GUnixFDList) fds = g_unix_fd_list_new();
  const velmora::UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  g_unix_fd_list_append(fds, fd.get(), nullptr);  // appends a duplicate
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation,
                                                          g_variant_new("(s)", path->c_str()), fds);
}

}  // namespace

bool FloorPeer::Start(int channels) {
  g_autofree gchar *dir = g_dir_make_tmp("velmora-floor-XXXXXX", nullptr);
  if (dir == nullptr) return false;
  dir_ = dir;
  path_ = dir_ + "/floor.sock";
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 128) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
    return false;
  server_ = std::thread([this] { Serve(); });
  bus_ = std::thread([this, channels] { AnswerGetSocket(channels); });
  while (!bus_ready_ && !bus_failed_) g_usleep(1000);
  return !bus_failed_;
}

FloorPeer::~FloorPeer() {
  if (wake_[1] >= 0) {
    char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }
  if (server_.joinable()) server_.join();
  stop_bus_ = true;
  if (void *context = context_.load()) g_main_context_wakeup(static_cast<GMainContext *>(context));
  if (bus_.joinable()) bus_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
  if (!path_.empty()) g_unlink(path_.c_str());
  if (!dir_.empty()) g_rmdir(dir_.c_str());
}

void FloorPeer::Serve() {
  std::vector<Peer> peers;
  std::vector<struct pollfd> fds;
  std::uint8_t buffer[65536];
  for (;;) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Peer &peer : peers)
      fds.push_back({peer.fd, static_cast<short>(POLLIN | (peer.out.empty() ? 0 : POLLOUT)), 0});
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int fd;
      while ((fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0)
        peers.push_back(Peer{fd, {}, {}});
    }
    for (std::size_t i = 0; i + 2 < fds.size() && i < peers.size(); i++) {
      Peer &peer = peers[i];
      bool alive = true;
      if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
        for (;;) {
          ssize_t n = recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n > 0) {
            peer.in.insert(peer.in.end(), buffer, buffer + n);
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) alive = false;
          break;
        }
        alive = AnswerAll(peer) && alive;
      }
      // The answers of the round go out together.
      while (alive && !peer.out.empty()) {
        ssize_t n = send(peer.fd, peer.out.data(), peer.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          peer.out.erase(peer.out.begin(), peer.out.begin() + n);
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) alive = false;
        break;
      }
      if (!alive) peer.fd = -peer.fd - 1;  // closed below
    }
    for (auto it = peers.begin(); it != peers.end();) {
      if (it->fd < 0) {
        close(-it->fd - 1);
        it = peers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Peer &peer : peers) close(peer.fd);
}

void FloorPeer::AnswerGetSocket(int channels) {
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(kSocketXml, nullptr);
  bool ok = bus != nullptr && info != nullptr;
  static const GDBusInterfaceVTable vtable = {HandleCall, nullptr, nullptr, {}};
  for (int channel = 1; ok && channel <= channels; channel++) {
    g_autofree gchar *object = g_strdup_printf(VELMORA_BUS_SOCKET_PATH_FORMAT, channel);
    ok = g_dbus_connection_register_object(bus, object, info->interfaces[0], &vtable, &path_,
                                           nullptr, nullptr) != 0;
  }
  if (ok) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", VELMORA_BUS_SOCKET_NAME, 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply != nullptr) g_variant_get(reply, "(u)", &result);
    ok = result == 1;  // primary owner
  }
  if (ok) {
    context_ = context;
    bus_ready_ = true;
    while (!stop_bus_) g_main_context_iteration(context, TRUE);
  } else {
    bus_failed_ = true;
  }
  g_main_context_pop_thread_default(context);
}

}  // namespace bench
