// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket server: accepts connections on a Unix socket path and serves each in a
// thread of its own, with the framing of the client (length, tag, body; see
// docs/protocol.md).
#include "velmora_common/ptz_socket_server.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "socket_wire.h"
#include "velmora_common/mutex.h"
#include "velmora_common/ownership.h"
#include "velmora_common/ptz_socket_client.h"  // PTZ_SOCKET_MAX_FRAME

namespace {

constexpr int kListenBacklog = 64;
using ptz_wire::fill_address;
using ptz_wire::get_u32;
using ptz_wire::kHeaderSize;
using ptz_wire::put_u32;

struct ServerConnection {
  PtzSocketServer *server = nullptr;
  // Closed by the connection's thread itself as its last step (empty then).
  velmora::UniqueFd fd;
  bool done = false;
  GThread *thread = nullptr;
};

// Moves exactly length bytes with blocking calls of step(offset, count), a recv or a send;
// false on EOF or error (shutdown wakes a blocked call).
template <typename Step>
bool transfer_all(gsize length, Step step) {
  gsize done = 0;
  while (done < length) {
    ssize_t n = step(done, length - done);
    if (n > 0) {
      done += static_cast<gsize>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

bool read_all(int fd, guint8 *dst, gsize length) {
  return transfer_all(length, [&](gsize at, gsize count) { return recv(fd, dst + at, count, 0); });
}

bool write_all(int fd, const guint8 *bytes, gsize length) {
  return transfer_all(
      length, [&](gsize at, gsize count) { return send(fd, bytes + at, count, MSG_NOSIGNAL); });
}

gpointer connection_main(gpointer data);

}  // namespace

struct _PtzSocketServer {
  velmora::GFreePtr<gchar> path;
  PtzSocketServerHandler handler = nullptr;
  gpointer user_data = nullptr;
  velmora::UniqueFd listen_fd;
  velmora::UniqueFd wake_pipe[2];  // written once by free to wake the accept thread
  dev_t socket_dev = 0;            // identity of the socket file we bound, so that free
  ino_t socket_ino = 0;            // never unlinks a later server's socket at the same path
  GThread *accept_thread = nullptr;

  // Guards connections, every ServerConnection's fd and done, and stopping. Lock order:
  // mutex, then nothing; no thread is joined and no handler runs with it held.
  velmora::Mutex mutex;
  std::vector<ServerConnection *> connections GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
};

namespace {

gpointer connection_main(gpointer data) {
  auto *conn = static_cast<ServerConnection *>(data);
  PtzSocketServer *server = conn->server;
  const int fd = conn->fd.get();  // stays open until this thread closes it below
  for (;;) {
    guint8 header[kHeaderSize];
    if (!read_all(fd, header, kHeaderSize)) break;
    guint32 length = get_u32(header);
    guint32 tag = get_u32(header + 4);
    // An absurd length means a broken or hostile peer: checked before any allocation.
    if (length > PTZ_SOCKET_MAX_FRAME) break;
    g_autofree guint8 *body = static_cast<guint8 *>(g_malloc(MAX(length, 1u)));
    if (!read_all(fd, body, length)) break;
    g_autoptr(GBytes) reply = server->handler(body, length, server->user_data);
    if (reply == nullptr) continue;
    gsize reply_length = 0;
    auto *reply_bytes = static_cast<const guint8 *>(g_bytes_get_data(reply, &reply_length));
    if (reply_length > PTZ_SOCKET_MAX_FRAME) {
      g_warning("ptz_socket_server: reply of %" G_GSIZE_FORMAT
                " bytes exceeds the maximum frame, dropped",
                reply_length);
      continue;
    }
    put_u32(header, static_cast<guint32>(reply_length));
    put_u32(header + 4, tag);
    if (!write_all(fd, header, kHeaderSize) || !write_all(fd, reply_bytes, reply_length)) break;
  }
  velmora::MutexLocker locker(server->mutex);
  conn->fd.reset();
  conn->done = true;
  return nullptr;
}

// Joins and frees the connections whose threads have ended. Called by the accept thread.
void reap_finished(PtzSocketServer *server) {
  std::vector<ServerConnection *> finished;
  {
    velmora::MutexLocker locker(server->mutex);
    auto &list = server->connections;
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (ServerConnection *conn : finished) {
    g_thread_join(conn->thread);
    delete conn;
  }
}

gpointer accept_main(gpointer data) {
  auto *server = static_cast<PtzSocketServer *>(data);
  for (;;) {
    struct pollfd fds[2] = {{server->listen_fd.get(), POLLIN, 0},
                            {server->wake_pipe[0].get(), POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    velmora::UniqueFd fd(accept4(server->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;  // the peer gave up already, or a passing shortage of descriptors
    reap_finished(server);
    velmora::MutexLocker locker(server->mutex);
    if (server->stopping) break;
    auto conn = std::make_unique<ServerConnection>();
    conn->server = server;
    conn->fd = std::move(fd);
    conn->thread = g_thread_try_new("ptz-socket-conn", connection_main, conn.get(), nullptr);
    if (conn->thread == nullptr) continue;
    server->connections.push_back(conn.release());
  }
  return nullptr;
}

}  // namespace

PtzSocketServer *ptz_socket_server_new(const gchar *path, PtzSocketServerHandler handler,
                                       gpointer user_data, GError **error) {
  g_return_val_if_fail(path != nullptr, nullptr);
  g_return_val_if_fail(handler != nullptr, nullptr);
  g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);

  struct sockaddr_un address;
  if (!fill_address(path, &address)) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Socket path too long: %s", path);
    return nullptr;
  }
  // Replace a stale socket left by an earlier server; anything else at the path stays and
  // makes bind fail.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);

  velmora::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    int saved = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "socket: %s", g_strerror(saved));
    return nullptr;
  }
  if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0 ||
      listen(fd.get(), kListenBacklog) < 0) {
    int saved = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "Cannot listen at %s: %s", path,
                g_strerror(saved));
    return nullptr;
  }

  auto *server = new PtzSocketServer();
  server->path.reset(g_strdup(path));
  server->handler = handler;
  server->user_data = user_data;
  server->listen_fd = std::move(fd);
  if (stat(path, &st) == 0) {
    server->socket_dev = st.st_dev;
    server->socket_ino = st.st_ino;
  }
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) < 0) {
    int saved = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "pipe: %s", g_strerror(saved));
    ptz_socket_server_free(server);
    return nullptr;
  }
  server->wake_pipe[0].reset(pipe_ends[0]);
  server->wake_pipe[1].reset(pipe_ends[1]);
  server->accept_thread = g_thread_try_new("ptz-socket-accept", accept_main, server, error);
  if (server->accept_thread == nullptr) {
    ptz_socket_server_free(server);
    return nullptr;
  }
  return server;
}

