/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* raw-abi.c: the C ABI of libvelmora.so.1 alone: move the head of channel 1, wait for it to
 * stop by polling the status cache, store a preset, go home and back to the preset.
 *
 *   cc raw-abi.c $(pkg-config --cflags --libs velmora) -o raw-abi
 */
#include <stdio.h>
#include <velmora.h>

/* Polls the status cache until the head stands still (the raw ABI has no wait). */
static gboolean wait_still(gint channel) {
  for (int i = 0; i < 1000; i++) {
    gboolean moving = TRUE;
    GError *error = NULL;
    if (!velmora_is_ptz_moving(channel, &moving, &error)) {
      fprintf(stderr, "status: %s\n", error->message);
      g_error_free(error);
      return FALSE;
    }
    if (!moving) return TRUE;
    g_usleep(20 * 1000);
  }
  return FALSE;
}

static void print_position(gint channel) {
  PTZStatus *status = NULL;
  if (velmora_get_ptz_status(channel, &status, NULL)) {
    printf("pan %.1f tilt %.1f zoom %.2f\n", status->pan_deg, status->tilt_deg, status->zoom_mag);
    g_free(status);
  }
}

int main(void) {
  GError *error = NULL;
  velmora_init();
  /* The seven move values: pan 30 absolute, tilt -5 absolute, zoom 2.5x (hundredths)
   * absolute, full speed (docs/protocol.md, "The motion convention"). */
  if (!velmora_move_ptz_orvex(TRUE, 1, "raw-abi", 1, 30.0, 0, -5.0, 0, 250, 0, 0, NULL, NULL,
                              &error)) {
    fprintf(stderr, "move: %s\n", error->message);
    g_error_free(error);
    velmora_cleanup();
    return 1;
  }
  if (!wait_still(1)) return 1;
  printf("stopped at ");
  print_position(1);

  gint number = -1;
  if (!velmora_create_preset_name(1, "raw-abi", 1, "raw-example", &number, &error)) {
    fprintf(stderr, "preset: %s\n", error->message);
    g_error_free(error);
    velmora_cleanup();
    return 1;
  }
  velmora_goto_home(TRUE, 1, "raw-abi", 1, 0, NULL, NULL, NULL);
  wait_still(1);
  velmora_goto_preset_number(TRUE, 1, "raw-abi", 1, number, 50, NULL, NULL, NULL);
  wait_still(1);
  printf("back at preset %d: ", number);
  print_position(1);
  velmora_remove_preset_number(1, "raw-abi", 1, number, NULL);
  velmora_cleanup();
  return 0;
}
