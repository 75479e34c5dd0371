/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's socket commands: extended moves, auxiliary, on-screen menu, image and
 * queue commands, sent over the channel's socket with their reply read back. */
#include <string.h>

#include "velmora-camera-private.h"

/* ---- Socket commands: the reply arrives in the socket client's reader thread ---- */

static void on_socket_reply(gpointer user_data, const guint8 *payload, gint32 length) {
  g_autoptr(VelmoraOp) op = user_data;
  velmora_op_arrived(op);
  CamArgs *a = op->data;
  if (length < 0) {
    /* Error payload: domain, code, message. A Coordinator's domain means nothing in this
     * process; the C library's own (its quark, code 127) says that no usable answer came. */
    gint64 size = -(gint64)length;
    guint32 domain = 0;
    gint32 code = 0;
    guint32 text_length = 0;
    g_autofree gchar *text = NULL;
    if (size >= 12 && payload != NULL) {
      memcpy(&domain, payload, 4);
      domain = GUINT32_FROM_LE(domain);
      memcpy(&code, payload + 4, 4);
      memcpy(&text_length, payload + 8, 4);
      code = GINT32_FROM_LE(code);
      text_length = GUINT32_FROM_LE(text_length);
      if (text_length != G_MAXUINT32 && text_length <= size - 12)
        text = g_strndup((const gchar *)payload + 12, text_length);
    }
    if (domain == (guint32)VELMORA_ERROR && code == VELMORA_ERROR_CODE) {
      /* "Failed to send ...": the connection broke first; otherwise the answer was corrupt.
       * Either way the command may have run. */
      gboolean lost = text != NULL && strstr(text, "send") != NULL;
      velmora_op_return_error(
          op, g_error_new(VELMORA_CLIENT_ERROR,
                          lost ? VELMORA_CLIENT_ERROR_CONNECTION_LOST : VELMORA_CLIENT_ERROR_FAILED,
                          "The socket command got no usable answer (%s); it may have run",
                          text != NULL ? text : "no message"));
      return;
    }
    velmora_op_return_error(op, g_error_new(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED,
                                            "The Coordinator refused the command: %s (error %d)",
                                            text != NULL ? text : "no message", code));
    return;
  }
  if (a->kind == KIND_QUEUE) {
    gint *replies = g_new0(gint, 3);
    for (gint i = 0; i < 3 && (i + 1) * 4 <= length; i++) {
      gint32 value;
      memcpy(&value, payload + i * 4, 4);
      replies[i] = GINT32_FROM_LE(value);
    }
    velmora_op_return_pointer(op, replies, g_free);
    return;
  }
  velmora_op_return_pointer(op, g_bytes_new(payload, length > 0 ? (gsize)length : 0),
                            (GDestroyNotify)g_bytes_unref);
}

/* Worker: sends a socket command asynchronously; the reply completes op. */
static void socket_work(VelmoraOp *op) {
  CamArgs *a = op->data;
  GError *error = NULL;
  if (!velmora_camera_check_caps(a, &error)) {
    velmora_op_return_error(op, error);
    return;
  }
  gint ch = a->camera->channel;
  const gint *x = a->ints;
  GError *abi_error = NULL;
  gboolean sent = FALSE;
  VelmoraOp *ref = velmora_op_ref(op); /* the reply callback's */
  switch (a->kind) {
    case KIND_MOVE_EXT:
      sent = velmora_move_ptz_ext(FALSE, ch, a->tag, a->caller_number, x[0], x[1], x[2], x[3], x[4],
                                  x[5], x[6], x[7], x[8], x[9], x[10], x[11], x[12], x[13], x[14],
                                  x[15], x[16], x[17], x[18], x[19], x[20], x[21], x[22], x[23],
                                  x[24], x[25], x[26], x[27], on_socket_reply, ref, &abi_error);
      break;
    case KIND_AUXILIARY:
      sent = velmora_auxiliary(FALSE, ch, a->tag, a->caller_number, a->name, on_socket_reply, ref,
                               &abi_error);
      break;
    case KIND_OSD_MENU:
      sent = velmora_osd_menu(FALSE, ch, a->tag, a->caller_number, x[0], on_socket_reply, ref,
                              &abi_error);
      break;
    case KIND_IMAGE:
      sent = velmora_image(FALSE, ch, a->tag, a->caller_number, x[0], x[1], x[2], x[3],
                           on_socket_reply, ref, &abi_error);
      break;
    case KIND_QUEUE:
      sent = velmora_queue(FALSE, ch, a->tag, a->caller_number, x[0], NULL, NULL, NULL,
                           on_socket_reply, ref, &abi_error);
      break;
    default:
      g_assert_not_reached();
  }
  if (sent) {
    g_clear_error(&abi_error);
    /* A reply lost with a broken connection is never delivered: bound the wait. */
    velmora_op_set_timeout(op, velmora_client_default_timeout(a->camera->client));
    return;
  }
  velmora_op_unref(ref);
  velmora_error_from_abi(&error, abi_error, "The socket command");
  if (error->code == VELMORA_CLIENT_ERROR_FAILED)
    error->code = VELMORA_CLIENT_ERROR_CONNECTION_LOST;
  velmora_op_return_error(op, error);
}

