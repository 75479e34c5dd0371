// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket client: framed requests and replies over a Unix stream socket.
//
// Reading follows a leader/follower scheme. At most one thread reads the socket at a time:
// whoever holds the "reader busy" token (Core::reader_busy). A synchronous caller takes the
// token itself when it is free and reads until its own reply has come, so the common case
// (one caller at a time) costs no thread switch. Frames it reads for others are handed off:
// replies of other synchronous callers are copied into their buffers, replies of
// asynchronous requests are queued to the reader thread. A caller that finds the token
// taken sleeps on a futex of its own (Waiter::word) and, once its reply has been copied in,
// returns without taking the client's mutex again. When the token is released while callers
// sleep, the reader thread (started then if need be) reads on for them, so the socket is
// never left unread while a sleeping caller wakes up to take the token over. The reader
// thread reads while asynchronous replies are outstanding or synchronous callers sleep and
// nobody else reads, and it alone runs the reply and failure callbacks, always with no lock
// held. A leader waits for the reply to its own request in one blocking recv (the socket's
// SO_RCVTIMEO bounds it), not in poll() first.
//
// While several synchronous callers share the connection, sleeping would cost each handed-
// over reply two wake-ups in a row (the leader's, then its owner's). So a caller finding
// the token taken first spins on its futex word for up to a round trip's time, and a leader
// with others waiting polls the socket without sleeping as long: the reply handed over, or
// the token passed on (Waiter::kNudged), then costs no system call. A lone caller never
// spins, and the number of threads spinning in the process is bounded by the machine's
// processors (socket_client_sync.cpp).
//
// Every asynchronous request is answered once: its reply goes to the reply callback, or,
// when the connection breaks or the client is released first, its tag to the failure
// callback. A request is outstanding from before its write begins, so a break while the
// write runs fails it like the others and a written request needs no second look under the
// mutex; a sender whose write failed takes its request back and reports the failure by its
// result alone (the failure callbacks of a connection wait until no write on it is running).
//
// The reader thread takes every whole frame the inbox holds in one go: it copies them out,
// dispatches them in one round under the mutex and then runs the callbacks from the copy,
// so that a burst of pipelined replies costs one receive and one lock round.
//
// Writing: a frame goes out at once when nothing waits in the connection's outbox; once the
// socket has had no room, later asynchronous frames join the outbox without a system call
// and the reader thread writes all that accumulated with one send.
//
// The state shared by the object, the callers and the reader thread lives in a reference
// counted Core, so that a caller woken by dispose, or the reader thread finishing a callback
// that dropped the last object reference, never touches freed memory.
#include "velmora_common/ptz_socket_client.h"

#include "socket_client_core.h"

using namespace ptz_client;

struct _PtzSocketClient {
  GObject parent_instance;
  Core *core;
};

// The public header keeps the class private: the type is final.
typedef struct {
  GObjectClass parent_class;
} PtzSocketClientClass;

G_DEFINE_FINAL_TYPE(PtzSocketClient, ptz_socket_client, G_TYPE_OBJECT)

static void ptz_socket_client_dispose(GObject *object) {
  auto *self = PTZ_SOCKET_CLIENT(object);
  Core *core = self->core;
  if (core != nullptr) {
    GThread *reader = nullptr;
    {
      CoreLocker locker(core);
      core->stopping = true;
      core->connected.store(false, std::memory_order_release);
      break_locked(core, core->conn);
      // Callers still blocked (a misuse, see the header) are failed and woken; they only
      // touch the core, which they hold a reference to.
      fail_waiters_locked(core, PTZ_SOCKET_ERR_IO);
      core->conn.reset();
      reader = core->reader;
      core->reader = nullptr;
      wake_reader_locked(core);
    }
    if (reader != nullptr) {
      // From inside the callback the thread cannot wait for itself; it ends on its own once
      // the callback returns, holding its own reference to the core.
      if (reader == g_thread_self())
        g_thread_unref(reader);
      else
        g_thread_join(reader);
    }
  }
  G_OBJECT_CLASS(ptz_socket_client_parent_class)->dispose(object);
}

static void ptz_socket_client_finalize(GObject *object) {
  auto *self = PTZ_SOCKET_CLIENT(object);
  if (self->core != nullptr) {
    {
      CoreLocker locker(self->core);
      self->core->owner = nullptr;
    }
    core_unref(self->core);
    self->core = nullptr;
  }
  G_OBJECT_CLASS(ptz_socket_client_parent_class)->finalize(object);
}

static void ptz_socket_client_class_init(PtzSocketClientClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = ptz_socket_client_dispose;
  object_class->finalize = ptz_socket_client_finalize;
}

static void ptz_socket_client_init(PtzSocketClient *self) { self->core = new Core(self); }

