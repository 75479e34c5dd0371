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

#include <mutex>
#include <vector>

#include "socket_wire.h"
#include "velmora_common/ptz_socket_client.h"  // PTZ_SOCKET_MAX_FRAME

namespace {

constexpr int kListenBacklog = 64;
using ptz_wire::fill_address;
using ptz_wire::get_u32;
using ptz_wire::kHeaderSize;
using ptz_wire::put_u32;

struct ServerConnection {
  PtzSocketServer *server = nullptr;
  int fd = -1;  // closed by the connection's thread itself as its last step (-1 then)
  bool done = false;
  GThread *thread = nullptr;
};

// Blocking read of exactly length bytes; false on EOF or error (shutdown wakes it).
bool read_all(int fd, guint8 *dst, gsize length) {
  gsize done = 0;
  while (done < length) {
    ssize_t n = recv(fd, dst + done, length - done, 0);
    if (n > 0) {
      done += static_cast<gsize>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

bool write_all(int fd, const guint8 *bytes, gsize length) {
  gsize done = 0;
  while (done < length) {
    ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<gsize>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

gpointer connection_main(gpointer data);

}  // namespace

struct _PtzSocketServer {
  gchar *path = nullptr;
  PtzSocketServerHandler handler = nullptr;
  gpointer user_data = nullptr;
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};  // written once by free to wake the accept thread
  dev_t socket_dev = 0;         // identity of the socket file we bound, so that free
  ino_t socket_ino = 0;         // never unlinks a later server's socket at the same path
  GThread *accept_thread = nullptr;

  // Guards connections, every ServerConnection's fd and done, and stopping.
  std::mutex mutex;
  std::vector<ServerConnection *> connections;
  bool stopping = false;
};

namespace {

gpointer connection_main(gpointer data) {
  auto *conn = static_cast<ServerConnection *>(data);
  PtzSocketServer *server = conn->server;
  int fd = conn->fd;  // stays open until this thread closes it below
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
  std::lock_guard<std::mutex> locker(server->mutex);
  close(fd);
  conn->fd = -1;
  conn->done = true;
  return nullptr;
}

// Joins and frees the connections whose threads have ended. Called by the accept thread.
void reap_finished(PtzSocketServer *server) {
  std::vector<ServerConnection *> finished;
  {
    std::lock_guard<std::mutex> locker(server->mutex);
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
    struct pollfd fds[2] = {{server->listen_fd, POLLIN, 0}, {server->wake_pipe[0], POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the peer gave up already, or a passing shortage of descriptors
    reap_finished(server);
    std::lock_guard<std::mutex> locker(server->mutex);
    if (server->stopping) {
      close(fd);
      break;
    }
    auto *conn = new ServerConnection();
    conn->server = server;
    conn->fd = fd;
    conn->thread = g_thread_try_new("ptz-socket-conn", connection_main, conn, nullptr);
    if (conn->thread == nullptr) {
      close(fd);
      delete conn;
      continue;
    }
    server->connections.push_back(conn);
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

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int saved = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "socket: %s", g_strerror(saved));
    return nullptr;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0 ||
      listen(fd, kListenBacklog) < 0) {
    int saved = errno;
    close(fd);
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "Cannot listen at %s: %s", path,
                g_strerror(saved));
    return nullptr;
  }

  auto *server = new PtzSocketServer();
  server->path = g_strdup(path);
  server->handler = handler;
  server->user_data = user_data;
  server->listen_fd = fd;
  if (stat(path, &st) == 0) {
    server->socket_dev = st.st_dev;
    server->socket_ino = st.st_ino;
  }
  if (pipe2(server->wake_pipe, O_CLOEXEC) < 0) {
    int saved = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "pipe: %s", g_strerror(saved));
    ptz_socket_server_free(server);
    return nullptr;
  }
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
    std::lock_guard<std::mutex> locker(server->mutex);
    server->stopping = true;
  }
  if (server->accept_thread != nullptr) {
    const char byte = 1;
    ssize_t ignored = write(server->wake_pipe[1], &byte, 1);
    (void)ignored;
    g_thread_join(server->accept_thread);
  }
  // No connection is added from here on; wake every connection thread and wait for it. A
  // handler that is blocking is waited for as well.
  std::vector<ServerConnection *> connections;
  {
    std::lock_guard<std::mutex> locker(server->mutex);
    for (ServerConnection *conn : server->connections) {
      if (conn->fd >= 0) shutdown(conn->fd, SHUT_RDWR);
    }
    connections.swap(server->connections);
  }
  for (ServerConnection *conn : connections) {
    g_thread_join(conn->thread);
    delete conn;
  }
  if (server->listen_fd >= 0) close(server->listen_fd);
  for (int end : server->wake_pipe) {
    if (end >= 0) close(end);
  }
  struct stat st;
  if (server->socket_ino != 0 && lstat(server->path, &st) == 0 && st.st_dev == server->socket_dev &&
      st.st_ino == server->socket_ino)
    unlink(server->path);
  g_free(server->path);
  delete server;
}

const gchar *ptz_socket_server_get_path(PtzSocketServer *server) {
  g_return_val_if_fail(server != nullptr, nullptr);
  return server->path;
}

gint ptz_socket_server_connect_fd(PtzSocketServer *server) {
  g_return_val_if_fail(server != nullptr, -1);
  return ptz_wire::connect_unix(server->path, 0);
}
