/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-error.h: the error domain of the typed client library. */
#ifndef VELMORA_GLIB_ERROR_H
#define VELMORA_GLIB_ERROR_H

#include <glib.h>

G_BEGIN_DECLS

/**
 * VELMORA_CLIENT_ERROR:
 *
 * The error domain of every failure the typed library reports. Callers switch on the
 * #VelmoraClientError code; the message is for people.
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
 *   (velmora_client_error_get_remote_name() returns that name alone).
 * @VELMORA_CLIENT_ERROR_CONNECTION_LOST: the bus or command socket connection broke.
 * @VELMORA_CLIENT_ERROR_TIMED_OUT: no answer within the timeout.
 * @VELMORA_CLIENT_ERROR_CANCELLED: the #GCancellable was cancelled.
 * @VELMORA_CLIENT_ERROR_NOT_SUPPORTED: the driver's capabilities rule the operation out;
 *   nothing was sent.
 *
 * Codes of #VELMORA_CLIENT_ERROR.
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
 */
gchar *velmora_client_error_get_remote_name(const GError *error);

G_END_DECLS

#endif
