/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Outstanding operations: their tasks, sources, timers and completions. */
#include "velmora-private.h"

void velmora_op_arrived(VelmoraOp *op) { VELMORA_HANDOVER_ACQUIRE(op); }

void velmora_op_result_arrived(GAsyncResult *result) {
  if (G_IS_TASK(result)) VELMORA_HANDOVER_ACQUIRE(g_task_get_task_data(G_TASK(result)));
}

/* Attaches source to the op's context; the callback may run in another thread. */
static void op_attach(VelmoraOp *op, GSource *source) {
  GMainContext *context = op->context;
  VELMORA_HANDOVER_RELEASE(op);
  g_source_attach(source, context);
}

/* Stores a source of op that is attached already; destroys it when the task completed
 * meanwhile (the completing thread may not have seen it). Attaching first means a source
 * is never attached after it was destroyed. */
static void op_keep_source(VelmoraOp *op, GSource **field, GSource *source) {
  g_atomic_pointer_set(field, source);
  if (velmora_op_is_done(op)) g_source_destroy(source);
}

static void op_drop_sources(VelmoraOp *op) {
  GSource *sources[] = {g_atomic_pointer_get(&op->cancel_source),
                        g_atomic_pointer_get(&op->timeout_source),
                        g_atomic_pointer_get(&op->extra_source)};
  for (gsize i = 0; i < G_N_ELEMENTS(sources); i++)
    if (sources[i] != NULL) g_source_destroy(sources[i]);
}

static gboolean op_on_cancel(GCancellable *cancellable, gpointer data) {
  (void)cancellable;
  VelmoraOp *op = data;
  velmora_op_arrived(op);
  if (op->on_cancel != NULL && !velmora_op_is_done(op))
    op->on_cancel(op);
  else
    velmora_op_return_error(
        op, g_error_new_literal(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED, "Cancelled"));
  return G_SOURCE_REMOVE;
}

VelmoraOp *velmora_op_new(gpointer source_object, GCancellable *cancellable,
                          GAsyncReadyCallback callback, gpointer user_data, gpointer source_tag,
                          gpointer data, GDestroyNotify data_free) {
  velmora_op_release_pending();
  VelmoraOp *op = g_new0(VelmoraOp, 1);
  op->ref_count = 1;
  op->task = g_task_new(source_object, cancellable, callback, user_data);
  g_task_set_source_tag(op->task, source_tag);
  /* Cancellation is answered by the op itself, exactly once. */
  g_task_set_check_cancellable(op->task, FALSE);
  op->context = g_main_context_ref_thread_default();
  VelmoraClient *client = VELMORA_IS_CAMERA(source_object)
                              ? velmora_camera_get_client(VELMORA_CAMERA(source_object))
                              : VELMORA_CLIENT(source_object);
  GMainContext *home = NULL;
  if (client != NULL) {
    velmora_client_home(client, &op->home_thread, &home);
  } else {
    /* A camera made without its client: the op only reports that. */
    op->home_thread = g_thread_self();
    home = op->context;
  }
  op->home = g_main_context_ref(home);
  /* The task owns the data, so that _finish can still reach it. */
  g_task_set_task_data(op->task, data, data_free);
  op->data = data;
  if (cancellable != NULL) {
    GSource *source = g_cancellable_source_new(cancellable);
    g_source_set_callback(source, G_SOURCE_FUNC(op_on_cancel), velmora_op_ref(op),
                          (GDestroyNotify)velmora_op_unref);
    op_attach(op, source);
    op_keep_source(op, &op->cancel_source, source);
  }
  return op;
}

VelmoraOp *velmora_op_ref(VelmoraOp *op) {
  g_atomic_int_inc(&op->ref_count);
  return op;
}

static gboolean op_free(gpointer data) {
  VelmoraOp *op = data;
  VELMORA_HANDOVER_ACQUIRE(op);
  VELMORA_HANDOVER_ACQUIRE(op->data); /* from the thread that ran _finish */
  g_clear_pointer(&op->cancel_source, g_source_unref);
  g_clear_pointer(&op->timeout_source, g_source_unref);
  g_clear_pointer(&op->extra_source, g_source_unref);
  g_object_unref(op->task);
  g_main_context_unref(op->context);
  g_main_context_unref(op->home);
  g_free(op);
  return G_SOURCE_REMOVE;
}

/* Ops whose last reference dropped outside their client's thread, waiting to be released
 * there: by an idle source on the client context, or by the next call the thread makes
 * into the library (scripts that only make sync calls never run their context). Guarded
 * by pending_lock. */
static GPtrArray *pending_release;
static GMutex pending_lock;
/* pending_release's length, readable without the lock (atomic). */
static gint pending_count;

