/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's socket commands: extended moves, auxiliary, on-screen menu, image and
 * queue commands, sent over the channel's socket with their reply read back. */
#include <string.h>

#include "velmora-camera-private.h"

/* ---- Socket commands: the reply arrives in the socket client's reader thread ---- */

static void on_socket_reply(gpointer user_data, const guint8 *payload, gint32 length) {
  VelmoraOp *op = user_data; /* the reply's reference, given up with the delivery */
  velmora_op_arrived(op);
  CamOp *a = op->data;
  /* The sign of length tells the two payloads apart: negative is an error of that many bytes, zero
     or more is a reply. */
  if (length < 0) {
    /* Error payload: domain, code, message. */
    gint64 size = -(gint64)length;
    /* These defaults stand when the payload is missing or shorter than its 12-byte header; the op
       still fails, with domain 0, code 0 and no text. */
    guint32 domain = 0;
    gint32 code = 0;
    guint32 text_length = 0;
    g_autofree gchar *text = NULL;
    if (size >= 12 && payload != NULL) {
      /* Copied out byte by byte, since the payload need not be aligned for 32-bit reads, and then
         converted from little-endian. */
      memcpy(&domain, payload, 4);
      domain = GUINT32_FROM_LE(domain);
      memcpy(&code, payload + 4, 4);
      memcpy(&text_length, payload + 8, 4);
      code = GINT32_FROM_LE(code);
      text_length = GUINT32_FROM_LE(text_length);
      /* The text must fit in what follows the header. A length of -17 gives size 17 and room for 5
         bytes: a text_length of 5 is read, while 6 leaves text NULL and still reports domain and
         code. G_MAXUINT32 counts as no text. size is 64 bits wide, so the comparison does not
         wrap. */
      if (text_length != G_MAXUINT32 && text_length <= size - 12)
        text = g_strndup((const gchar *)payload + 12, text_length);
    }
    velmora_op_deliver(op, NULL, NULL, velmora_error_from_socket_payload(domain, code, text));
    return;
  }
  if (a->kind == KIND_QUEUE) {
    gint *replies = g_new0(gint, 3);
    /* Reads as many whole values as arrived and leaves the rest 0. With length 8, the values at
       offsets 0 and 4 are read, and the third is skipped because 12 exceeds 8. */
    for (gint i = 0; i < 3 && (i + 1) * 4 <= length; i++) {
      gint32 value;
      memcpy(&value, payload + i * 4, 4);
      replies[i] = GINT32_FROM_LE(value);
    }
    velmora_op_deliver(op, replies, g_free, NULL);
    return;
  }
  /* g_bytes_new copies the payload, so the result does not depend on the reader thread's buffer.
     An empty reply becomes an empty GBytes, not NULL, which keeps it apart from a failure. */
  velmora_op_deliver(op, g_bytes_new(payload, length > 0 ? (gsize)length : 0),
                     (GDestroyNotify)g_bytes_unref, NULL);
}

/* Lane (or the caller's thread): the queue command on the C library's synchronous path,
 * which hands back the three values without a reader thread. */
static void queue_sync_work(VelmoraOp *op) {
  /* Does not check the capabilities itself; queue_work does that before calling it. */
  SocketValuesOp *a = op->data;
  gint *replies = g_new0(gint, 3);
  GError *abi_error = NULL;
  /* The leading TRUE selects the synchronous form: the values come back through the three
     pointers, so callback and user data are NULL. */
  if (!velmora_queue(TRUE, a->base.camera->channel, a->base.tag, a->base.caller_number,
                     a->values[0], &replies[0], &replies[1], &replies[2], NULL, NULL, &abi_error)) {
    /* The op has not taken the array yet, so it is freed here. */
    g_free(replies);
    GError *error = NULL;
    velmora_error_from_abi_socket(&error, abi_error, "The socket command");
    velmora_op_return_error(op, error);
    return;
  }
  g_clear_error(&abi_error);
  /* A command went through, so the channel is connected and submit_socket may let later commands
     be sent from the caller's thread. */
  g_atomic_int_set(&a->base.camera->socket_ready, 1);
  velmora_op_return_pointer(op, replies, g_free);
}

