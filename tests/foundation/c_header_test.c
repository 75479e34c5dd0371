/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public header as an application written in C sees it. */
#include <stdio.h>
#include <velmora.h>

static void on_reply(gpointer user_data, const guint8 *payload, gint32 length) {
  (void)user_data;
  (void)payload;
  (void)length;
}

static void on_event(GVariant *parameters, gpointer user_data) {
  (void)parameters;
  (void)user_data;
}

int main(void) {
  PTZStatus *status = NULL;
  PTZReplyCallback reply_callback = on_reply;
  PTZEventCallback event_callback = on_event;
  GError *error = NULL;
  (void)reply_callback;
  (void)event_callback;

  if (velmora_error_quark() != g_quark_from_string("velmora_error_quark")) return 1;
  /* Before velmora_init every channel is out of range. */
  if (velmora_get_ptz_status(1, &status, &error)) return 2;
  if (error == NULL || error->code != VELMORA_ERROR_CODE) return 3;
  g_error_free(error);
  printf("ok %d\n", PTZ_CMD_QUEUE);
  return 0;
}