void velmora_op_release_pending(void) {
  /* Every call into the library comes here: nothing is allocated when nothing waits. */
  if (g_atomic_int_get(&pending_count) == 0) return;
  g_autoptr(GPtrArray) mine = g_ptr_array_new();
  velmora_mutex_lock(&pending_lock);
  for (guint i = 0; pending_release != NULL && i < pending_release->len;) {
    VelmoraOp *op = pending_release->pdata[i];
    if (op->home_thread == g_thread_self()) {
      g_ptr_array_add(mine, op);
      g_ptr_array_remove_index_fast(pending_release, i);
      g_atomic_int_add(&pending_count, -1);
    } else {
      i++;
    }
  }
  velmora_mutex_unlock(&pending_lock);
  for (guint i = 0; i < mine->len; i++) op_free(mine->pdata[i]);
}

static gboolean on_release_idle(gpointer data) {
  (void)data;
  velmora_op_release_pending();
  return G_SOURCE_REMOVE;
}

void velmora_op_unref(VelmoraOp *op) {
  if (!g_atomic_int_dec_and_test(&op->ref_count)) return;
  if (g_thread_self() == op->home_thread) {
    op_free(op);
    return;
  }
  GMainContext *home = op->home;
  velmora_mutex_lock(&pending_lock);
  if (pending_release == NULL) pending_release = g_ptr_array_new();
  g_ptr_array_add(pending_release, op);
  g_atomic_int_inc(&pending_count);
  velmora_mutex_unlock(&pending_lock);
  g_autoptr(GSource) idle = g_idle_source_new();
  g_source_set_callback(idle, on_release_idle, NULL, NULL);
  g_source_attach(idle, home);
}

gboolean velmora_op_is_done(VelmoraOp *op) { return g_atomic_int_get(&op->done) != 0; }

static gboolean op_claim(VelmoraOp *op) {
  if (!g_atomic_int_compare_and_exchange(&op->done, 0, 1)) return FALSE;
  op_drop_sources(op);
  /* What this thread wrote for the result reaches the _finish caller. */
  VELMORA_HANDOVER_RELEASE(op->data);
  return TRUE;
}

gboolean velmora_op_return_error(VelmoraOp *op, GError *error) {
  if (!op_claim(op)) {
    g_error_free(error);
    return FALSE;
  }
  g_task_return_error(op->task, error);
  return TRUE;
}

gboolean velmora_op_return_boolean(VelmoraOp *op, gboolean value) {
  if (!op_claim(op)) return FALSE;
  g_task_return_boolean(op->task, value);
  return TRUE;
}

gboolean velmora_op_return_int(VelmoraOp *op, gssize value) {
  if (!op_claim(op)) return FALSE;
  g_task_return_int(op->task, value);
  return TRUE;
}

gboolean velmora_op_return_pointer(VelmoraOp *op, gpointer result, GDestroyNotify result_free) {
  if (!op_claim(op)) {
    if (result_free != NULL && result != NULL) result_free(result);
    return FALSE;
  }
  g_task_return_pointer(op->task, result, result_free);
  return TRUE;
}

/* ---- Completions handed to the client context in batches ---- */

typedef struct {
  VelmoraOp *op; /* the reference given up by the delivering thread */
  gpointer result;
  GDestroyNotify result_free;
  GError *error;
} Delivery;

/* Context (a reference) -> GArray of Delivery waiting for its idle source; a context is in
 * the table exactly while its idle source is attached and has not run. Guarded by
 * delivery_lock. */
static GHashTable *deliveries;
static GMutex delivery_lock;

static gboolean on_deliveries(gpointer data) {
  GMainContext *context = data;
  gpointer key = NULL, value = NULL;
  velmora_mutex_lock(&delivery_lock);
  g_hash_table_steal_extended(deliveries, context, &key, &value);
  velmora_mutex_unlock(&delivery_lock);
  GArray *batch = value;
  for (guint i = 0; batch != NULL && i < batch->len; i++) {
    Delivery *d = &g_array_index(batch, Delivery, i);
    velmora_op_arrived(d->op);
    /* In the task's context: GTask runs the callback now, without an idle of its own. */
    if (d->error != NULL)
      velmora_op_return_error(d->op, d->error);
    else
      velmora_op_return_pointer(d->op, d->result, d->result_free);
    velmora_op_unref(d->op);
  }
  if (batch != NULL) g_array_free(batch, TRUE);
  if (key != NULL) g_main_context_unref(key);
  return G_SOURCE_REMOVE;
}

