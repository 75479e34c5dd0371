/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The error domain: codes, the Coordinator's D-Bus error name kept beside a refusal, and
 * the mapping of the C library's failures onto the codes. */
#include <string.h>

#include "velmora-private.h"

/* Spelled out rather than with G_DEFINE_QUARK, whose name argument is a token sequence
 * that a formatter would split at every hyphen. */
GQuark velmora_client_error_quark(void) {
  return g_quark_from_static_string("velmora-client-error-quark");
}

/* A refusal's message ends with the Coordinator's D-Bus error name in parentheses, so the
 * name survives g_error_copy() and language bindings, which keep only domain, code and
 * message. */
gchar *velmora_client_error_get_remote_name(const GError *error) {
  if (error == NULL || !g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED))
    return NULL;
  const gchar *end = error->message + strlen(error->message);
  if (end == error->message || end[-1] != ')') return NULL;
  const gchar *open = g_strrstr(error->message, " (");
  if (open == NULL) return NULL;
  g_autofree gchar *name = g_strndup(open + 2, end - 1 - (open + 2));
  /* A D-Bus error name: dotted words, no spaces. */
  if (name[0] == '\0' || strchr(name, '.') == NULL || strpbrk(name, " ()") != NULL) return NULL;
  return g_steal_pointer(&name);
}

void velmora_error_set_refused(GError **error, const gchar *remote_name, const gchar *message) {
  g_set_error(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED,
              "The Coordinator refused: %s (%s)", message, remote_name);
}

/* Names the bus, since a wrong DBUS_SYSTEM_BUS_ADDRESS is a common cause. */
static void set_not_running(GError **error) {
  g_set_error(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_RUNNING,
              "The Coordinator is not running (no owner of the bus name "
              "%s on the system bus at %s); start it, or check DBUS_SYSTEM_BUS_ADDRESS",
              VELMORA_COORDINATOR_BUS_NAME, velmora_client_bus_address());
}

/* The C library's own failures (domain VELMORA_ERROR, code VELMORA_ERROR_CODE) carry fixed
 * messages; docs/protocol.md says for the socket ones whether the command may have run.
 * Each maps to one code. gone_means_not_running: with the Coordinator off the bus (as the
 * library's name watch last saw it) the failure is NOT_RUNNING, its usual cause. */
static const VelmoraAbiFailure abi_failures[] = {
    {"Failed to send command via socket", VELMORA_CLIENT_ERROR_CONNECTION_LOST, TRUE,
     "the command socket connection broke; the command may have run"},
    {"Corrupt response message from socket.", VELMORA_CLIENT_ERROR_FAILED, FALSE,
     "the Coordinator's answer could not be read; the command ran"},
    {"The Velmora library is not initialized (dbus interface)",
     VELMORA_CLIENT_ERROR_NOT_INITIALIZED, FALSE, "the C library is not initialised"},
    {"Failed when creating a new D-Bus proxy", VELMORA_CLIENT_ERROR_FAILED, TRUE,
     "the Coordinator could not be reached on the system bus"},
    {"Failed when creating the user group D-Bus proxy", VELMORA_CLIENT_ERROR_FAILED, TRUE,
     "the Coordinator could not be reached on the system bus"},
    {"Failed to subscribe to dbus", VELMORA_CLIENT_ERROR_FAILED, TRUE,
     "the motion events could not be subscribed to"},
    {"The video channel is out of range", VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL, FALSE,
     "the channel is outside the configured channels"},
    {"The preset number is out of range", VELMORA_CLIENT_ERROR_OUT_OF_RANGE, FALSE,
     "the preset number is outside the configured presets"},
    {"Invalid preset number", VELMORA_CLIENT_ERROR_FAILED, FALSE,
     "the Coordinator gave an invalid preset number"},
    {"The preset list is too long", VELMORA_CLIENT_ERROR_FAILED, FALSE,
     "the Coordinator's preset list is longer than the library takes"},
    {"Invalid user group index", VELMORA_CLIENT_ERROR_FAILED, FALSE,
     "the Coordinator gave an invalid user group index"},
    {"Could not get the PTZ status", VELMORA_CLIENT_ERROR_FAILED, TRUE,
     "the status cache holds no position for the channel"},
    {"Could not get the PTZ limits", VELMORA_CLIENT_ERROR_FAILED, TRUE,
     "the status cache holds no limits for the channel"},
};

const VelmoraAbiFailure *velmora_error_abi_failures(gsize *n) {
  *n = G_N_ELEMENTS(abi_failures);
  return abi_failures;
}

/* D-Bus errors of the bus itself; any other remote error is the Coordinator's refusal. */
static const struct {
  const char *name;
  VelmoraClientError code;
} bus_errors[] = {
    {"org.freedesktop.DBus.Error.ServiceUnknown", VELMORA_CLIENT_ERROR_NOT_RUNNING},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", VELMORA_CLIENT_ERROR_NOT_RUNNING},
    /* The bus says NoReply when the Coordinator left it before answering (a call that runs
     * out of time is G_IO_ERROR_TIMED_OUT). */
    {"org.freedesktop.DBus.Error.NoReply", VELMORA_CLIENT_ERROR_NOT_RUNNING},
    {"org.freedesktop.DBus.Error.Timeout", VELMORA_CLIENT_ERROR_TIMED_OUT},
    {"org.freedesktop.DBus.Error.TimedOut", VELMORA_CLIENT_ERROR_TIMED_OUT},
    {"org.freedesktop.DBus.Error.Disconnected", VELMORA_CLIENT_ERROR_CONNECTION_LOST},
};

