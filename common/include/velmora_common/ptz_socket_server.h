/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Command socket server: the peer side of PtzSocketClient, used by the Coordinator
 * simulator. It listens on a Unix socket path and serves each connection in a thread of its
 * own: every request body is handed to the handler, whose reply goes back with the request's
 * tag. */
#ifndef VELMORA_COMMON_PTZ_SOCKET_SERVER_H
#define VELMORA_COMMON_PTZ_SOCKET_SERVER_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct _PtzSocketServer PtzSocketServer;

/* Called in the connection's thread with one request body (valid during the call only).
 * Connections are served concurrently, so the handler must be thread-safe. Returns the reply
 * body (taken over by the server; at most PTZ_SOCKET_MAX_FRAME bytes, a longer one is dropped
 * with a warning), or NULL to send no reply. May block (to simulate a slow peer); the
 * connection's later requests wait for it, and so does ptz_socket_server_free. */
typedef GBytes *(*PtzSocketServerHandler)(const guint8 *request, gsize length, gpointer user_data);

/* Binds and listens at path (an existing socket file there is replaced; any other file makes
 * it fail). A request frame declaring more than PTZ_SOCKET_MAX_FRAME bytes closes its
 * connection. Returns NULL with error set on failure. */
PtzSocketServer *ptz_socket_server_new(const gchar *path, PtzSocketServerHandler handler,
                                       gpointer user_data, GError **error);
/* Stops accepting, closes every connection, joins the threads and unlinks the path (unless
 * another socket has been bound there since). NULL is ignored. */
void ptz_socket_server_free(PtzSocketServer *server);
const gchar *ptz_socket_server_get_path(PtzSocketServer *server);
/* A new descriptor connected to the server (for handing out over D-Bus), or -1. Blocking,
 * close-on-exec; the caller owns it. */
gint ptz_socket_server_connect_fd(PtzSocketServer *server);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PtzSocketServer, ptz_socket_server_free)

G_END_DECLS

#endif
