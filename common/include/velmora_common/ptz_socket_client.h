/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Command socket client: request/reply frames over a Unix stream socket.
 *
 * Transport framing (see docs/protocol.md): every message, in both directions, is
 *   u32 LE  body length N (0 <= N <= PTZ_SOCKET_MAX_FRAME)
 *   u32 LE  tag: chosen by the client per request and echoed by the server in the reply
 *   N bytes body
 * Tags of synchronous requests have the low bit set, those of asynchronous requests clear.
 *
 * Threads: a client may be used from many threads at once. Each frame goes out whole. A
 * synchronous send waits for its own reply, reading the socket itself when no other thread
 * is reading it. Replies to asynchronous sends are handed to the registered callback from
 * the client's reader thread (one per client, started with the first asynchronous send, or
 * when synchronous callers wait behind one another: it then reads their replies for them),
 * one whole reply body per call, never with a client lock held: the callback may send on
 * the client itself. Replies to asynchronous sends never reach the callback in any other
 * thread, and each is delivered once.
 *
 * Failures:
 * - A reply to a synchronous send that does not fit the caller's buffer is read and dropped
 *   whole (the stream stays usable) and handed back as a reply of 0 bytes: PTZ_SOCKET_OK,
 *   *reply_length = 0.
 * - No reply within the client's timeout: PTZ_SOCKET_ERR_TIMEOUT; the connection stays up
 *   and the reply, should it come later, is dropped.
 * - These break the connection: the peer closes it (also in the middle of a frame), a read
 *   or write fails, a frame declares a length above PTZ_SOCKET_MAX_FRAME, or a frame that has
 *   begun does not complete within the timeout (a received frame counted from its first
 *   byte, a request from the start of its send). Every synchronous send waiting then fails
 *   with PTZ_SOCKET_ERR_IO (so does the send whose request was cut short), and each
 *   asynchronous send still waiting for its reply is reported once to the failure callback,
 *   in the reader thread, after the replies that had already arrived.
 * - A send that finds the connection gone before any byte of its request went out (the peer
 *   had closed it, or the client could not connect) gives PTZ_SOCKET_ERR_NOT_CONNECTED: the
 *   request was certainly not received, so it may be sent again elsewhere.
 * - A broken connection fails later sends with PTZ_SOCKET_ERR_NOT_CONNECTED, unless reconnect
 *   was set: then each later send first connects to the same path again (and fails with
 *   PTZ_SOCKET_ERR_NOT_CONNECTED if that does not work, the next send trying again).
 * - A synchronous request that cannot be begun within the timeout (the peer reads nothing)
 *   gives PTZ_SOCKET_ERR_TIMEOUT and leaves the connection up.
 *
 * Asynchronous sends never wait for the peer: what the socket does not take at once is kept
 * in the connection's outbox (at most PTZ_SOCKET_MAX_QUEUED_BYTES) and written by the reader
 * thread as the peer reads. Each asynchronous request has a deadline (the client's timeout
 * unless set with ptz_socket_client_set_async_limits): a request still unanswered then goes
 * to the failure callback, and its reply, should it come later, is dropped. At most
 * max_outstanding asynchronous requests wait for their callback at a time; a send beyond
 * that, or one whose frame the outbox cannot take, fails at once with PTZ_SOCKET_ERR_BUSY
 * and nothing of it is written. */
#ifndef VELMORA_COMMON_PTZ_SOCKET_CLIENT_H
#define VELMORA_COMMON_PTZ_SOCKET_CLIENT_H

#include <glib-object.h>

G_BEGIN_DECLS

#define PTZ_SOCKET_MAX_FRAME (1u << 20)
#define PTZ_SOCKET_DEFAULT_TIMEOUT_MS 25000
/* Asynchronous requests waiting for their callback, per client, unless set otherwise. */
#define PTZ_SOCKET_DEFAULT_MAX_OUTSTANDING 4096u
/* Bytes of asynchronous requests a connection keeps while the peer does not read. */
#define PTZ_SOCKET_MAX_QUEUED_BYTES (4u << 20)

/* Results of the sends. */
#define PTZ_SOCKET_OK 1
#define PTZ_SOCKET_ERR_IO (-1) /* not connected, peer gone, write or read failed */
#define PTZ_SOCKET_ERR_TOO_LONG \
  (-2) /* internal: a reply too long for the buffer (sends give OK, 0 bytes) */
#define PTZ_SOCKET_ERR_TIMEOUT (-3)       /* no reply within the client's timeout */
#define PTZ_SOCKET_ERR_INVALID (-4)       /* bad arguments, or request longer than the maximum */
#define PTZ_SOCKET_ERR_NOT_CONNECTED (-5) /* no connection: nothing of the request was sent */
#define PTZ_SOCKET_ERR_BUSY \
  (-6) /* too many asynchronous requests waiting, or the outbox full: nothing was sent */

typedef struct _PtzSocketClient PtzSocketClient;

