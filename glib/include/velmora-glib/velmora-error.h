/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-error.h: the error domain of the typed client library. */
#ifndef VELMORA_GLIB_ERROR_H
#define VELMORA_GLIB_ERROR_H

#if !defined(VELMORA_GLIB_INSIDE) && !defined(VELMORA_GLIB_COMPILATION)
#error "Only <velmora-glib.h> can be included directly."
#endif

#include <glib.h>

#include "velmora-glib-version.h"

G_BEGIN_DECLS

/**
 * VELMORA_CLIENT_ERROR:
 *
 * The error domain of every failure the typed library reports. Callers switch on the
 * [error@Velmora.ClientError] code; the message is for people.
 *
 * Since: 1.0
 */
#define VELMORA_CLIENT_ERROR (velmora_client_error_quark())

/**
 * VelmoraClientError:
 * @VELMORA_CLIENT_ERROR_FAILED: a failure that fits no other code (the message says which).
 * @VELMORA_CLIENT_ERROR_NOT_INITIALIZED: the client is gone or was never made.
 * @VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL: the video channel is outside 1..channels.
 * @VELMORA_CLIENT_ERROR_OUT_OF_RANGE: an argument is outside its range (speed, velocity,
 *   preset number, a value that is not a finite number); nothing was sent.
 * @VELMORA_CLIENT_ERROR_NOT_RUNNING: the Coordinator is not on the system bus.
 * @VELMORA_CLIENT_ERROR_REFUSED: the Coordinator answered with an error; the message holds
 *   its text and, in parentheses at the end, its D-Bus error name
 *   ([func@Velmora.ClientError.get_remote_name] returns that name alone).
 * @VELMORA_CLIENT_ERROR_CONNECTION_LOST: the bus or command socket connection broke.
 * @VELMORA_CLIENT_ERROR_TIMED_OUT: no answer within the timeout.
 * @VELMORA_CLIENT_ERROR_CANCELLED: the [class@Gio.Cancellable] was cancelled.
 * @VELMORA_CLIENT_ERROR_NOT_SUPPORTED: the driver's capabilities rule the operation out;
 *   nothing was sent.
 *
 * Codes of #VELMORA_CLIENT_ERROR.
 *
 * Since: 1.0
 */
typedef enum {
  VELMORA_CLIENT_ERROR_FAILED,
  VELMORA_CLIENT_ERROR_NOT_INITIALIZED,
  VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL,
  VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
  VELMORA_CLIENT_ERROR_NOT_RUNNING,
  VELMORA_CLIENT_ERROR_REFUSED,
  VELMORA_CLIENT_ERROR_CONNECTION_LOST,
  VELMORA_CLIENT_ERROR_TIMED_OUT,
  VELMORA_CLIENT_ERROR_CANCELLED,
  VELMORA_CLIENT_ERROR_NOT_SUPPORTED,
} VelmoraClientError;

/**
 * velmora_client_error_quark:
 *
 * The quark of %VELMORA_CLIENT_ERROR.
 *
 * Returns: the error domain
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
GQuark velmora_client_error_quark(void);

/**
 * velmora_client_error_get_remote_name:
 * @error: a #GError
 *
 * The Coordinator's D-Bus error name of a %VELMORA_CLIENT_ERROR_REFUSED error, for example
 * "org.velmora.Simulator.Error.UnknownPreset", taken from the end of its message (so it
 * survives g_error_copy() and language bindings).
 *
 * Returns: (nullable) (transfer full): the name, or %NULL when @error is not a refusal that
 *   carries one.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gchar *velmora_client_error_get_remote_name(const GError *error);

/**
 * velmora_client_error_get_remote_code:
 * @error: a #GError
 * @code: (out) (optional): the Coordinator's error code
 *
 * The Coordinator's own error code of a %VELMORA_CLIENT_ERROR_REFUSED error that answered a
 * socket command (its error payload carries a code, kept at the end of the message as
 * "(error N)", so it survives g_error_copy() and language bindings).
 *
 * Returns: %TRUE when @error carries such a code.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_client_error_get_remote_code(const GError *error, gint *code);

/**
 * velmora_client_error_get_remote_message:
 * @error: a #GError
 *
 * The Coordinator's own text of a %VELMORA_CLIENT_ERROR_REFUSED error that answered a socket
 * command, without the library's words around it.
 *
 * Returns: (nullable) (transfer full): the text, or %NULL when @error is no such refusal.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gchar *velmora_client_error_get_remote_message(const GError *error);

G_END_DECLS

#endif