void velmora_op_deliver(VelmoraOp *op, gpointer result, GDestroyNotify result_free, GError *error) {
  /* Only the client context is batched: it lives as long as the client and is iterated by
   * the application. A sync call's private context stops being iterated once its call
   * completed, so a late reply for it must not wait there; it is completed (or dropped)
   * here, as GTask would hand it over itself. */
  if (op->context != op->home || velmora_op_is_done(op)) {
    if (error != NULL)
      velmora_op_return_error(op, error);
    else
      velmora_op_return_pointer(op, result, result_free);
    velmora_op_unref(op);
    return;
  }
  /* Once queued, op belongs to the client context, which may complete and release it at
   * any time: nothing of it is read after the lock is let go. */
  GMainContext *context = op->context;
  Delivery d = {op, result, result_free, error};
  VELMORA_HANDOVER_RELEASE(op);
  velmora_mutex_lock(&delivery_lock);
  if (deliveries == NULL) deliveries = g_hash_table_new(NULL, NULL);
  GArray *batch = g_hash_table_lookup(deliveries, context);
  gboolean schedule = batch == NULL;
  if (schedule) {
    batch = g_array_new(FALSE, FALSE, sizeof(Delivery));
    /* The table's reference keeps the context until its idle source has run. */
    g_hash_table_insert(deliveries, g_main_context_ref(context), batch);
  }
  g_array_append_val(batch, d);
  velmora_mutex_unlock(&delivery_lock);
  if (!schedule) return;
  g_autoptr(GSource) idle = g_idle_source_new();
  /* The priority GTask gives its own completions. */
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(idle, on_deliveries, context, NULL);
  g_source_attach(idle, context);
}

static gboolean op_on_timeout(gpointer data) {
  velmora_op_arrived(data);
  velmora_op_return_error(data,
                          g_error_new_literal(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_TIMED_OUT,
                                              "The Coordinator did not answer in time"));
  return G_SOURCE_REMOVE;
}

void velmora_op_set_timeout(VelmoraOp *op, guint timeout_ms) {
  if (g_atomic_pointer_get(&op->timeout_source) != NULL || velmora_op_is_done(op)) return;
  GSource *source = g_timeout_source_new(timeout_ms);
  g_source_set_callback(source, op_on_timeout, velmora_op_ref(op),
                        (GDestroyNotify)velmora_op_unref);
  op_attach(op, source);
  op_keep_source(op, &op->timeout_source, source);
}

typedef struct {
  VelmoraOp *op;
  GSourceFunc func;
} OpTimer;

static gboolean op_on_timer(gpointer data) {
  OpTimer *timer = data;
  VELMORA_HANDOVER_ACQUIRE(timer);
  velmora_op_arrived(timer->op);
  gboolean again = !velmora_op_is_done(timer->op) && timer->func(timer->op);
  /* The op may complete in another thread, which destroys this source; GLib releases the
   * timer only after this dispatch returns (an order ThreadSanitizer cannot see). */
  VELMORA_HANDOVER_RELEASE(timer);
  return again;
}

static void op_timer_free(gpointer data) {
  OpTimer *timer = data;
  VELMORA_HANDOVER_ACQUIRE(timer);
  velmora_op_unref(timer->op);
  g_free(timer);
}

void velmora_op_add_timer(VelmoraOp *op, GMainContext *context, guint interval_ms,
                          GSourceFunc func) {
  OpTimer *timer = g_new0(OpTimer, 1);
  timer->op = velmora_op_ref(op);
  timer->func = func;
  GSource *source = g_timeout_source_new(interval_ms);
  g_source_set_callback(source, op_on_timer, timer, op_timer_free);
  GSource *old = g_atomic_pointer_exchange(&op->extra_source, NULL);
  if (old != NULL) {
    g_source_destroy(old);
    g_source_unref(old);
  }
  VELMORA_HANDOVER_RELEASE(timer);
  VELMORA_HANDOVER_RELEASE(op);
  g_source_attach(source, context != NULL ? context : op->context);
  op_keep_source(op, &op->extra_source, source);
}

static gboolean op_result_valid(gpointer source_object, GAsyncResult *result, gpointer source_tag) {
  return g_task_is_valid(result, source_object) &&
         g_task_get_source_tag(G_TASK(result)) == source_tag;
}

gboolean velmora_op_finish_boolean(gpointer source_object, GAsyncResult *result,
                                   gpointer source_tag, GError **error) {
  g_return_val_if_fail(op_result_valid(source_object, result, source_tag), FALSE);
  gboolean ok = g_task_propagate_boolean(G_TASK(result), error);
  VELMORA_HANDOVER_RELEASE(g_task_get_task_data(G_TASK(result)));
  velmora_error_normalise(error);
  return ok;
}

gssize velmora_op_finish_int(gpointer source_object, GAsyncResult *result, gpointer source_tag,
                             GError **error) {
  g_return_val_if_fail(op_result_valid(source_object, result, source_tag), -1);
  gssize value = g_task_propagate_int(G_TASK(result), error);
  VELMORA_HANDOVER_RELEASE(g_task_get_task_data(G_TASK(result)));
  velmora_error_normalise(error);
  return value;
}

gpointer velmora_op_finish_pointer(gpointer source_object, GAsyncResult *result,
                                   gpointer source_tag, GError **error) {
  g_return_val_if_fail(op_result_valid(source_object, result, source_tag), NULL);
  gpointer value = g_task_propagate_pointer(G_TASK(result), error);
  VELMORA_HANDOVER_RELEASE(g_task_get_task_data(G_TASK(result)));
  velmora_error_normalise(error);
  return value;
}
