/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The synchronous variants' engine: an _async call run on a private main context. */
#include "velmora-private.h"

typedef struct {
  GAsyncResult *result;
  gboolean timed_out;
  GCancellable *cancellable; /* ours: cancelled by the timeout */
} SyncState;

static void sync_on_done(GObject *source, GAsyncResult *result, gpointer data) {
  (void)source;
  SyncState *state = data;
  state->result = g_object_ref(result);
}

static gboolean sync_on_timeout(gpointer data) {
  SyncState *state = data;
  state->timed_out = TRUE;
  g_cancellable_cancel(state->cancellable);
  return G_SOURCE_REMOVE;
}

static void sync_forward_cancel(GCancellable *caller, gpointer data) {
  (void)caller;
  g_cancellable_cancel(G_CANCELLABLE(data));
}

/* Set while a sync call with the default timeout and no cancellable starts its work. */
static _Thread_local gboolean may_run_here;

gboolean velmora_sync_may_run_here(void) { return may_run_here; }

GAsyncResult *velmora_sync_run(VelmoraStartFunc start, gpointer data, guint timeout_ms,
                               GCancellable *cancellable, gboolean *timed_out) {
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  SyncState state = {NULL, FALSE, g_cancellable_new()};
  gulong forward = 0;
  if (cancellable != NULL)
    forward = g_cancellable_connect(cancellable, G_CALLBACK(sync_forward_cancel),
                                    g_object_ref(state.cancellable), g_object_unref);
  GSource *timer = g_timeout_source_new(timeout_ms > 0 ? timeout_ms : VELMORA_DEFAULT_TIMEOUT_MS);
  g_source_set_callback(timer, sync_on_timeout, &state, NULL);
  g_source_attach(timer, context);

  /* With nothing that could end it earlier, the call may run in this thread: its own
   * blocking round trip is bounded by the same default. */
  may_run_here =
      cancellable == NULL && (timeout_ms == 0 || timeout_ms >= VELMORA_DEFAULT_TIMEOUT_MS);
  start(data, state.cancellable, sync_on_done, &state);
  may_run_here = FALSE;
  while (state.result == NULL) g_main_context_iteration(context, TRUE);

  g_source_destroy(timer);
  g_source_unref(timer);
  if (cancellable != NULL) g_cancellable_disconnect(cancellable, forward);
  g_object_unref(state.cancellable);
  /* Let the private context release what the finished task attached to it. */
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  velmora_op_release_pending();
  *timed_out = state.timed_out;
  return state.result;
}

void velmora_sync_fix_error(GError **error, gboolean timed_out) {
  if (!timed_out || error == NULL || *error == NULL) return;
  if (!g_error_matches(*error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED)) return;
  g_clear_error(error);
  g_set_error_literal(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_TIMED_OUT,
                      "The call did not complete within its timeout");
}
