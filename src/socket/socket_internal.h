// Internal interface of the socket layer, shared by its modules.
#ifndef VELMORA_SOCKET_INTERNAL_H
#define VELMORA_SOCKET_INTERNAL_H

#include <velmora.h>
#include <velmora_common/ptz_socket_client.h>

// Message texts of the socket layer.
#define VELMORA_MSG_SOCKET_SEND_FAILED "Failed to send command via socket"
#define VELMORA_MSG_SOCKET_CORRUPT_REPLY "Corrupt response message from socket."

// Bus name, interface and object path format of the channel socket objects.
#define VELMORA_SOCKET_BUS_NAME "com.tavoro.PTZ.Coordinator.Socket"
#define VELMORA_SOCKET_INTERFACE "com.tavoro.PTZ.Coordinator.Socket"
#define VELMORA_SOCKET_OBJECT_PATH_FORMAT "/com/tavoro/PTZ/Coordinator/Socket/%d"

// One asynchronous request waiting for its reply; owned by the pending-reply list.
struct PendingReply {
  guint32 sequence;
  ReplyHandler *handler;  // may be NULL
};

// Module state of the socket layer (socket_state.cpp).
struct SocketLayerState {
  // Channel count: bound of every channel check. Written by init/clean-up outside any lock,
  // read by the commands without one, hence atomic access (g_atomic_int_*).
  gint channels;
  // Preset count; kept as configured, not used by this layer.
  gint max_presets;

  // The three per-channel tables, indexed by channel - 1, and their allocated slot count
  // (>= channels whenever channels > 0). clientlock guards all four; the commands read the
  // table pointer and the client slots without it, through g_atomic_pointer_*.
  PtzSocketClient **clients;  // one reference per client
  gint *fds;                  // descriptor numbers as handed out (already closed)
  gchar **paths;              // owned strings
  gint table_size;

  // Request sequence counter, guarded by counterlock. Starts at 0, wraps, never reset.
  guint32 sequence;
  // GList of PendingReply *, guarded by cblistlock. Appended at the tail, searched from the
  // head; untouched by init and clean-up.
  GList *pending;
};

extern SocketLayerState socket_layer;

// Taking and releasing clientlock, counterlock and cblistlock. GLib's GMutex waits on a futex
// that ThreadSanitizer cannot see, so under TSan the order each lock gives is announced to it
// as well; in other builds these are plain G_LOCK/G_UNLOCK.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define SOCKET_LOCK(name)                  \
  G_STMT_START {                           \
    G_LOCK(name);                          \
    __tsan_acquire(&G_LOCK_NAME(name));    \
  }                                        \
  G_STMT_END
#define SOCKET_UNLOCK(name)                \
  G_STMT_START {                           \
    __tsan_release(&G_LOCK_NAME(name));    \
    G_UNLOCK(name);                        \
  }                                        \
  G_STMT_END
#else
#define SOCKET_LOCK(name) G_LOCK(name)
#define SOCKET_UNLOCK(name) G_UNLOCK(name)
#endif

extern "C" {

// TRUE when the channel has a socket client on return; connects it on first use (GetSocket,
// then a socket client with on_socket_reply registered). Failures go to syslog only.
gboolean velmora_interface_socket_connect(gint video_channel);

// Reply dispatcher registered with every socket client: hands one reply frame to the
// PendingReply with its sequence number. Always TRUE.
gboolean on_socket_reply(gpointer client, const guint8 *bytes, gint length);

}  // extern "C"

// The client slot of a channel already checked against `channels` (NULL: not connected, or
// no table), read without clientlock.
PtzSocketClient *socket_layer_client(gint video_channel);

// Number of PendingReply entries in the list (for tests).
guint socket_layer_pending_count(void);

#endif
