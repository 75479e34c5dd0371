/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's socket commands: extended moves, auxiliary, on-screen menu, image and
 * queue commands, sent over the channel's socket with their reply read back. */
#include <string.h>

#include "velmora-camera-private.h"

/* ---- Socket commands: the reply arrives in the socket client's reader thread ---- */

static void on_socket_reply(gpointer user_data, const guint8 *payload, gint32 length) {
  VelmoraOp *op = user_data; /* the reply's reference, given up with the delivery */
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
      velmora_op_deliver(
          op, NULL, NULL,
          g_error_new(VELMORA_CLIENT_ERROR,
                      lost ? VELMORA_CLIENT_ERROR_CONNECTION_LOST : VELMORA_CLIENT_ERROR_FAILED,
                      "The socket command got no usable answer (%s); it may have run",
                      text != NULL ? text : "no message"));
      return;
    }
    velmora_op_deliver(op, NULL, NULL,
                       g_error_new(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED,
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
    velmora_op_deliver(op, replies, g_free, NULL);
    return;
  }
  velmora_op_deliver(op, g_bytes_new(payload, length > 0 ? (gsize)length : 0),
                     (GDestroyNotify)g_bytes_unref, NULL);
}

/* A failure of the C library's synchronous socket path, in the typed library's codes. */
static GError *sync_socket_error(GError *abi_error) {
  g_autoptr(GError) in = abi_error;
  GError *error = NULL;
  if (in != NULL && in->domain != VELMORA_ERROR) {
    /* The Coordinator's own error payload: its domain means nothing in this process. */
    return g_error_new(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_REFUSED,
                       "The Coordinator refused the command: %s (error %d)", in->message, in->code);
  }
  if (in != NULL && in->code == VELMORA_ERROR_CODE &&
      g_str_has_prefix(in->message, "Corrupt response"))
    return g_error_new(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_FAILED,
                       "The socket command got no usable answer (%s); it may have run",
                       in->message);
  velmora_error_from_abi(&error, g_steal_pointer(&in), "The socket command");
  if (error->code == VELMORA_CLIENT_ERROR_FAILED)
    error->code = VELMORA_CLIENT_ERROR_CONNECTION_LOST;
  return error;
}

/* Lane (or the caller's thread): the queue command on the C library's synchronous path,
 * which hands back the three values without a reader thread. */
static void queue_sync_work(VelmoraOp *op) {
  CamArgs *a = op->data;
  gint *replies = g_new0(gint, 3);
  GError *abi_error = NULL;
  if (!velmora_queue(TRUE, a->camera->channel, a->tag, a->caller_number, a->ints[0], &replies[0],
                     &replies[1], &replies[2], NULL, NULL, &abi_error)) {
    g_free(replies);
    velmora_op_return_error(op, sync_socket_error(abi_error));
    return;
  }
  g_clear_error(&abi_error);
  g_atomic_int_set(&a->camera->socket_ready, 1);
  velmora_op_return_pointer(op, replies, g_free);
}

/* Lane (or the caller's thread when it cannot block): sends a socket command
 * asynchronously; the reply completes op. */
static void socket_work(VelmoraOp *op) {
  CamArgs *a = op->data;
  GError *error = NULL;
  if (!velmora_camera_check_caps(a, &error)) {
    velmora_op_return_error(op, error);
    return;
  }
  if (a->kind == KIND_QUEUE && a->flag) {
    queue_sync_work(op);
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
    g_atomic_int_set(&a->camera->socket_ready, 1);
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

/* Sends in the caller's thread when that cannot block (the channel is connected and the
 * capabilities known) or a sync call may run there, and nothing of the camera waits before
 * it; otherwise in the camera's lane. */
static void submit_socket(VelmoraOp *op) {
  CamArgs *a = op->data;
  VelmoraCamera *camera = a->camera;
  gboolean sync_here = velmora_sync_may_run_here();
  a->flag = sync_here; /* the queue command then takes the synchronous path */
  if (a->kind == KIND_MOVE_EXT) {
    op->is_motion = TRUE;
    op->on_cancel = velmora_camera_motion_on_cancel;
  }
  gboolean nonblocking =
      g_atomic_int_get(&camera->socket_ready) && g_atomic_int_get(&camera->caps_known) && !a->flag;
  velmora_lane_submit(&camera->lane, op, socket_work, sync_here || nonblocking);
}

void velmora_camera_move_ext_async(VelmoraCamera *camera, const gint *values,
                                   GCancellable *cancellable, GAsyncReadyCallback callback,
                                   gpointer user_data) {
  g_return_if_fail(values != NULL);
  CAMERA_OP(KIND_MOVE_EXT, velmora_camera_move_ext_async);
  memcpy(a->ints, values, sizeof a->ints);
  submit_socket(op);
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
  if (text != NULL && !g_utf8_validate(text, -1, NULL)) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                              "The auxiliary text is not valid UTF-8; nothing was sent");
    return;
  }
  submit_socket(op);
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
  submit_socket(op);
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
  submit_socket(op);
}

GBytes *velmora_camera_image_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error) {
  velmora_camera_finish_apply(camera, result);
  return velmora_op_finish_pointer(camera, result, velmora_camera_image_async, error);
}

void velmora_camera_queue_async(VelmoraCamera *camera, gint value, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_QUEUE, velmora_camera_queue_async);
  a->ints[0] = value;
  submit_socket(op);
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