/* Sends one socket command asynchronously: the C library's call of each kind. */
typedef gboolean (*SocketSend)(VelmoraOp *op, gpointer reply_data, GError **abi_error);

/* Spreads the 28 stored values over the call's arguments in their order. The leading FALSE, here
   and in the other send functions, selects the form that answers through on_socket_reply, with ref
   as its user data. */
static gboolean send_move_ext(VelmoraOp *op, gpointer ref, GError **abi_error) {
  MoveExtOp *a = op->data;
  const gint *x = a->values;
  return velmora_move_ptz_ext(FALSE, a->base.camera->channel, a->base.tag, a->base.caller_number,
                              x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9], x[10],
                              x[11], x[12], x[13], x[14], x[15], x[16], x[17], x[18], x[19], x[20],
                              x[21], x[22], x[23], x[24], x[25], x[26], x[27], on_socket_reply, ref,
                              abi_error);
}

/* The text may be NULL: the entry point lets that through without a UTF-8 check. */
static gboolean send_auxiliary(VelmoraOp *op, gpointer ref, GError **abi_error) {
  AuxiliaryOp *a = op->data;
  return velmora_auxiliary(FALSE, a->base.camera->channel, a->base.tag, a->base.caller_number,
                           a->text, on_socket_reply, ref, abi_error);
}

static gboolean send_osd_menu(VelmoraOp *op, gpointer ref, GError **abi_error) {
  SocketValuesOp *a = op->data;
  return velmora_osd_menu(FALSE, a->base.camera->channel, a->base.tag, a->base.caller_number,
                          a->values[0], on_socket_reply, ref, abi_error);
}

static gboolean send_image(VelmoraOp *op, gpointer ref, GError **abi_error) {
  SocketValuesOp *a = op->data;
  const gint *x = a->values;
  return velmora_image(FALSE, a->base.camera->channel, a->base.tag, a->base.caller_number, x[0],
                       x[1], x[2], x[3], on_socket_reply, ref, abi_error);
}

/* The three value pointers are NULL because the reply comes through the callback, where the
   KIND_QUEUE branch unpacks it. */
static gboolean send_queue(VelmoraOp *op, gpointer ref, GError **abi_error) {
  SocketValuesOp *a = op->data;
  return velmora_queue(FALSE, a->base.camera->channel, a->base.tag, a->base.caller_number,
                       a->values[0], NULL, NULL, NULL, on_socket_reply, ref, abi_error);
}

/* Lane (or the caller's thread when it cannot block): checks the driver, then sends; the
 * reply completes op. */
static void socket_work(VelmoraOp *op, SocketSend send) {
  /* Shared by all kinds that answer through the reader thread. A refused capability or a failed
     send completes the op here; after a successful send it stays open until the reply or the
     timeout. */
  CamOp *a = op->data;
  GError *error = NULL;
  if (!velmora_camera_check_caps(a, &error)) {
    velmora_op_return_error(op, error);
    return;
  }
  GError *abi_error = NULL;
  /* Taken before the send, because the reply may arrive in the reader thread before send returns. */
  VelmoraOp *ref = velmora_op_ref(op); /* the reply callback's */
  if (send(op, ref, &abi_error)) {
    g_clear_error(&abi_error);
    g_atomic_int_set(&a->camera->socket_ready, 1);
    /* A reply lost with a broken connection is never delivered: bound the wait. */
    velmora_op_set_timeout(op, velmora_client_default_timeout(a->camera->client));
    return;
  }
  /* A failed send delivers no reply, so the reference meant for the callback is given back here. */
  velmora_op_unref(ref);
  velmora_error_from_abi_socket(&error, abi_error, "The socket command");
  velmora_op_return_error(op, error);
}

/* The lane takes a function of the op alone, so each of these binds one send function to the
   shared work. */
