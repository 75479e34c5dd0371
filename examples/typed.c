/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* typed.c: the typed library: move, wait, a preset tour, a continuous move that the
 * library stops itself, and errors by code.
 *
 *   cc typed.c $(pkg-config --cflags --libs velmora-glib) -o typed
 */
#include <stdio.h>
#include <velmora-glib.h>

static int fail(const char *what, GError *error) {
  fprintf(stderr, "%s: %s\n", what, error->message);
  if (g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_RUNNING))
    fprintf(stderr, "(start velmora-coordinator-sim first)\n");
  g_error_free(error);
  return 1;
}

int main(void) {
  GError *error = NULL;
  g_autoptr(VelmoraClient) client = velmora_client_new(&error);
  if (client == NULL) return fail("client", error);
  g_autoptr(VelmoraCamera) camera = velmora_client_get_camera(client, 1, &error);
  if (camera == NULL) return fail("camera", error);

  if (!velmora_camera_move_to_sync(camera, VELMORA_AXES_ALL, 30.0, -5.0, 2.5, 0, 5000, NULL,
                                   &error) ||
      !velmora_camera_wait_stopped_sync(camera, 10000, NULL, &error))
    return fail("move", error);
  printf("stopped at pan %.1f tilt %.1f zoom %.2f\n", velmora_camera_get_pan(camera),
         velmora_camera_get_tilt(camera), velmora_camera_get_zoom(camera));

  /* Two presets, then a tour of them at half speed. */
  g_autoptr(VelmoraPreset) first =
      velmora_camera_create_preset_sync(camera, "typed-a", 0, NULL, &error);
  if (first == NULL) return fail("preset", error);
  if (!velmora_camera_move_by_sync(camera, VELMORA_AXES_PAN, -60.0, 0, 0, 0, 5000, NULL, &error) ||
      !velmora_camera_wait_stopped_sync(camera, 10000, NULL, &error))
    return fail("move", error);
  g_autoptr(VelmoraPreset) second =
      velmora_camera_create_preset_sync(camera, "typed-b", 0, NULL, &error);
  if (second == NULL) return fail("preset", error);
  VelmoraPreset *tour[] = {first, second, first};
  for (gsize i = 0; i < G_N_ELEMENTS(tour); i++) {
    if (!velmora_camera_goto_preset_sync(camera, velmora_preset_get_number(tour[i]), NULL, 50, 5000,
                                         NULL, &error) ||
        !velmora_camera_wait_stopped_sync(camera, 10000, NULL, &error))
      return fail("tour", error);
    printf("at preset %d \"%s\": pan %.1f\n", velmora_camera_get_current_preset(camera),
           velmora_camera_get_current_preset_name(camera), velmora_camera_get_pan(camera));
  }

  /* Pan right at a quarter of full speed for 200 ms; the library sends the stop. */
  if (!velmora_camera_move_continuous_sync(camera, 0.25, 0, 0, 200, 5000, NULL, &error) ||
      !velmora_camera_wait_stopped_sync(camera, 10000, NULL, &error))
    return fail("continuous", error);
  printf("continuous move stopped at pan %.1f\n", velmora_camera_get_pan(camera));

  /* A preset that is not there: the Coordinator's refusal, by code. */
  if (!velmora_camera_goto_preset_sync(camera, 0, "no-such-preset", 0, 5000, NULL, &error)) {
    printf(
        "refused: %s\n",
        g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED) ? "yes" : "no");
    g_clear_error(&error);
  }
  velmora_camera_remove_preset_sync(camera, velmora_preset_get_number(first), NULL, 5000, NULL,
                                    NULL);
  velmora_camera_remove_preset_sync(camera, velmora_preset_get_number(second), NULL, 5000, NULL,
                                    NULL);
  return 0;
}
