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
              "com.tavoro.PTZ.Coordinator on the system bus at %s); start it, or check "
              "DBUS_SYSTEM_BUS_ADDRESS",
              velmora_client_bus_address());
}

void velmora_error_from_abi(GError **error, GError *abi_error, const gchar *what) {
  g_autoptr(GError) in = abi_error;
  if (error == NULL) return;
  if (in == NULL) {
    /* The socket layer fails without a reason when it cannot reach the Coordinator. */
    if (!velmora_client_coordinator_running_now(NULL))
      set_not_running(error);
    else
      g_set_error(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CONNECTION_LOST,
                  "%s failed: the command socket connection to the Coordinator broke or "
                  "could not be made; try again",
                  what);
    return;
  }
  if (g_dbus_error_is_remote_error(in)) {
    g_autofree gchar *name = g_dbus_error_get_remote_error(in);
    g_dbus_error_strip_remote_error(in);
    static const struct {
      const char *name;
      VelmoraClientError code;
    } known[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", VELMORA_CLIENT_ERROR_NOT_RUNNING},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", VELMORA_CLIENT_ERROR_NOT_RUNNING},
        /* The bus says NoReply when the Coordinator left it before answering (a call that
         * runs out of time is G_IO_ERROR_TIMED_OUT). */
        {"org.freedesktop.DBus.Error.NoReply", VELMORA_CLIENT_ERROR_NOT_RUNNING},
        {"org.freedesktop.DBus.Error.Timeout", VELMORA_CLIENT_ERROR_TIMED_OUT},
        {"org.freedesktop.DBus.Error.TimedOut", VELMORA_CLIENT_ERROR_TIMED_OUT},
        {"org.freedesktop.DBus.Error.Disconnected", VELMORA_CLIENT_ERROR_CONNECTION_LOST},
    };
    for (gsize i = 0; i < G_N_ELEMENTS(known); i++) {
      if (g_strcmp0(name, known[i].name) != 0) continue;
      if (known[i].code == VELMORA_CLIENT_ERROR_NOT_RUNNING)
        set_not_running(error);
      else
        g_set_error(error, VELMORA_CLIENT_ERROR, known[i].code, "%s: %s", what, in->message);
      return;
    }
    velmora_error_set_refused(error, name, in->message);
    return;
  }
  /* The C library's own failures say little; a missing Coordinator is the usual cause. */
  if (in->domain == VELMORA_ERROR && !velmora_client_coordinator_running_now(NULL)) {
    set_not_running(error);
    return;
  }
  /* No system bus at all: nothing can reach the Coordinator. */
  if (in->domain == G_IO_ERROR && !velmora_client_coordinator_running_now(NULL) &&
      (in->code == G_IO_ERROR_NOT_FOUND || in->code == G_IO_ERROR_CONNECTION_REFUSED ||
       in->code == G_IO_ERROR_INVALID_ARGUMENT)) {
    set_not_running(error);
    return;
  }
  if (in->domain == G_IO_ERROR) {
    switch (in->code) {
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

void velmora_error_normalise(GError **error) {
  if (error == NULL || *error == NULL) return;
  if (g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_clear_error(error);
    g_set_error_literal(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED, "Cancelled");
  }
}