static void move_ext_work(VelmoraOp *op) { socket_work(op, send_move_ext); }
static void auxiliary_work(VelmoraOp *op) { socket_work(op, send_auxiliary); }
static void osd_menu_work(VelmoraOp *op) { socket_work(op, send_osd_menu); }
static void image_work(VelmoraOp *op) { socket_work(op, send_image); }

static void queue_work(VelmoraOp *op) {
  CamOp *a = op->data;
  /* A sync call that may block here takes the C library's synchronous path. */
  if (a->sync_here) {
    /* The synchronous path bypasses socket_work, so the capability check is made here; otherwise
       the command would go to a driver that keeps no queue. */
    GError *error = NULL;
    if (!velmora_camera_check_caps(a, &error)) {
      velmora_op_return_error(op, error);
      return;
    }
    queue_sync_work(op);
    return;
  }
  socket_work(op, send_queue);
}

/* Frees the copy made by the entry point; g_free accepts the NULL of a call without text. */
static void auxiliary_op_clear(CamOp *op) { g_free(((AuxiliaryOp *)op)->text); }

/* Like the other socket kinds it has no apply, so its _finish only hands over the reply. The extra
   capability bit is checked in the work before anything is sent. */
const CamOpKind velmora_kind_move_ext = {
    .name = "move_ext",
    .size = sizeof(MoveExtOp),
    .extra_caps = VELMORA_EXTRA_CAPABILITIES_EXTENDED_MOVE,
    .refusal = "take extended moves",
};
const CamOpKind velmora_kind_auxiliary = {
    .name = "auxiliary",
    .size = sizeof(AuxiliaryOp),
    .extra_caps = VELMORA_EXTRA_CAPABILITIES_AUXILIARY,
    .refusal = "take auxiliary commands",
    .clear = auxiliary_op_clear,
};
const CamOpKind velmora_kind_osd_menu = {
    .name = "osd_menu",
    .size = sizeof(SocketValuesOp),
    .extra_caps = VELMORA_EXTRA_CAPABILITIES_OSD_MENU,
    .refusal = "show the on-screen menu",
};
const CamOpKind velmora_kind_image = {
    .name = "image",
    .size = sizeof(SocketValuesOp),
    .extra_caps = VELMORA_EXTRA_CAPABILITIES_IMAGE,
    .refusal = "take image commands",
};
const CamOpKind velmora_kind_queue = {
    .name = "queue",
    .size = sizeof(SocketValuesOp),
    .extra_caps = VELMORA_EXTRA_CAPABILITIES_QUEUE,
    .refusal = "keep a queue",
};

/* Sends in the caller's thread when that cannot block (the channel is connected and the
 * capabilities known) or a sync call may run there, and nothing of the camera waits before
 * it; otherwise in the camera's lane. */
static void submit_socket(VelmoraOp *op, VelmoraOpFunc work) {
  CamOp *a = op->data;
  VelmoraCamera *camera = a->camera;
  /* The extended move is the one command here that is treated as a motion, so cancelling it has to
     stop the head or withdraw the op from the lane. It is set up before the submit, when the work
     may already start. */
  if (a->kind == KIND_MOVE_EXT) {
    op->is_motion = TRUE;
    op->on_cancel = velmora_camera_motion_on_cancel;
  }
  /* Only the queue command has a synchronous path that needs no reader thread. */
  gboolean blocks_here = a->sync_here && a->kind == KIND_QUEUE;
  /* Both flags are needed: without a connected socket the send may have to connect, and without
     known capabilities the check may have to ask for them. A synchronous queue call is left out
     because it waits for its reply. */
  gboolean nonblocking = g_atomic_int_get(&camera->socket_ready) &&
                         g_atomic_int_get(&camera->caps_known) && !blocks_here;
  /* The last argument permits running in the caller's thread. A sync queue call gets TRUE through
     sync_here alone; an async one gets TRUE only once both flags are set. Going through the lane
     even then keeps the order of the camera's calls. */
  velmora_lane_submit(&camera->lane, op, work, a->sync_here || nonblocking);
}

