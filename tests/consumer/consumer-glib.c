/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* An application of the typed library, built against an installed velmora-glib. */
#include <stdio.h>
#include <string.h>
#include <velmora-glib.h>

int main(void) {
  printf("velmora-glib %s\n", velmora_glib_version());
  return strcmp(velmora_glib_version(), VELMORA_GLIB_EXPECTED_VERSION) == 0 ? 0 : 1;
}
