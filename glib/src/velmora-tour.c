/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraTour: presets visited in turn, each leg a move that waits for its arrival, then a
 * dwell; built on the camera's public calls. */
#include "velmora-private.h"

typedef struct {
  gint number;
  gchar *name;
} TourStop;

struct _VelmoraTour {
  GObject parent_instance;
  GArray *stops; /* TourStop */
  guint dwell_ms;
  gint speed;
  gboolean loop;
  guint leg_timeout_ms;
};

G_DEFINE_FINAL_TYPE(VelmoraTour, velmora_tour, G_TYPE_OBJECT)

typedef enum {
  PROP_0,
  PROP_DWELL_MS,
  PROP_SPEED,
  PROP_LOOP,
  PROP_LEG_TIMEOUT_MS,
  N_PROPS
} TourProp;
static GParamSpec *props[N_PROPS];
enum { SIGNAL_ARRIVED, N_SIGNALS };
static guint signals[N_SIGNALS];

static void stop_clear(gpointer data) { g_free(((TourStop *)data)->name); }

static void velmora_tour_finalize(GObject *object) {
  VelmoraTour *self = VELMORA_TOUR(object);
  g_array_unref(self->stops);
  G_OBJECT_CLASS(velmora_tour_parent_class)->finalize(object);
}