namespace {

gint64 timeout_us_of(gint timeout_ms) {
  return gint64{timeout_ms > 0 ? timeout_ms : PTZ_SOCKET_DEFAULT_TIMEOUT_MS} * 1000;
}

// A client on fd, a socket prepared by prepare_socket.
PtzSocketClient *client_on(int fd, const gchar *path, gint64 timeout_us, gint reconnect) {
  auto *self = static_cast<PtzSocketClient *>(g_object_new(PTZ_TYPE_SOCKET_CLIENT, nullptr));
  Core *core = self->core;
  core->path.reset(g_strdup(path));
  core->timeout_us = timeout_us;
  core->reconnect = reconnect != 0;
  CoreLocker locker(core);
  core->async_timeout_us = timeout_us;
  core->conn = std::make_shared<Connection>(fd);
  core->connected.store(true, std::memory_order_release);
  return self;
}

}  // namespace

PtzSocketClient *ptz_socket_client_command_new(const gchar *path, gint timeout_ms, gint reconnect) {
  g_return_val_if_fail(path != nullptr, nullptr);
  const gint64 timeout_us = timeout_us_of(timeout_ms);
  int fd = connect_path(path, timeout_us);
  if (fd < 0) return nullptr;
  return client_on(fd, path, timeout_us, reconnect);
}

PtzSocketClient *ptz_socket_client_command_new_from_fd(gint fd, const gchar *path, gint timeout_ms,
                                                       gint reconnect) {
  velmora::UniqueFd owned(fd);
  g_return_val_if_fail(path != nullptr, nullptr);
  const gint64 timeout_us = timeout_us_of(timeout_ms);
  if (!owned.valid() || !prepare_socket(owned.get(), timeout_us)) return nullptr;
  return client_on(owned.release(), path, timeout_us, reconnect);
}

void ptz_socket_client_set_async_limits(PtzSocketClient *client, gint deadline_ms,
                                        guint max_outstanding) {
  g_return_if_fail(PTZ_IS_SOCKET_CLIENT(client));
  Core *core = client->core;
  CoreLocker locker(core);
  core->async_timeout_us = deadline_ms > 0 ? gint64{deadline_ms} * 1000 : core->timeout_us;
  core->max_outstanding =
      max_outstanding > 0 ? max_outstanding : PTZ_SOCKET_DEFAULT_MAX_OUTSTANDING;
}

void ptz_socket_client_register_callback(PtzSocketClient *client, PtzSocketClientReplyFunc callback,
                                         gpointer user_data) {
  g_return_if_fail(PTZ_IS_SOCKET_CLIENT(client));
  CoreLocker locker(client->core);
  client->core->callback = callback;
  client->core->user_data = user_data;
}

void ptz_socket_client_register_failure_callback(PtzSocketClient *client,
                                                 PtzSocketClientFailureFunc callback) {
  g_return_if_fail(PTZ_IS_SOCKET_CLIENT(client));
  CoreLocker locker(client->core);
  client->core->failure_callback = callback;
}

gboolean ptz_socket_client_get_reply_tag(PtzSocketClient *client, gpointer *tag) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), FALSE);
  g_return_val_if_fail(tag != nullptr, FALSE);
  if (delivering_core != client->core) return FALSE;
  *tag = delivering_tag;
  return TRUE;
}

gboolean ptz_socket_client_is_connected(PtzSocketClient *client) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), FALSE);
  return client->core->connected.load(std::memory_order_acquire);
}

gpointer ptz_socket_client_get_callback_data(PtzSocketClient *client) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), nullptr);
  CoreLocker locker(client->core);
  return client->core->user_data;
}

gint ptz_socket_client_command_sync_send(PtzSocketClient *client, const guint8 *bytes,
                                         guint32 length, guint8 *reply, guint32 *reply_length) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), PTZ_SOCKET_ERR_INVALID);
  g_return_val_if_fail(bytes != nullptr || length == 0, PTZ_SOCKET_ERR_INVALID);
  g_return_val_if_fail(reply_length != nullptr, PTZ_SOCKET_ERR_INVALID);
  g_return_val_if_fail(reply != nullptr || *reply_length == 0, PTZ_SOCKET_ERR_INVALID);
  if (length > PTZ_SOCKET_MAX_FRAME) return PTZ_SOCKET_ERR_INVALID;
  CoreHold core(core_ref(client->core));
  return sync_send(core.get(), bytes, length, reply, reply_length);
}

gint ptz_socket_client_command_async_send(PtzSocketClient *client, const guint8 *bytes,
                                          guint32 length, gpointer tag) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), PTZ_SOCKET_ERR_INVALID);
  g_return_val_if_fail(bytes != nullptr || length == 0, PTZ_SOCKET_ERR_INVALID);
  if (length > PTZ_SOCKET_MAX_FRAME) return PTZ_SOCKET_ERR_INVALID;
  CoreHold core(core_ref(client->core));
  return async_send(core.get(), bytes, length, tag);
}

const gchar *ptz_socket_client_get_path(PtzSocketClient *client) {
  g_return_val_if_fail(PTZ_IS_SOCKET_CLIENT(client), nullptr);
  return client->core->path.get();
}
