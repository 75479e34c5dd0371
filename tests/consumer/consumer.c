/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* An application built against an installed velmora, through pkg-config or find_package.
 *   consumer          checks the version macros against the library's header and starts it
 *   consumer --bus    also reads channel 1's driver capabilities from the Coordinator */
#include <stdio.h>
#include <string.h>
#include <velmora.h>

#if !VELMORA_CHECK_VERSION(1, 0, 0)
#error "velmora 1.0.0 or later expected"
#endif

int main(int argc, char **argv) {
  GError *error = NULL;
  PTZDriverCapabilities *caps = NULL;

  if (!velmora_init()) {
    fprintf(stderr, "consumer: velmora_init failed\n");
    return 1;
  }
  printf("velmora %s: %d channel(s)\n", VELMORA_VERSION_STRING, velmora_get_num_video_channels());
  if (argc > 1 && strcmp(argv[1], "--bus") == 0) {
    if (!velmora_get_ptz_driver_capabilities(1, &caps, &error)) {
      fprintf(stderr, "consumer: %s\n", error->message);
      g_error_free(error);
      velmora_cleanup();
      return 1;
    }
    printf("channel 1 move capabilities 0x%08x\n", (unsigned)caps->move_capabilities);
    g_free(caps);
  }
  velmora_cleanup();
  return 0;
}