static void velmora_tour_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  VelmoraTour *self = VELMORA_TOUR(object);
  switch ((TourProp)id) {
    case PROP_DWELL_MS:
      g_value_set_uint(value, self->dwell_ms);
      break;
    case PROP_SPEED:
      g_value_set_int(value, self->speed);
      break;
    case PROP_LOOP:
      g_value_set_boolean(value, self->loop);
      break;
    case PROP_LEG_TIMEOUT_MS:
      g_value_set_uint(value, self->leg_timeout_ms);
      break;
    case PROP_0:
    case N_PROPS:
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void velmora_tour_set_property(GObject *object, guint id, const GValue *value,
                                      GParamSpec *pspec) {
  VelmoraTour *self = VELMORA_TOUR(object);
  switch ((TourProp)id) {
    case PROP_DWELL_MS:
      self->dwell_ms = g_value_get_uint(value);
      break;
    case PROP_SPEED:
      self->speed = g_value_get_int(value);
      break;
    case PROP_LOOP:
      self->loop = g_value_get_boolean(value);
      break;
    case PROP_LEG_TIMEOUT_MS:
      self->leg_timeout_ms = g_value_get_uint(value);
      break;
    case PROP_0:
    case N_PROPS:
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void velmora_tour_class_init(VelmoraTourClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->finalize = velmora_tour_finalize;
  object_class->get_property = velmora_tour_get_property;
  object_class->set_property = velmora_tour_set_property;
  const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
  /**
   * VelmoraTour:dwell-ms:
   *
   * How long the head stays at each preset, in milliseconds.
   *
   * Since: 1.0
   */
  props[PROP_DWELL_MS] = g_param_spec_uint("dwell-ms", NULL, NULL, 0, 86400000, 0, rw);
  /**
   * VelmoraTour:speed:
   *
   * The speed of the legs, percent of the axis speeds 1..100; 0: full speed.
   *
   * Since: 1.0
   */
  props[PROP_SPEED] = g_param_spec_int("speed", NULL, NULL, 0, 100, 0, rw);
  /**
   * VelmoraTour:loop:
   *
   * Whether the tour starts over after its last preset, until cancelled.
   *
   * Since: 1.0
   */
  props[PROP_LOOP] = g_param_spec_boolean("loop", NULL, NULL, FALSE, rw);
  /**
   * VelmoraTour:leg-timeout-ms:
   *
   * How long a leg may take, from its goto to the arrival, in milliseconds; 0:
   * %VELMORA_DEFAULT_TIMEOUT_MS.
   *
   * Since: 1.0
   */
  props[PROP_LEG_TIMEOUT_MS] = g_param_spec_uint("leg-timeout-ms", NULL, NULL, 0, G_MAXUINT, 0, rw);
  g_object_class_install_properties(object_class, N_PROPS, props);
  /**
   * VelmoraTour::arrived:
   * @tour: the tour
   * @index: the stop's place in the tour, from 0
   * @number: the preset number it was added with (0 for a stop by name)
   * @name: (nullable): the preset name it was added with
   *
   * The head arrived at a stop of a running tour, before its dwell.
   *
   * Since: 1.0
   */
  signals[SIGNAL_ARRIVED] =
      g_signal_new("arrived", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL,
                   G_TYPE_NONE, 3, G_TYPE_UINT, G_TYPE_INT, G_TYPE_STRING);
}

static void velmora_tour_init(VelmoraTour *self) {
  self->stops = g_array_new(FALSE, TRUE, sizeof(TourStop));
  g_array_set_clear_func(self->stops, stop_clear);
}

VelmoraTour *velmora_tour_new(void) { return g_object_new(VELMORA_TYPE_TOUR, NULL); }

void velmora_tour_add_preset(VelmoraTour *tour, gint number, const gchar *name) {
  g_return_if_fail(VELMORA_IS_TOUR(tour));
  TourStop stop = {name != NULL ? 0 : number, g_strdup(name)};
  g_array_append_val(tour->stops, stop);
}

guint velmora_tour_get_n_presets(VelmoraTour *tour) {
  g_return_val_if_fail(VELMORA_IS_TOUR(tour), 0);
  return tour->stops->len;
}

/* ---- Running ---- */

typedef struct {
  VelmoraCamera *camera;
  GArray *stops; /* a copy: the tour may change while it runs */
  guint index;
  GCancellable *leg; /* cancelled by the caller's cancellable or the leg's timeout */
  gulong forward;
  GSource *timer; /* the leg's timeout or the dwell */
  GSource *watch; /* the leg cancellable's source: ends a dwell */
  gboolean dwelling;
  gboolean leg_timed_out;
} TourRun;

static void run_free(gpointer data) {
  TourRun *run = data;
  g_clear_object(&run->camera);
  g_array_unref(run->stops);
  g_clear_object(&run->leg);
  if (run->watch != NULL) g_source_unref(run->watch);
  if (run->timer != NULL) {
    g_source_destroy(run->timer);
    g_source_unref(run->timer);
  }
  g_free(run);
}

static void clear_timer(TourRun *run) {
  if (run->timer == NULL) return;
  g_source_destroy(run->timer);
  g_clear_pointer(&run->timer, g_source_unref);
}

static void start_timer(GTask *task, TourRun *run, guint ms, GSourceFunc func) {
  clear_timer(run);
  run->timer = g_timeout_source_new(ms);
  g_source_set_callback(run->timer, func, task, NULL);
  g_source_attach(run->timer, g_task_get_context(task));
}

static void start_leg(GTask *task);

static void finish_run(GTask *task, GError *error) {
  TourRun *run = g_task_get_task_data(task);
  clear_timer(run);
  g_source_destroy(run->watch);
  GCancellable *caller = g_task_get_cancellable(task);
  if (caller != NULL && run->forward != 0) g_cancellable_disconnect(caller, run->forward);
  run->forward = 0;
  if (error != NULL)
    g_task_return_error(task, error);
  else
    g_task_return_boolean(task, TRUE);
  g_object_unref(task);
}

static gboolean on_leg_timeout(gpointer data) {
  GTask *task = data;
  TourRun *run = g_task_get_task_data(task);
  g_clear_pointer(&run->timer, g_source_unref);
  run->leg_timed_out = TRUE;
  /* The leg's cancel stops the head before it completes. */
  g_cancellable_cancel(run->leg);
  return G_SOURCE_REMOVE;
}

static gboolean on_dwell_over(gpointer data) {
  GTask *task = data;
  TourRun *run = g_task_get_task_data(task);
  g_clear_pointer(&run->timer, g_source_unref);
  run->dwelling = FALSE;
  if (g_cancellable_is_cancelled(run->leg)) {
    finish_run(task, g_error_new_literal(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED,
                                         "The tour was cancelled; the head stands at a preset"));
    return G_SOURCE_REMOVE;
  }
  VelmoraTour *tour = g_task_get_source_object(task);
  run->index++;
  if (run->index == run->stops->len) {
    if (!tour->loop) {
      finish_run(task, NULL);
      return G_SOURCE_REMOVE;
    }
    run->index = 0;
  }
  start_leg(task);
  return G_SOURCE_REMOVE;
}

static void on_leg_done(GObject *source, GAsyncResult *result, gpointer data) {
  GTask *task = data;
  TourRun *run = g_task_get_task_data(task);
  GError *error = NULL;
  clear_timer(run);
  if (!velmora_camera_goto_preset_full_finish(VELMORA_CAMERA(source), result, &error)) {
    if (run->leg_timed_out &&
        g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED)) {
      g_clear_error(&error);
      error = g_error_new(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_TIMED_OUT,
                          "The head did not reach stop %u of the tour in time; it was stopped",
                          run->index + 1);
    }
    finish_run(task, error);
    return;
  }
  const TourStop *stop = &g_array_index(run->stops, TourStop, run->index);
  g_signal_emit(g_task_get_source_object(task), signals[SIGNAL_ARRIVED], 0, run->index,
                stop->number, stop->name);
  VelmoraTour *tour = g_task_get_source_object(task);
  /* A cancel during the dwell is seen when it ends, or at once through the leg cancellable's
   * handler below. */
  start_timer(task, run, tour->dwell_ms, on_dwell_over);
  run->dwelling = TRUE;
}

static void start_leg(GTask *task) {
  TourRun *run = g_task_get_task_data(task);
  VelmoraTour *tour = g_task_get_source_object(task);
  const TourStop *stop = &g_array_index(run->stops, TourStop, run->index);
  VelmoraSpeeds speeds = {tour->speed, tour->speed, tour->speed};
  run->leg_timed_out = FALSE;
  start_timer(task, run,
              tour->leg_timeout_ms > 0 ? tour->leg_timeout_ms : VELMORA_DEFAULT_TIMEOUT_MS,
              on_leg_timeout);
  velmora_camera_goto_preset_full_async(run->camera, stop->number, stop->name, &speeds,
                                        VELMORA_MOVE_FLAGS_WAIT, run->leg, on_leg_done, task);
}

/* The caller cancelled: a leg on its way is cancelled (which stops the head); a dwell ends
 * at once. Runs in the thread that cancelled; the dwell's end is handed to the task's
 * context. */
static void on_caller_cancelled(GCancellable *caller, gpointer data) {
  (void)caller;
  GCancellable *leg = data;
  g_cancellable_cancel(leg);
}

static gboolean on_leg_cancelled(GCancellable *leg, gpointer data) {
  (void)leg;
  GTask *task = data;
  TourRun *run = g_task_get_task_data(task);
  /* In a dwell (a leg in flight completes on its own, cancelled). */
  if (run->dwelling) {
    clear_timer(run);
    on_dwell_over(task);
  }
  return G_SOURCE_REMOVE;
}

void velmora_tour_run_async(VelmoraTour *tour, VelmoraCamera *camera, GCancellable *cancellable,
                            GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(VELMORA_IS_TOUR(tour));
  g_return_if_fail(VELMORA_IS_CAMERA(camera));
  g_return_if_fail(cancellable == NULL || G_IS_CANCELLABLE(cancellable));
  GTask *task = g_task_new(tour, cancellable, callback, user_data);
  g_task_set_source_tag(task, velmora_tour_run_async);
  g_task_set_check_cancellable(task, FALSE);
  if (tour->stops->len == 0) {
    g_task_return_new_error(task, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                            "A tour needs at least one preset");
    g_object_unref(task);
    return;
  }
  TourRun *run = g_new0(TourRun, 1);
  run->camera = g_object_ref(camera);
  run->stops = g_array_sized_new(FALSE, TRUE, sizeof(TourStop), tour->stops->len);
  g_array_set_clear_func(run->stops, stop_clear);
  for (guint i = 0; i < tour->stops->len; i++) {
    const TourStop *stop = &g_array_index(tour->stops, TourStop, i);
    TourStop copy = {stop->number, g_strdup(stop->name)};
    g_array_append_val(run->stops, copy);
  }
  run->leg = g_cancellable_new();
  g_task_set_task_data(task, run, run_free);
  /* The leg cancellable's source ends a dwell in the task's context. */
  run->watch = g_cancellable_source_new(run->leg);
  g_source_set_callback(run->watch, G_SOURCE_FUNC(on_leg_cancelled), task, NULL);
  g_source_attach(run->watch, g_task_get_context(task));
  if (cancellable != NULL)
    run->forward = g_cancellable_connect(cancellable, G_CALLBACK(on_caller_cancelled),
                                         g_object_ref(run->leg), g_object_unref);
  start_leg(task);
}

gboolean velmora_tour_run_finish(VelmoraTour *tour, GAsyncResult *result, GError **error) {
  g_return_val_if_fail(VELMORA_IS_TOUR(tour), FALSE);
  g_return_val_if_fail(g_task_is_valid(result, tour), FALSE);
  g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == velmora_tour_run_async, FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  return g_task_propagate_boolean(G_TASK(result), error);
}