static void set_abi_failure(GError **error, const gchar *message, const gchar *what) {
  for (gsize i = 0; i < G_N_ELEMENTS(abi_failures); i++) {
    const VelmoraAbiFailure *f = &abi_failures[i];
    if (g_strcmp0(message, f->message) != 0) continue;
    if (f->gone_means_not_running && !velmora_client_coordinator_running_now(NULL)) {
      set_not_running(error);
      return;
    }
    g_set_error(error, VELMORA_CLIENT_ERROR, f->code, "%s: %s (%s)", what, f->meaning, message);
    return;
  }
  /* A message this table does not know: a newer C library. */
  if (!velmora_client_coordinator_running_now(NULL)) {
    set_not_running(error);
    return;
  }
  g_set_error(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_FAILED, "%s: %s", what, message);
}

void velmora_error_from_abi(GError **error, GError *abi_error, const gchar *what) {
  g_autoptr(GError) in = abi_error;
  if (error == NULL) return;
  if (in == NULL) {
    /* The socket layer fails without a reason when it cannot reach the Coordinator: no
     * "GetSocket" answer, or nobody at the socket's path. Nothing was sent. */
    if (!velmora_client_coordinator_running_now(NULL))
      set_not_running(error);
    else
      g_set_error(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CONNECTION_LOST,
                  "%s failed: the command socket connection to the Coordinator could not be "
                  "made; nothing was sent, try again",
                  what);
    return;
  }
  if (g_dbus_error_is_remote_error(in)) {
    g_autofree gchar *name = g_dbus_error_get_remote_error(in);
    g_dbus_error_strip_remote_error(in);
    for (gsize i = 0; i < G_N_ELEMENTS(bus_errors); i++) {
      if (g_strcmp0(name, bus_errors[i].name) != 0) continue;
      if (bus_errors[i].code == VELMORA_CLIENT_ERROR_NOT_RUNNING)
        set_not_running(error);
      else
        g_set_error(error, VELMORA_CLIENT_ERROR, bus_errors[i].code, "%s: %s", what, in->message);
      return;
    }
    velmora_error_set_refused(error, name, in->message);
    return;
  }
  if (in->domain == VELMORA_ERROR && in->code == VELMORA_ERROR_CODE) {
    set_abi_failure(error, in->message, what);
    return;
  }
  if (in->domain == G_IO_ERROR) {
    switch (in->code) {
      /* No system bus at all: nothing can reach the Coordinator. */
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_INVALID_ARGUMENT:
        if (!velmora_client_coordinator_running_now(NULL)) {
          set_not_running(error);
          return;
        }
        break;
      case G_IO_ERROR_CANCELLED:
        g_set_error_literal(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED,
                            "Cancelled");
        return;
      case G_IO_ERROR_TIMED_OUT:
        g_set_error(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_TIMED_OUT, "%s: %s", what,
                    in->message);
        return;
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_NOT_CONNECTED:
        g_set_error(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CONNECTION_LOST, "%s: %s",
                    what, in->message);
        return;
      default:
        break;
    }
  }
  g_set_error(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_FAILED, "%s: %s", what,
              in->message);
}

/* The Coordinator's own error payload: its domain is a quark value of the Coordinator's
 * process and names nothing here; its code and text are kept in the message, where
 * velmora_client_error_get_remote_code() and _get_remote_message() find them. */
static GError *coordinator_refusal(gint code, const gchar *text) {
  return g_error_new(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED,
                     "The Coordinator refused the command: %s (error %d)",
                     text != NULL ? text : "no message", code);
}

GError *velmora_error_from_socket_payload(guint32 domain, gint32 code, const gchar *text) {
  /* The C library's own payload (its quark, code 127): no usable answer came. */
  if (domain == (guint32)VELMORA_ERROR && code == VELMORA_ERROR_CODE) {
    GError *error = NULL;
    set_abi_failure(&error, text, "The socket command");
    return error;
  }
  return coordinator_refusal(code, text);
}

void velmora_error_from_abi_socket(GError **error, GError *abi_error, const gchar *what) {
  if (abi_error != NULL && abi_error->domain != VELMORA_ERROR &&
      !g_dbus_error_is_remote_error(abi_error) && abi_error->domain != G_IO_ERROR) {
    /* The synchronous path hands the Coordinator's error payload over as a GError. */
    g_autoptr(GError) in = abi_error;
    g_propagate_error(error, coordinator_refusal(in->code, in->message));
    return;
  }
  velmora_error_from_abi(error, abi_error, what);
}

void velmora_error_normalise(GError **error) {
  if (error == NULL || *error == NULL) return;
  if (g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_clear_error(error);
    g_set_error_literal(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED, "Cancelled");
  }
}

/* The " (error N)" at the end of a socket refusal's message; NULL when there is none. */
static const gchar *remote_code_suffix(const GError *error, gint *code) {
  if (error == NULL || !g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED))
    return NULL;
  const gchar *open = g_strrstr(error->message, " (error ");
  if (open == NULL) return NULL;
  gchar *end = NULL;
  gint64 value = g_ascii_strtoll(open + 8, &end, 10);
  if (end == open + 8 || g_strcmp0(end, ")") != 0 || value < G_MININT32 || value > G_MAXINT32)
    return NULL;
  if (code != NULL) *code = (gint)value;
  return open;
}

gboolean velmora_client_error_get_remote_code(const GError *error, gint *code) {
  return remote_code_suffix(error, code) != NULL;
}

gchar *velmora_client_error_get_remote_message(const GError *error) {
  const gchar *end = remote_code_suffix(error, NULL);
  static const gchar prefix[] = "The Coordinator refused the command: ";
  if (end == NULL || !g_str_has_prefix(error->message, prefix)) return NULL;
  const gchar *start = error->message + strlen(prefix);
  return end >= start ? g_strndup(start, end - start) : NULL;
}