void velmora_camera_move_ext_async(VelmoraCamera *camera, const gint *values,
                                   GCancellable *cancellable, GAsyncReadyCallback callback,
                                   gpointer user_data) {
  /* Checked before the op exists, so a NULL array ends with a GLib critical message and the
     callback is not called. */
  g_return_if_fail(values != NULL);
  CAMERA_OP(KIND_MOVE_EXT, MoveExtOp, velmora_camera_move_ext_async);
  /* Copies the size of the context's array, so the caller must pass at least 28 values. They need
     not outlive this call. */
  memcpy(a->values, values, sizeof a->values);
  submit_socket(op, move_ext_work);
}

GBytes *velmora_camera_move_ext_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  CAMERA_FINISH(NULL);
  return velmora_op_finish_pointer(camera, result, velmora_camera_move_ext_async, error);
}

void velmora_camera_auxiliary_async(VelmoraCamera *camera, const gchar *text,
                                    GCancellable *cancellable, GAsyncReadyCallback callback,
                                    gpointer user_data) {
  CAMERA_OP(KIND_AUXILIARY, AuxiliaryOp, velmora_camera_auxiliary_async);
  a->text = g_strdup(text);
  /* NULL is a permitted text and skips the check. An invalid one completes the op with
     OUT_OF_RANGE, and the copy already made is freed with the context. */
  if (text != NULL && !g_utf8_validate(text, -1, NULL)) {
    velmora_camera_fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                              "The auxiliary text is not valid UTF-8; nothing was sent");
    return;
  }
  submit_socket(op, auxiliary_work);
}

GBytes *velmora_camera_auxiliary_finish(VelmoraCamera *camera, GAsyncResult *result,
                                        GError **error) {
  CAMERA_FINISH(NULL);
  return velmora_op_finish_pointer(camera, result, velmora_camera_auxiliary_async, error);
}

void velmora_camera_osd_menu_async(VelmoraCamera *camera, gint value, GCancellable *cancellable,
                                   GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_OSD_MENU, SocketValuesOp, velmora_camera_osd_menu_async);
  a->values[0] = value;
  submit_socket(op, osd_menu_work);
}

GBytes *velmora_camera_osd_menu_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  CAMERA_FINISH(NULL);
  return velmora_op_finish_pointer(camera, result, velmora_camera_osd_menu_async, error);
}

void velmora_camera_image_async(VelmoraCamera *camera, gint value1, gint value2, gint value3,
                                gint value4, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_IMAGE, SocketValuesOp, velmora_camera_image_async);
  /* The four values keep their order up to send_image, which passes them on without a range check
     of its own. */
  a->values[0] = value1, a->values[1] = value2, a->values[2] = value3, a->values[3] = value4;
  submit_socket(op, image_work);
}

GBytes *velmora_camera_image_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error) {
  CAMERA_FINISH(NULL);
  return velmora_op_finish_pointer(camera, result, velmora_camera_image_async, error);
}

void velmora_camera_queue_async(VelmoraCamera *camera, gint value, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_QUEUE, SocketValuesOp, velmora_camera_queue_async);
  a->values[0] = value;
  /* Goes through queue_work rather than straight to socket_work, so that a sync call which may
     block can take the synchronous path. */
  submit_socket(op, queue_work);
}

gboolean velmora_camera_queue_finish(VelmoraCamera *camera, GAsyncResult *result, gint *reply1,
                                     gint *reply2, gint *reply3, GError **error) {
  CAMERA_FINISH(FALSE);
  /* Both paths deliver an array of three gints, so this need not know which one ran. The array is
     freed on return, after the values are copied out. */
  g_autofree gint *replies =
      velmora_op_finish_pointer(camera, result, velmora_camera_queue_async, error);
  /* NULL means the op failed; the caller's reply variables are then left untouched. */
  if (replies == NULL) return FALSE;
  /* Each output is optional, so a caller may pass NULL for a value it does not need. */
  if (reply1 != NULL) *reply1 = replies[0];
  if (reply2 != NULL) *reply2 = replies[1];
  if (reply3 != NULL) *reply3 = replies[2];
  return TRUE;
}