void ptz_socket_server_free(PtzSocketServer *server) {
  if (server == nullptr) return;
  {
    velmora::MutexLocker locker(server->mutex);
    server->stopping = true;
  }
  if (server->accept_thread != nullptr) {
    const char byte = 1;
    ssize_t ignored = write(server->wake_pipe[1].get(), &byte, 1);
    (void)ignored;
    g_thread_join(server->accept_thread);
  }
  // No connection is added from here on; wake every connection thread and wait for it. A
  // handler that is blocking is waited for as well.
  std::vector<ServerConnection *> connections;
  {
    velmora::MutexLocker locker(server->mutex);
    for (ServerConnection *conn : server->connections) {
      if (conn->fd.valid()) shutdown(conn->fd.get(), SHUT_RDWR);
    }
    connections.swap(server->connections);
  }
  for (ServerConnection *conn : connections) {
    g_thread_join(conn->thread);
    delete conn;
  }
  struct stat st;
  if (server->socket_ino != 0 && lstat(server->path.get(), &st) == 0 &&
      st.st_dev == server->socket_dev && st.st_ino == server->socket_ino)
    unlink(server->path.get());
  delete server;  // closes the listening socket and the wake pipe
}

const gchar *ptz_socket_server_get_path(PtzSocketServer *server) {
  g_return_val_if_fail(server != nullptr, nullptr);
  return server->path.get();
}

gint ptz_socket_server_connect_fd(PtzSocketServer *server) {
  g_return_val_if_fail(server != nullptr, -1);
  return ptz_wire::connect_unix(server->path.get(), 0);
}
