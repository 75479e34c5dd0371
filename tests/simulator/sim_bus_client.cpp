// SPDX-License-Identifier: LGPL-2.1-or-later
// A bus client of its own process for the simulator's tests: one that leaves the bus (exits or
// is killed) while its motion runs, or one that calls as another user.
//   sim_bus_client move CHANNEL PAN PAN_MODE VALUE7 exit|hang|forget
//     "MovePTZ" on CHANNEL moving pan only (tilt and zoom keep). exit: prints "sent" after the
//     reply and exits; hang: prints "sent" after the reply and waits to be killed; forget:
//     sends the call without waiting for a reply, prints "sent" and exits.
//   sim_bus_client call DESTINATION PATH INTERFACE METHOD
//     a call without arguments; prints "ok" or the error's name.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velmora_common/wire.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: sim_bus_client move CHANNEL PAN PAN_MODE VALUE7 exit|hang|forget\n"
          "       sim_bus_client call DESTINATION PATH INTERFACE METHOD\n");
  return 2;
}

void PrintResult(GVariant *reply, GError *error) {
  if (reply != nullptr) {
    printf("ok\n");
    return;
  }
  g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
  printf("%s\n", remote != nullptr ? remote : error->message);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    fprintf(stderr, "sim_bus_client: no system bus: %s\n", error->message);
    return 1;
  }
  if (strcmp(argv[1], "move") == 0 && argc == 7) {
    g_autofree gchar *path =
        g_strdup_printf(VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT, atoi(argv[2]));
    GVariant *args =
        g_variant_new("(sididiiii)", "client", 1, g_ascii_strtod(argv[3], nullptr), atoi(argv[4]),
                      0.0, VELMORA_MOVE_MODE_KEEP, 0, VELMORA_MOVE_MODE_KEEP, atoi(argv[5]));
    if (strcmp(argv[6], "forget") == 0) {
      g_autoptr(GDBusMessage) call = g_dbus_message_new_method_call(
          VELMORA_BUS_COORDINATOR_NAME, path, VELMORA_BUS_COORDINATOR_INTERFACE,
          VELMORA_METHOD_MOVE_PTZ);
      g_dbus_message_set_body(call, args);
      g_dbus_message_set_flags(call, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
      if (!g_dbus_connection_send_message(bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                          &error) ||
          !g_dbus_connection_flush_sync(bus, nullptr, &error)) {
        fprintf(stderr, "sim_bus_client: cannot send MovePTZ: %s\n", error->message);
        return 1;
      }
      printf("sent\n");
      return 0;
    }
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, VELMORA_BUS_COORDINATOR_NAME, path, VELMORA_BUS_COORDINATOR_INTERFACE,
        VELMORA_METHOD_MOVE_PTZ, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      fprintf(stderr, "sim_bus_client: MovePTZ failed: %s\n", error->message);
      return 1;
    }
    printf("sent\n");
    fflush(stdout);
    if (strcmp(argv[6], "hang") == 0)
      for (;;) pause();
    return 0;
  }
  if (strcmp(argv[1], "call") == 0 && argc == 6) {
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus, argv[2], argv[3], argv[4], argv[5], nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    PrintResult(reply, error);
    return 0;
  }
  return Usage();
}
