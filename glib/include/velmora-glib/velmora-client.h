/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-client.h: the library frame: configuration, channels, user groups.
 *
 * Thread rules
 * - A #VelmoraClient belongs to the thread that made it and to that thread's thread-default
 *   main context (the "client context"). Signals and property notifications of the client
 *   and of its cameras are emitted only there; motion events that the C library delivers,
 *   and socket replies that it delivers in its own reader threads, are handed over to the
 *   client context first.
 * - Each `_async` function completes in the thread-default main context of the thread that
 *   called it, as everywhere in GIO. Call them from the client's thread, where that is the
 *   client context.
 * - Each `_sync` function may be called from any thread. It runs its `_async` counterpart on
 *   a private #GMainContext of its own, bounded by its timeout, and never iterates a context
 *   it does not own (so it never runs the caller's sources behind its back).
 * - Each camera keeps the order of its own calls, in a lane run by a thread of a shared pool;
 *   no camera waits for another, and a stop is sent at once on a path of its own, whatever
 *   is in flight (it supersedes the camera's motion calls still waiting). A motion call
 *   reports %VELMORA_CLIENT_ERROR_CANCELLED only when nothing was sent, or when the library
 *   followed it with a stop of that camera. Objects are released in the client's thread
 *   only.
 */
#ifndef VELMORA_GLIB_CLIENT_H
#define VELMORA_GLIB_CLIENT_H

#if !defined(VELMORA_GLIB_INSIDE) && !defined(VELMORA_GLIB_COMPILATION)
#error "Only <velmora-glib.h> can be included directly."
#endif

#include <gio/gio.h>

#include "velmora-glib-version.h"

G_BEGIN_DECLS

typedef struct _VelmoraCamera VelmoraCamera;

#define VELMORA_TYPE_CLIENT (velmora_client_get_type())
/**
 * VelmoraClient:
 *
 * The connection to the PTZ framework: it initialises the C library, follows the Coordinator on the
 * bus, holds the configuration, the caller tag and number, and hands out one [class@Velmora.Camera]
 * per channel. It implements [iface@Gio.Initable] and [iface@Gio.AsyncInitable].
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
G_DECLARE_FINAL_TYPE(VelmoraClient, velmora_client, VELMORA, CLIENT, GObject)

/**
 * VELMORA_DEFAULT_TIMEOUT_MS:
 *
 * The timeout of the `_sync` calls when they are given a timeout of 0, and how long an
 * asynchronous socket command waits for its reply.
 *
 * Since: 1.0
 */
#define VELMORA_DEFAULT_TIMEOUT_MS 25000

/**
 * velmora_client_new:
 * @error: return location for a #GError
 *
 * Initialises the C library (it reads the framework configuration) and makes a client.
 * Clients may coexist; the C library is cleaned up when the last one is finalised. The
 * Coordinator need not be running: [property@Velmora.Client:coordinator-running] follows it.
 *
 * Returns: (transfer full): a new client, or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraClient *velmora_client_new(GError **error);

/**
 * velmora_client_new_async:
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when the client is ready
 * @user_data: (closure): data for @callback
 *
 * Makes a client as [ctor@Velmora.Client.new] does, without blocking: the bus is asked
 * asynchronously whether the Coordinator is there. @callback runs in the thread-default main
 * context of the caller, which becomes the client context.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_client_new_async(GCancellable *cancellable, GAsyncReadyCallback callback,
                              gpointer user_data);

/**
 * velmora_client_new_finish:
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [func@Velmora.Client.new_async].
 *
 * Returns: (transfer full): the client, or %NULL with @error set (only
 *   %VELMORA_CLIENT_ERROR_CANCELLED: a missing bus or Coordinator is no failure).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraClient *velmora_client_new_finish(GAsyncResult *result, GError **error);

/**
 * velmora_client_get_caller_number:
 * @client: a [class@Velmora.Client]
 *
 * The caller number sent with every command ([property@Velmora.Client:caller-number]). Thread-safe.
 *
 * Returns: the caller number
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gint velmora_client_get_caller_number(VelmoraClient *client);

/**
 * velmora_client_set_caller_number:
 * @client: a [class@Velmora.Client]
 * @caller_number: the number sent with every command from now on
 *
 * Sets [property@Velmora.Client:caller-number]. Thread-bound: call it in the client's thread.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_client_set_caller_number(VelmoraClient *client, gint caller_number);

/**
 * velmora_client_get_n_channels:
 * @client: a [class@Velmora.Client]
 *
 * Gets the configured number of video channels.
 *
 * Returns: the configured number of video channels (1..65535).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gint velmora_client_get_n_channels(VelmoraClient *client);

/**
 * velmora_client_get_max_presets:
 * @client: a [class@Velmora.Client]
 *
 * Gets the configured number of presets per channel.
 *
 * Returns: the configured number of presets per channel.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gint velmora_client_get_max_presets(VelmoraClient *client);

/**
 * velmora_client_get_config_path:
 * @client: a [class@Velmora.Client]
 *
 * Gets the path of the framework configuration file.
 *
 * Returns: (transfer none): the framework configuration file the C library reads.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
const gchar *velmora_client_get_config_path(VelmoraClient *client);

/**
 * velmora_client_get_config_missing:
 * @client: a [class@Velmora.Client]
 *
 * Gets whether the configuration file could not be read.
 *
 * Returns: %TRUE when the configuration file could not be read, so that the counts are the
 *   C library's defaults (1 channel, 0 presets).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_client_get_config_missing(VelmoraClient *client);

/**
 * velmora_client_get_coordinator_running:
 * @client: a [class@Velmora.Client]
 *
 * Whether the Coordinator owns its bus name now; notified when it comes and goes (a
 * restart shows as %FALSE then %TRUE).
 *
 * Returns: %TRUE when the Coordinator is on the bus.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_client_get_coordinator_running(VelmoraClient *client);

/**
 * velmora_client_get_caller_tag:
 * @client: a [class@Velmora.Client]
 *
 * Gets the caller tag. Thread-bound: the string is the client's, and only the client's thread may
 * read it.
 *
 * Returns: (transfer none): the caller tag sent with every command (default: the program
 *   name).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
const gchar *velmora_client_get_caller_tag(VelmoraClient *client);

/**
 * velmora_client_set_caller_tag:
 * @client: a [class@Velmora.Client]
 * @caller_tag: the tag sent with every command from now on
 *
 * Sets the caller tag sent with every command from now on. Thread-bound: call it in the client's
 * thread.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_client_set_caller_tag(VelmoraClient *client, const gchar *caller_tag);

/**
 * velmora_client_get_camera:
 * @client: a [class@Velmora.Client]
 * @channel: the video channel, 1..n-channels
 * @error: return location for a #GError
 *
 * The camera object of a channel: the same object for the same channel while anyone holds
 * it. Call it in the client's thread (the camera subscribes to the channel's motion events
 * there).
 *
 * Returns: (transfer full): the camera, or %NULL with %VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraCamera *velmora_client_get_camera(VelmoraClient *client, gint channel, GError **error);

/**
 * velmora_client_add_user_group_async:
 * @client: a [class@Velmora.Client]
 * @name: the group's name (at most 256 bytes)
 * @flag: kept by the Coordinator
 * @value1: kept by the Coordinator
 * @value2: kept by the Coordinator
 * @value3: kept by the Coordinator
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Adds a user group.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_client_add_user_group_async(VelmoraClient *client, const gchar *name, gboolean flag,
                                         gint value1, gint value2, gint value3,
                                         GCancellable *cancellable, GAsyncReadyCallback callback,
                                         gpointer user_data);
/**
 * velmora_client_add_user_group_finish:
 * @client: a [class@Velmora.Client]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Client.add_user_group_async].
 *
 * Returns: the new group's index (>= 0), or -1 with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gint velmora_client_add_user_group_finish(VelmoraClient *client, GAsyncResult *result,
                                          GError **error);
/**
 * velmora_client_add_user_group_sync:
 * @client: a [class@Velmora.Client]
 * @name: the group's name
 * @flag: kept by the Coordinator
 * @value1: kept by the Coordinator
 * @value2: kept by the Coordinator
 * @value3: kept by the Coordinator
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * Adds a user group and waits for the answer, bounded by @timeout_ms.
 *
 * Returns: the new group's index (>= 0), or -1 with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gint velmora_client_add_user_group_sync(VelmoraClient *client, const gchar *name, gboolean flag,
                                        gint value1, gint value2, gint value3, guint timeout_ms,
                                        GCancellable *cancellable, GError **error);

/**
 * velmora_client_remove_user_group_async:
 * @client: a [class@Velmora.Client]
 * @index: the group's index
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Removes a user group.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_client_remove_user_group_async(VelmoraClient *client, gint index,
                                            GCancellable *cancellable, GAsyncReadyCallback callback,
                                            gpointer user_data);
/**
 * velmora_client_remove_user_group_finish:
 * @client: a [class@Velmora.Client]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Client.remove_user_group_async].
 *
 * Returns: %TRUE on success.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_client_remove_user_group_finish(VelmoraClient *client, GAsyncResult *result,
                                                 GError **error);
/**
 * velmora_client_remove_user_group_sync:
 * @client: a [class@Velmora.Client]
 * @index: the group's index
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * Removes a user group and waits for the answer, bounded by @timeout_ms.
 *
 * Returns: %TRUE on success.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_client_remove_user_group_sync(VelmoraClient *client, gint index, guint timeout_ms,
                                               GCancellable *cancellable, GError **error);

G_END_DECLS

#endif
