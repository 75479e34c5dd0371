/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The typed library's table of the C library's failures: every fixed message the C library
 * sends maps to its code, a missing Coordinator (as the name watch saw it) turns the ones it
 * causes into NOT_RUNNING, and every message of the table is one the C library's sources
 * really contain. Built with velmora-error.c itself; the name watch's state is this file's. */
#include <string.h>

#include "velmora-private.h"

static gboolean coordinator_running = TRUE;

gboolean velmora_client_coordinator_running_now(VelmoraClient *client) {
  (void)client;
  return coordinator_running;
}

const gchar *velmora_client_bus_address(void) { return "unix:path=/test"; }

static GError *abi(const gchar *message) {
  return g_error_new_literal(VELMORA_ERROR, VELMORA_ERROR_CODE, message);
}

static gint mapped(GError *abi_error) {
  g_autoptr(GError) error = NULL;
  velmora_error_from_abi(&error, abi_error, "The call");
  g_assert_nonnull(error);
  g_assert_true(error->domain == VELMORA_CLIENT_ERROR);
  return error->code;
}

static void test_documented_messages(void) {
  static const struct {
    const gchar *message;
    VelmoraClientError running, gone;
  } cases[] = {
      {"Failed to send command via socket", VELMORA_CLIENT_ERROR_CONNECTION_LOST,
       VELMORA_CLIENT_ERROR_NOT_RUNNING},
      {"Corrupt response message from socket.", VELMORA_CLIENT_ERROR_FAILED,
       VELMORA_CLIENT_ERROR_FAILED},
      {"The video channel is out of range", VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL,
       VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL},
      {"The preset number is out of range", VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
       VELMORA_CLIENT_ERROR_OUT_OF_RANGE},
      {"The Velmora library is not initialized (dbus interface)",
       VELMORA_CLIENT_ERROR_NOT_INITIALIZED, VELMORA_CLIENT_ERROR_NOT_INITIALIZED},
      {"Failed when creating a new D-Bus proxy", VELMORA_CLIENT_ERROR_FAILED,
       VELMORA_CLIENT_ERROR_NOT_RUNNING},
      {"Could not get the PTZ status", VELMORA_CLIENT_ERROR_FAILED,
       VELMORA_CLIENT_ERROR_NOT_RUNNING},
      /* A text the table does not know (a newer C library): FAILED, or the usual cause. */
      {"Something new", VELMORA_CLIENT_ERROR_FAILED, VELMORA_CLIENT_ERROR_NOT_RUNNING},
  };
  for (gsize i = 0; i < G_N_ELEMENTS(cases); i++) {
    g_test_message("%s", cases[i].message);
    coordinator_running = TRUE;
    g_assert_cmpint(mapped(abi(cases[i].message)), ==, cases[i].running);
    coordinator_running = FALSE;
    g_assert_cmpint(mapped(abi(cases[i].message)), ==, cases[i].gone);
  }
  coordinator_running = TRUE;
  /* No error at all: the socket layer could not connect; nothing was sent. */
  g_assert_cmpint(mapped(NULL), ==, VELMORA_CLIENT_ERROR_CONNECTION_LOST);
  coordinator_running = FALSE;
  g_assert_cmpint(mapped(NULL), ==, VELMORA_CLIENT_ERROR_NOT_RUNNING);
  coordinator_running = TRUE;
  /* A substring is no match: classification is by the whole text. */
  g_assert_cmpint(mapped(abi("Failed to send command via socket, maybe")), ==,
                  VELMORA_CLIENT_ERROR_FAILED);
}

static void test_socket_payloads_and_remote_codes(void) {
  /* The C library's own payload goes through the same table. */
  g_autoptr(GError) lost = velmora_error_from_socket_payload(
      (guint32)VELMORA_ERROR, VELMORA_ERROR_CODE, "Failed to send command via socket");
  g_assert_error(lost, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CONNECTION_LOST);
  /* A Coordinator's payload: REFUSED, its code and text kept, also through a copy. */
  g_autoptr(GError) refused = velmora_error_from_socket_payload(0x1234, 42, "lens (cap) on");
  g_assert_error(refused, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED);
  g_autoptr(GError) copy = g_error_copy(refused);
  gint code = 0;
  g_assert_true(velmora_client_error_get_remote_code(copy, &code));
  g_assert_cmpint(code, ==, 42);
  g_autofree gchar *text = velmora_client_error_get_remote_message(copy);
  g_assert_cmpstr(text, ==, "lens (cap) on");
  g_assert_false(velmora_client_error_get_remote_code(lost, &code));
  g_assert_null(velmora_client_error_get_remote_message(lost));
  /* On the synchronous path the payload arrives as a GError of the Coordinator's domain. */
  g_autoptr(GError) sync = NULL;
  velmora_error_from_abi_socket(&sync, g_error_new_literal(0x4321, -7, "busy"), "The command");
  g_assert_error(sync, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED);
  g_assert_true(velmora_client_error_get_remote_code(sync, &code));
  g_assert_cmpint(code, ==, -7);
}

/* Every message of the table is a literal of the C library's sources (argv[1]: src/). */
static const gchar *source_dir;

static void collect(const gchar *dir, GString *all) {
  g_autoptr(GDir) d = g_dir_open(dir, 0, NULL);
  g_assert_nonnull(d);
  const gchar *name;
  while ((name = g_dir_read_name(d)) != NULL) {
    g_autofree gchar *path = g_build_filename(dir, name, NULL);
    if (g_file_test(path, G_FILE_TEST_IS_DIR)) {
      collect(path, all);
      continue;
    }
    g_autofree gchar *text = NULL;
    if (g_file_get_contents(path, &text, NULL, NULL)) g_string_append(all, text);
  }
}

static void test_messages_are_the_c_librarys(void) {
  g_autoptr(GString) all = g_string_new(NULL);
  collect(source_dir, all);
  gsize n = 0;
  const VelmoraAbiFailure *table = velmora_error_abi_failures(&n);
  g_assert_cmpuint(n, >, 0);
  for (gsize i = 0; i < n; i++) {
    g_autofree gchar *quoted = g_strdup_printf("\"%s\"", table[i].message);
    if (strstr(all->str, quoted) == NULL) g_error("not in the C library: %s", quoted);
  }
}

int main(int argc, char **argv) {
  g_test_init(&argc, &argv, NULL);
  g_assert_cmpint(argc, ==, 2);
  source_dir = argv[1];
  g_test_add_func("/error-table/documented-messages", test_documented_messages);
  g_test_add_func("/error-table/socket-payloads", test_socket_payloads_and_remote_codes);
  g_test_add_func("/error-table/messages-are-the-c-librarys", test_messages_are_the_c_librarys);
  return g_test_run();
}