#define PTZ_TYPE_SOCKET_CLIENT (ptz_socket_client_get_type())
GType ptz_socket_client_get_type(void);
#define PTZ_SOCKET_CLIENT(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), PTZ_TYPE_SOCKET_CLIENT, PtzSocketClient))
#define PTZ_IS_SOCKET_CLIENT(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), PTZ_TYPE_SOCKET_CLIENT))

/* Called with one whole reply body; client is the receiving client. Returns TRUE. */
typedef gboolean (*PtzSocketClientReplyFunc)(gpointer client, const guint8 *bytes, gint length);

/* Called once for an asynchronous send whose reply will never be delivered (the connection
 * broke, or the client is being released), with the tag that send was given. Runs in the
 * reader thread, never with a client lock held. */
typedef void (*PtzSocketClientFailureFunc)(gpointer client, gpointer tag);

/* Connects to the Unix socket at path. timeout_ms bounds the wait for a synchronous reply,
 * in milliseconds (-1, or any value <= 0: PTZ_SOCKET_DEFAULT_TIMEOUT_MS). reconnect
 * non-zero: a send after the connection broke connects again. Returns NULL when the first
 * connection fails.
 *
 * Release with g_object_unref: this shuts the socket down, fails the synchronous sends still
 * waiting with PTZ_SOCKET_ERR_IO, and waits for the reader thread, letting a callback in
 * progress finish first. Dropping the last reference from inside the callback is allowed:
 * the reader thread then ends on its own. Callers must hold a reference for as long as they
 * call into the client: dropping the last one while another thread is inside a send is a
 * use-after-free waiting to happen. */
PtzSocketClient *ptz_socket_client_command_new(const gchar *path, gint timeout_ms, gint reconnect);

/* As ptz_socket_client_command_new, but on a descriptor already connected to the server (one
 * handed over by the server's owner, so that access is whoever may ask for it rather than
 * whoever may open the path). fd is taken over in every case: it is closed when it is not a
 * connected Unix stream socket, and NULL is returned. path is kept for
 * ptz_socket_client_get_path and for reconnect (connecting by path after a break). */
PtzSocketClient *ptz_socket_client_command_new_from_fd(gint fd, const gchar *path, gint timeout_ms,
                                                       gint reconnect);

/* Sets how long an asynchronous request may wait for its reply, in milliseconds (<= 0: the
 * client's timeout), and how many asynchronous requests may wait for their callback at a
 * time (0: PTZ_SOCKET_DEFAULT_MAX_OUTSTANDING). Applies to the requests sent afterwards. */
void ptz_socket_client_set_async_limits(PtzSocketClient *client, gint deadline_ms,
                                        guint max_outstanding);

/* Sets the callback for replies to asynchronous sends; user_data is kept for
 * ptz_socket_client_get_callback_data. A reply that arrives while no callback is set is
 * consumed and dropped. */
void ptz_socket_client_register_callback(PtzSocketClient *client, PtzSocketClientReplyFunc callback,
                                         gpointer user_data);
gpointer ptz_socket_client_get_callback_data(PtzSocketClient *client);

/* Sets the callback for asynchronous sends that lost their reply. Every asynchronous send
 * that returned PTZ_SOCKET_OK reaches exactly one of the two callbacks, and before the last
 * g_object_unref returns (unless that unref runs inside a callback). */
void ptz_socket_client_register_failure_callback(PtzSocketClient *client,
                                                 PtzSocketClientFailureFunc callback);

/* Inside the reply callback: TRUE, and *tag is the tag given to the asynchronous send being
 * answered. FALSE anywhere else (*tag untouched). */
gboolean ptz_socket_client_get_reply_tag(PtzSocketClient *client, gpointer *tag);

/* FALSE once the client knows its connection is broken (or it is being released); a send
 * then reconnects, when allowed, or fails with PTZ_SOCKET_ERR_NOT_CONNECTED. */
gboolean ptz_socket_client_is_connected(PtzSocketClient *client);

/* Sends one request and waits for its reply. *reply_length holds the capacity of reply on
 * entry and the reply's byte count on return (0 for a reply that did not fit, which was
 * read and dropped; on failures it is left alone). reply may be NULL when the capacity is 0;
 * bytes may be NULL when length is 0. Returns PTZ_SOCKET_OK or a negative PTZ_SOCKET_ERR_*
 * (PTZ_SOCKET_ERR_INVALID for bad arguments or length > PTZ_SOCKET_MAX_FRAME, nothing sent). */
gint ptz_socket_client_command_sync_send(PtzSocketClient *client, const guint8 *bytes,
                                         guint32 length, guint8 *reply, guint32 *reply_length);

/* Sends one request without waiting; its reply reaches the callback (possibly before this
 * call returns), or its loss the failure callback. tag is opaque: the client only hands it
 * back (ptz_socket_client_get_reply_tag, the failure callback). Never waits for the peer.
 * Returns PTZ_SOCKET_OK when the frame was written or queued whole, otherwise a negative
 * PTZ_SOCKET_ERR_* (then neither callback is called for it). */
gint ptz_socket_client_command_async_send(PtzSocketClient *client, const guint8 *bytes,
                                          guint32 length, gpointer tag);

const gchar *ptz_socket_client_get_path(PtzSocketClient *client);

G_END_DECLS

#endif
