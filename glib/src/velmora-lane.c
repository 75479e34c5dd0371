/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Lanes: each camera's calls in their order, on threads of a shared pool; the path of stops,
 * which waits for nothing; the lock that keeps init and cleanup apart from every call; and
 * the library's own main context. */
#include "velmora-private.h"

/* Held shared by every call into the C library, exclusively by its init and cleanup (the
 * bus layer takes concurrent calls, but not while it is set up or torn down). */
static GRWLock abi_rwlock;

void velmora_abi_lock(void) {
  g_rw_lock_writer_lock(&abi_rwlock);
  VELMORA_HANDOVER_ACQUIRE(&abi_rwlock);
}
void velmora_abi_unlock(void) {
  VELMORA_HANDOVER_RELEASE(&abi_rwlock);
  g_rw_lock_writer_unlock(&abi_rwlock);
}
void velmora_abi_call_begin(void) {
  g_rw_lock_reader_lock(&abi_rwlock);
  VELMORA_HANDOVER_ACQUIRE(&abi_rwlock);
}
void velmora_abi_call_end(void) { g_rw_lock_reader_unlock(&abi_rwlock); }

/* ---- The pools ---- */

/* Both pools start a thread for every job that finds none idle, so a lane never waits for
 * another lane, and a stop never waits for anything. Made on first use, kept for the
 * process. */
static GThreadPool *lane_pool;
static GThreadPool *stop_pool;

typedef struct {
  VelmoraOp *op;
  VelmoraOpFunc func;
} NowJob;

static void lane_drain(VelmoraLane *lane, VelmoraOp *held);

static void lane_pool_run(gpointer data, gpointer pool_data) {
  (void)pool_data;
  VelmoraLane *lane = data;
  VELMORA_HANDOVER_ACQUIRE(lane);
  lane_drain(lane, NULL);
}

static void stop_pool_run(gpointer data, gpointer pool_data) {
  (void)pool_data;
  NowJob *job = data;
  VELMORA_HANDOVER_ACQUIRE(job);
  velmora_op_arrived(job->op);
  velmora_abi_call_begin();
  job->func(job->op);
  velmora_abi_call_end();
  velmora_op_unref(job->op);
  g_free(job);
}

static gpointer make_pools(gpointer unused) {
  (void)unused;
  lane_pool = g_thread_pool_new(lane_pool_run, NULL, -1, FALSE, NULL);
  stop_pool = g_thread_pool_new(stop_pool_run, NULL, -1, FALSE, NULL);
  return NULL;
}

static void ensure_pools(void) {
  static GOnce once = G_ONCE_INIT;
  g_once(&once, make_pools, NULL);
}

void velmora_op_run_now(VelmoraOp *op, VelmoraOpFunc func) {
  ensure_pools();
  NowJob *job = g_new(NowJob, 1);
  job->op = velmora_op_ref(op);
  job->func = func;
  VELMORA_HANDOVER_RELEASE(op);
  VELMORA_HANDOVER_RELEASE(job);
  g_thread_pool_push(stop_pool, job, NULL);
}

/* ---- Lanes ---- */

void velmora_lane_init(VelmoraLane *lane) {
  g_mutex_init(&lane->lock);
  g_queue_init(&lane->waiting);
}

void velmora_lane_clear(VelmoraLane *lane) {
  /* Every waiting op holds the lane's owner, so none is left when it goes. */
  g_warn_if_fail(g_queue_is_empty(&lane->waiting));
  g_mutex_clear(&lane->lock);
}

/* Completes op with CANCELLED when its cancellable fired before anything was sent: its
 * cancel handler may not have run yet (it runs in the op's context), and must then find
 * the op complete rather than stop a head that nothing moved. */
static gboolean cancelled_before_sending(VelmoraOp *op) {
  if (!g_cancellable_is_cancelled(g_task_get_cancellable(op->task))) return FALSE;
  velmora_op_return_error(op,
                          g_error_new_literal(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED,
                                              "Cancelled before it was sent; nothing moved"));
  return TRUE;
}

static void lane_run_op(VelmoraOp *op) {
  velmora_op_arrived(op);
  /* An op that completed while it waited (cancelled, timed out, superseded) sends
   * nothing. */
  if (velmora_op_is_done(op) || cancelled_before_sending(op)) return;
  velmora_abi_call_begin();
  op->work(op);
  velmora_abi_call_end();
}

/* Runs the lane's waiting ops until none is left. held is a reference that the caller
 * gives up; it is released only after the lane's lock was let go for the last time, so the
 * lane's owner (which every op holds) outlives the last touch of the lane. */