void velmora_camera_move_ext_async(VelmoraCamera *camera, const gint *values,
                                   GCancellable *cancellable, GAsyncReadyCallback callback,
                                   gpointer user_data) {
  g_return_if_fail(values != NULL);
  CAMERA_OP(KIND_MOVE_EXT, velmora_camera_move_ext_async);
  memcpy(a->ints, values, sizeof a->ints);
  velmora_op_run_in_worker(op, socket_work);
}

GBytes *velmora_camera_move_ext_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_pointer(camera, result, velmora_camera_move_ext_async, error);
}

void velmora_camera_auxiliary_async(VelmoraCamera *camera, const gchar *text,
                                    GCancellable *cancellable, GAsyncReadyCallback callback,
                                    gpointer user_data) {
  CAMERA_OP(KIND_AUXILIARY, velmora_camera_auxiliary_async);
  a->name = g_strdup(text);
  velmora_op_run_in_worker(op, socket_work);
}

GBytes *velmora_camera_auxiliary_finish(VelmoraCamera *camera, GAsyncResult *result,
                                        GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_pointer(camera, result, velmora_camera_auxiliary_async, error);
}

void velmora_camera_osd_menu_async(VelmoraCamera *camera, gint value, GCancellable *cancellable,
                                   GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_OSD_MENU, velmora_camera_osd_menu_async);
  a->ints[0] = value;
  velmora_op_run_in_worker(op, socket_work);
}

GBytes *velmora_camera_osd_menu_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_pointer(camera, result, velmora_camera_osd_menu_async, error);
}

void velmora_camera_image_async(VelmoraCamera *camera, gint value1, gint value2, gint value3,
                                gint value4, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_IMAGE, velmora_camera_image_async);
  a->ints[0] = value1, a->ints[1] = value2, a->ints[2] = value3, a->ints[3] = value4;
  velmora_op_run_in_worker(op, socket_work);
}

GBytes *velmora_camera_image_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_pointer(camera, result, velmora_camera_image_async, error);
}

void velmora_camera_queue_async(VelmoraCamera *camera, gint value, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_QUEUE, velmora_camera_queue_async);
  a->ints[0] = value;
  velmora_op_run_in_worker(op, socket_work);
}

gboolean velmora_camera_queue_finish(VelmoraCamera *camera, GAsyncResult *result, gint *reply1,
                                     gint *reply2, gint *reply3, GError **error) {
  velmora_camera_finish_apply(camera, result);
  g_autofree gint *replies =
      velmora_op_finish_pointer(camera, result, velmora_camera_queue_async, error);
  if (replies == NULL) return FALSE;
  if (reply1 != NULL) *reply1 = replies[0];
  if (reply2 != NULL) *reply2 = replies[1];
  if (reply3 != NULL) *reply3 = replies[2];
  return TRUE;
}