static void lane_drain(VelmoraLane *lane, VelmoraOp *held) {
  for (;;) {
    velmora_mutex_lock(&lane->lock);
    VelmoraOp *op = g_queue_pop_head(&lane->waiting);
    lane->current = op;
    if (op == NULL) {
      lane->busy = FALSE;
      velmora_mutex_unlock(&lane->lock);
      break;
    }
    op->start_gen = lane->stop_gen;
    velmora_mutex_unlock(&lane->lock);
    if (held != NULL) velmora_op_unref(held);
    lane_run_op(op);
    held = op;
  }
  if (held != NULL) velmora_op_unref(held);
}

void velmora_lane_submit(VelmoraLane *lane, VelmoraOp *op, VelmoraOpFunc work,
                         gboolean may_run_here) {
  ensure_pools();
  op->work = work;
  op->lane = lane;
  if (cancelled_before_sending(op)) return;
  velmora_mutex_lock(&lane->lock);
  if (!lane->busy && may_run_here) {
    lane->busy = TRUE;
    lane->current = op;
    op->start_gen = lane->stop_gen;
    velmora_mutex_unlock(&lane->lock);
    lane_run_op(op);
    /* Ops that came meanwhile go on in the pool: this caller waits only for its own. */
    velmora_mutex_lock(&lane->lock);
    lane->current = NULL;
    gboolean more = !g_queue_is_empty(&lane->waiting);
    if (!more) lane->busy = FALSE;
    velmora_mutex_unlock(&lane->lock);
    if (more) {
      VELMORA_HANDOVER_RELEASE(lane);
      g_thread_pool_push(lane_pool, lane, NULL);
    }
    return;
  }
  g_queue_push_tail(&lane->waiting, velmora_op_ref(op));
  gboolean start = !lane->busy;
  lane->busy = TRUE;
  velmora_mutex_unlock(&lane->lock);
  if (start) {
    VELMORA_HANDOVER_RELEASE(op);
    VELMORA_HANDOVER_RELEASE(lane);
    g_thread_pool_push(lane_pool, lane, NULL);
  } else {
    VELMORA_HANDOVER_RELEASE(op);
  }
}

gboolean velmora_lane_idle(VelmoraLane *lane) {
  velmora_mutex_lock(&lane->lock);
  gboolean idle = !lane->busy;
  velmora_mutex_unlock(&lane->lock);
  return idle;
}

gboolean velmora_lane_withdraw(VelmoraLane *lane, VelmoraOp *op) {
  velmora_mutex_lock(&lane->lock);
  gboolean found = g_queue_remove(&lane->waiting, op);
  velmora_mutex_unlock(&lane->lock);
  if (found) velmora_op_unref(op);
  return found;
}

GPtrArray *velmora_lane_stop(VelmoraLane *lane) {
  GPtrArray *taken = g_ptr_array_new_with_free_func((GDestroyNotify)velmora_op_unref);
  velmora_mutex_lock(&lane->lock);
  lane->stop_gen++;
  for (GList *link = lane->waiting.head; link != NULL;) {
    GList *next = link->next;
    VelmoraOp *op = link->data;
    if (op->is_motion) {
      g_ptr_array_add(taken, op);
      g_queue_delete_link(&lane->waiting, link);
    }
    link = next;
  }
  velmora_mutex_unlock(&lane->lock);
  return taken;
}

VelmoraOp *velmora_lane_interrupt(VelmoraLane *lane) {
  velmora_mutex_lock(&lane->lock);
  lane->stop_gen++;
  VelmoraOp *current = lane->current != NULL ? velmora_op_ref(lane->current) : NULL;
  velmora_mutex_unlock(&lane->lock);
  return current;
}

gboolean velmora_lane_stopped_since(VelmoraOp *op) {
  VelmoraLane *lane = op->lane;
  if (lane == NULL) return FALSE;
  velmora_mutex_lock(&lane->lock);
  gboolean stopped = lane->stop_gen != op->start_gen;
  velmora_mutex_unlock(&lane->lock);
  return stopped;
}

/* ---- The library's own context ---- */

static gpointer library_thread_run(gpointer data) {
  GMainContext *context = data;
  g_main_context_push_thread_default(context);
  g_autoptr(GMainLoop) loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
  return NULL;
}

static gpointer make_library_context(gpointer unused) {
  (void)unused;
  GMainContext *context = g_main_context_new();
  g_thread_unref(g_thread_new("velmora-timers", library_thread_run, context));
  return context;
}

GMainContext *velmora_library_context(void) {
  static GOnce once = G_ONCE_INIT;
  return g_once(&once, make_library_context, NULL);
}
