/* VelmoraCamera: one channel's head: its state from events and the status cache, and every
 * operation on it. */
#include <math.h>
#include <string.h>

#include "velmora-private.h"

#define WAIT_POLL_MS 50
#define MOTION_POLL_MS 100

struct _VelmoraCamera {
  GObject parent_instance;
  VelmoraClient *client;
  gint channel;
  /* Client thread only: */
  gdouble pan, tilt, zoom;
  gboolean moving;
  gboolean have_limits;
  gdouble limits[6]; /* pan min/max, tilt min/max, zoom min/max */
  gint current_preset;
  gchar *current_preset_name;
  gint pending_preset; /* a goto to it was accepted; current once the head stops */
  gchar *pending_preset_name;
  gboolean pending_set;
  guint subscription;
  guint event_key;
  GSource *motion_poll;
  /* Atomic: written by the worker, read anywhere. */
  gint caps_known;
  gint move_caps;
  gint extra_caps;
  /* Guards waiters (ops of wait_stopped, from any thread's context) and preset_numbers
   * (name -> number learned from this client's calls, written by the worker). */
  GMutex lock;
  GPtrArray *waiters;
  GHashTable *preset_numbers;
};

G_DEFINE_FINAL_TYPE(VelmoraCamera, velmora_camera, G_TYPE_OBJECT)

enum {
  PROP_0,
  PROP_CHANNEL,
  PROP_PAN,
  PROP_TILT,
  PROP_ZOOM,
  PROP_MOVING,
  PROP_PAN_MIN,
  PROP_PAN_MAX,
  PROP_TILT_MIN,
  PROP_TILT_MAX,
  PROP_ZOOM_MIN,
  PROP_ZOOM_MAX,
  PROP_MOVE_CAPABILITIES,
  PROP_EXTRA_CAPABILITIES,
  PROP_CURRENT_PRESET,
  PROP_CURRENT_PRESET_NAME,
  N_PROPS
};
static GParamSpec *camera_props[N_PROPS];

enum { SIGNAL_MOTION_STARTED, SIGNAL_MOTION_STOPPED, N_SIGNALS };
static guint camera_signals[N_SIGNALS];

/* Motion event subscriptions: key -> GWeakRef of the camera, so that an event queued before
 * the camera went away finds nothing. Guarded by registry_lock. */
static GHashTable *event_registry;
static guint next_event_key;
static GMutex registry_lock;

static void weak_ref_free(gpointer data) {
  g_weak_ref_clear(data);
  g_free(data);
}

/* ---- State (client thread) ---- */

static void set_double(VelmoraCamera *self, gdouble *field, gdouble value, guint prop) {
  if (*field == value) return;
  *field = value;
  g_object_notify_by_pspec(G_OBJECT(self), camera_props[prop]);
}

static void set_current_preset(VelmoraCamera *self, gint number, const gchar *name) {
  gboolean number_changed = self->current_preset != number;
  gboolean name_changed = g_strcmp0(self->current_preset_name, name) != 0;
  self->current_preset = number;
  if (name_changed) {
    g_free(self->current_preset_name);
    self->current_preset_name = g_strdup(name);
  }
  if (number_changed) g_object_notify_by_pspec(G_OBJECT(self), camera_props[PROP_CURRENT_PRESET]);
  if (name_changed)
    g_object_notify_by_pspec(G_OBJECT(self), camera_props[PROP_CURRENT_PRESET_NAME]);
}

static void set_position(VelmoraCamera *self, gdouble pan, gdouble tilt, gdouble zoom,
                         gboolean moving) {
  g_object_freeze_notify(G_OBJECT(self));
  set_double(self, &self->pan, pan, PROP_PAN);
  set_double(self, &self->tilt, tilt, PROP_TILT);
  set_double(self, &self->zoom, zoom, PROP_ZOOM);
  if (self->moving != moving) {
    self->moving = moving;
    g_object_notify_by_pspec(G_OBJECT(self), camera_props[PROP_MOVING]);
  }
  /* A goto to a preset has ended: the head is there. */
  if (!moving && self->pending_set) {
    self->pending_set = FALSE;
    set_current_preset(self, self->pending_preset, self->pending_preset_name);
  }
  g_object_thaw_notify(G_OBJECT(self));
}

gboolean velmora_camera_refresh(VelmoraCamera *camera, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  g_autofree PTZStatus *status = NULL;
  GError *abi_error = NULL;
  if (!velmora_get_ptz_status(camera->channel, &status, &abi_error)) {
    velmora_error_from_abi(error, abi_error, "Reading the status cache");
    return FALSE;
  }
  gboolean moving = status->pan_status || status->tilt_status || status->zoom_status;
  set_position(camera, status->pan_deg, status->tilt_deg, status->zoom_mag, moving);
  g_autofree PTZLimits *limits = NULL;
  if (velmora_get_ptz_limits(camera->channel, &limits, NULL)) {
    const gint32 raw[6] = {limits->min_pan,  limits->max_pan,  limits->min_tilt,
                           limits->max_tilt, limits->min_zoom, limits->max_zoom};
    g_object_freeze_notify(G_OBJECT(camera));
    for (int i = 0; i < 6; i++)
      set_double(camera, &camera->limits[i], raw[i] / 100.0, PROP_PAN_MIN + i);
    camera->have_limits = TRUE;
    g_object_thaw_notify(G_OBJECT(camera));
  }
  return TRUE;
}

static gboolean on_motion_poll(gpointer data) {
  velmora_camera_refresh(data, NULL);
  return G_SOURCE_CONTINUE;
}

static void complete_waiters(VelmoraCamera *self) {
  velmora_mutex_lock(&self->lock);
  g_autoptr(GPtrArray) waiters = g_steal_pointer(&self->waiters);
  self->waiters = g_ptr_array_new_with_free_func((GDestroyNotify)velmora_op_unref);
  velmora_mutex_unlock(&self->lock);
  for (guint i = 0; i < waiters->len; i++) velmora_op_return_boolean(waiters->pdata[i], TRUE);
}

static void on_ptz_action(GVariant *parameters, gpointer user_data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(isddd)"))) return;
  velmora_mutex_lock(&registry_lock);
  GWeakRef *ref = event_registry != NULL ? g_hash_table_lookup(event_registry, user_data) : NULL;
  g_autoptr(VelmoraCamera) self = ref != NULL ? g_weak_ref_get(ref) : NULL;
  velmora_mutex_unlock(&registry_lock);
  if (self == NULL) return;
  gint channel = 0;
  const gchar *action = NULL;
  gdouble pan = 0, tilt = 0, zoom = 0;
  g_variant_get(parameters, "(i&sddd)", &channel, &action, &pan, &tilt, &zoom);
  if (channel != self->channel) return;
  if (g_strcmp0(action, "moving") == 0) {
    set_position(self, pan, tilt, zoom, TRUE);
    set_current_preset(self, 0, NULL);
    if (self->motion_poll == NULL) {
      self->motion_poll = g_timeout_source_new(MOTION_POLL_MS);
      g_source_set_callback(self->motion_poll, on_motion_poll, self, NULL);
      g_source_attach(self->motion_poll, g_main_context_get_thread_default());
    }
    g_signal_emit(self, camera_signals[SIGNAL_MOTION_STARTED], 0, pan, tilt, zoom);
  } else if (g_strcmp0(action, "stopped") == 0) {
    if (self->motion_poll != NULL) {
      g_source_destroy(self->motion_poll);
      g_clear_pointer(&self->motion_poll, g_source_unref);
    }
    set_position(self, pan, tilt, zoom, FALSE);
    g_signal_emit(self, camera_signals[SIGNAL_MOTION_STOPPED], 0, pan, tilt, zoom);
    complete_waiters(self);
  }
}

/* ---- Object ---- */

static void velmora_camera_dispose(GObject *object) {
  VelmoraCamera *self = VELMORA_CAMERA(object);
  if (self->subscription != 0) {
    velmora_abi_lock();
    velmora_unsubscribe_event(self->subscription, NULL);
    velmora_abi_unlock();
    self->subscription = 0;
  }
  if (self->event_key != 0) {
    velmora_mutex_lock(&registry_lock);
    g_hash_table_remove(event_registry, GUINT_TO_POINTER(self->event_key));
    velmora_mutex_unlock(&registry_lock);
    self->event_key = 0;
  }
  if (self->motion_poll != NULL) {
    g_source_destroy(self->motion_poll);
    g_clear_pointer(&self->motion_poll, g_source_unref);
  }
  if (self->client != NULL) {
    velmora_client_forget_camera(self->client, self->channel);
    g_clear_object(&self->client);
  }
  G_OBJECT_CLASS(velmora_camera_parent_class)->dispose(object);
}

static void velmora_camera_finalize(GObject *object) {
  VelmoraCamera *self = VELMORA_CAMERA(object);
  g_ptr_array_unref(self->waiters);
  g_hash_table_unref(self->preset_numbers);
  g_free(self->current_preset_name);
  g_free(self->pending_preset_name);
  g_mutex_clear(&self->lock);
  G_OBJECT_CLASS(velmora_camera_parent_class)->finalize(object);
}

static void velmora_camera_get_property(GObject *object, guint id, GValue *value,
                                        GParamSpec *pspec) {
  VelmoraCamera *self = VELMORA_CAMERA(object);
  switch (id) {
    case PROP_CHANNEL:
      g_value_set_int(value, self->channel);
      break;
    case PROP_PAN:
      g_value_set_double(value, self->pan);
      break;
    case PROP_TILT:
      g_value_set_double(value, self->tilt);
      break;
    case PROP_ZOOM:
      g_value_set_double(value, self->zoom);
      break;
    case PROP_MOVING:
      g_value_set_boolean(value, self->moving);
      break;
    case PROP_PAN_MIN:
    case PROP_PAN_MAX:
    case PROP_TILT_MIN:
    case PROP_TILT_MAX:
    case PROP_ZOOM_MIN:
    case PROP_ZOOM_MAX:
      g_value_set_double(value, self->limits[id - PROP_PAN_MIN]);
      break;
    case PROP_MOVE_CAPABILITIES:
      g_value_set_flags(value, velmora_camera_get_move_capabilities(self));
      break;
    case PROP_EXTRA_CAPABILITIES:
      g_value_set_flags(value, velmora_camera_get_extra_capabilities(self));
      break;
    case PROP_CURRENT_PRESET:
      g_value_set_int(value, self->current_preset);
      break;
    case PROP_CURRENT_PRESET_NAME:
      g_value_set_string(value, self->current_preset_name);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static GParamSpec *double_prop(const gchar *name) {
  return g_param_spec_double(name, NULL, NULL, -G_MAXDOUBLE, G_MAXDOUBLE, 0,
                             G_PARAM_READABLE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY);
}

static void velmora_camera_class_init(VelmoraCameraClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = velmora_camera_dispose;
  object_class->finalize = velmora_camera_finalize;
  object_class->get_property = velmora_camera_get_property;
  const GParamFlags ro = G_PARAM_READABLE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY;
  /**
   * VelmoraCamera:channel:
   *
   * The video channel.
   */
  camera_props[PROP_CHANNEL] = g_param_spec_int("channel", NULL, NULL, 1, G_MAXINT, 1, ro);
  /**
   * VelmoraCamera:pan:
   *
   * Pan in degrees, from the last motion event or status cache read.
   */
  camera_props[PROP_PAN] = double_prop("pan");
  /**
   * VelmoraCamera:tilt:
   *
   * Tilt in degrees.
   */
  camera_props[PROP_TILT] = double_prop("tilt");
  /**
   * VelmoraCamera:zoom:
   *
   * Zoom ratio (1.0 = 1x).
   */
  camera_props[PROP_ZOOM] = double_prop("zoom");
  /**
   * VelmoraCamera:moving:
   *
   * Whether the head moves.
   */
  camera_props[PROP_MOVING] = g_param_spec_boolean("moving", NULL, NULL, FALSE, ro);
  /**
   * VelmoraCamera:pan-min:
   *
   * Lowest pan in degrees.
   */
  camera_props[PROP_PAN_MIN] = double_prop("pan-min");
  /**
   * VelmoraCamera:pan-max:
   *
   * Highest pan in degrees.
   */
  camera_props[PROP_PAN_MAX] = double_prop("pan-max");
  /**
   * VelmoraCamera:tilt-min:
   *
   * Lowest tilt in degrees.
   */
  camera_props[PROP_TILT_MIN] = double_prop("tilt-min");
  /**
   * VelmoraCamera:tilt-max:
   *
   * Highest tilt in degrees.
   */
  camera_props[PROP_TILT_MAX] = double_prop("tilt-max");
  /**
   * VelmoraCamera:zoom-min:
   *
   * Lowest zoom ratio.
   */
  camera_props[PROP_ZOOM_MIN] = double_prop("zoom-min");
  /**
   * VelmoraCamera:zoom-max:
   *
   * Highest zoom ratio.
   */
  camera_props[PROP_ZOOM_MAX] = double_prop("zoom-max");
  /**
   * VelmoraCamera:move-capabilities:
   *
   * The driver's move capabilities.
   */
  camera_props[PROP_MOVE_CAPABILITIES] =
      g_param_spec_flags("move-capabilities", NULL, NULL, VELMORA_TYPE_MOVE_CAPABILITIES, 0x3f, ro);
  /**
   * VelmoraCamera:extra-capabilities:
   *
   * The driver's extra capabilities.
   */
  camera_props[PROP_EXTRA_CAPABILITIES] = g_param_spec_flags(
      "extra-capabilities", NULL, NULL, VELMORA_TYPE_EXTRA_CAPABILITIES, 0x1f, ro);
  /**
   * VelmoraCamera:current-preset:
   *
   * The number of the preset the head stands at, 0: none known.
   */
  camera_props[PROP_CURRENT_PRESET] =
      g_param_spec_int("current-preset", NULL, NULL, 0, G_MAXINT, 0, ro);
  /**
   * VelmoraCamera:current-preset-name:
   *
   * The name of the preset the head stands at, if known.
   */
  camera_props[PROP_CURRENT_PRESET_NAME] =
      g_param_spec_string("current-preset-name", NULL, NULL, NULL, ro);
  g_object_class_install_properties(object_class, N_PROPS, camera_props);

  /**
   * VelmoraCamera::motion-started:
   * @camera: the camera
   * @pan: pan in degrees where the head starts
   * @tilt: tilt in degrees
   * @zoom: zoom ratio
   *
   * The head started to move (the Coordinator's "moving" event), on the client context.
   */
  camera_signals[SIGNAL_MOTION_STARTED] =
      g_signal_new("motion-started", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, NULL, NULL,
                   NULL, G_TYPE_NONE, 3, G_TYPE_DOUBLE, G_TYPE_DOUBLE, G_TYPE_DOUBLE);
  /**
   * VelmoraCamera::motion-stopped:
   * @camera: the camera
   * @pan: pan in degrees where the head stopped
   * @tilt: tilt in degrees
   * @zoom: zoom ratio
   *
   * The head stopped (the Coordinator's "stopped" event), on the client context.
   */
  camera_signals[SIGNAL_MOTION_STOPPED] =
      g_signal_new("motion-stopped", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, NULL, NULL,
                   NULL, G_TYPE_NONE, 3, G_TYPE_DOUBLE, G_TYPE_DOUBLE, G_TYPE_DOUBLE);
}

static void velmora_camera_init(VelmoraCamera *self) {
  g_mutex_init(&self->lock);
  self->waiters = g_ptr_array_new_with_free_func((GDestroyNotify)velmora_op_unref);
  self->preset_numbers = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
  self->zoom = 1.0;
  self->move_caps = 0x3f;
  self->extra_caps = 0x1f;
}

VelmoraCamera *velmora_camera_new(VelmoraClient *client, gint channel, GError **error) {
  g_autoptr(VelmoraCamera) self = g_object_new(VELMORA_TYPE_CAMERA, NULL);
  self->client = g_object_ref(client);
  self->channel = channel;
  velmora_camera_refresh(self, NULL);

  velmora_mutex_lock(&registry_lock);
  if (event_registry == NULL)
    event_registry = g_hash_table_new_full(NULL, NULL, NULL, weak_ref_free);
  self->event_key = ++next_event_key;
  GWeakRef *ref = g_new0(GWeakRef, 1);
  g_weak_ref_init(ref, self);
  g_hash_table_insert(event_registry, GUINT_TO_POINTER(self->event_key), ref);
  velmora_mutex_unlock(&registry_lock);

  /* Events arrive in this thread's thread-default context: the client context. */
  GError *abi_error = NULL;
  velmora_abi_lock();
  self->subscription = velmora_subscribe_event_ptz_moving(
      channel, on_ptz_action, GUINT_TO_POINTER(self->event_key), &abi_error);
  velmora_abi_unlock();
  if (self->subscription == 0) {
    velmora_error_from_abi(error, abi_error, "Subscribing to the motion events");
    return NULL;
  }
  return g_steal_pointer(&self);
}

/* ---- Getters ---- */

gint velmora_camera_get_channel(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), 0);
  return camera->channel;
}

VelmoraClient *velmora_camera_get_client(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  return camera->client;
}

gdouble velmora_camera_get_pan(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), 0);
  return camera->pan;
}

gdouble velmora_camera_get_tilt(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), 0);
  return camera->tilt;
}

gdouble velmora_camera_get_zoom(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), 0);
  return camera->zoom;
}

gboolean velmora_camera_get_moving(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  return camera->moving;
}

gboolean velmora_camera_get_limits(VelmoraCamera *camera, gdouble *pan_min, gdouble *pan_max,
                                   gdouble *tilt_min, gdouble *tilt_max, gdouble *zoom_min,
                                   gdouble *zoom_max) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  gdouble *out[6] = {pan_min, pan_max, tilt_min, tilt_max, zoom_min, zoom_max};
  for (int i = 0; i < 6; i++)
    if (out[i] != NULL) *out[i] = camera->limits[i];
  return camera->have_limits;
}

gboolean velmora_camera_clamp(VelmoraCamera *camera, VelmoraAxes axes, gdouble *pan, gdouble *tilt,
                              gdouble *zoom) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  if (!camera->have_limits) return FALSE;
  gdouble *values[3] = {pan, tilt, zoom};
  const VelmoraAxes bits[3] = {VELMORA_AXES_PAN, VELMORA_AXES_TILT, VELMORA_AXES_ZOOM};
  gboolean clamped = FALSE;
  for (int i = 0; i < 3; i++) {
    if (!(axes & bits[i]) || values[i] == NULL) continue;
    gdouble v = CLAMP(*values[i], camera->limits[2 * i], camera->limits[2 * i + 1]);
    if (v != *values[i]) clamped = TRUE;
    *values[i] = v;
  }
  return clamped;
}

VelmoraMoveCapabilities velmora_camera_get_move_capabilities(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), 0);
  return (VelmoraMoveCapabilities)g_atomic_int_get(&camera->move_caps);
}

VelmoraExtraCapabilities velmora_camera_get_extra_capabilities(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), 0);
  return (VelmoraExtraCapabilities)g_atomic_int_get(&camera->extra_caps);
}

gint velmora_camera_get_current_preset(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), 0);
  return camera->current_preset;
}

const gchar *velmora_camera_get_current_preset_name(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  return camera->current_preset_name;
}

/* ---- Operations ---- */

typedef enum {
  KIND_MOVE_TO,
  KIND_MOVE_BY,
  KIND_CONTINUOUS,
  KIND_STOP,
  KIND_HOME,
  KIND_GOTO_PRESET,
  KIND_WAIT,
  KIND_LIST_PRESETS,
  KIND_CREATE_PRESET,
  KIND_SET_PRESET,
  KIND_REMOVE_PRESET,
  KIND_CAPABILITIES,
  KIND_MOVE_EXT,
  KIND_AUXILIARY,
  KIND_OSD_MENU,
  KIND_IMAGE,
  KIND_QUEUE,
} OpKind;

typedef struct {
  VelmoraCamera *camera;
  OpKind kind;
  gchar *tag;
  gint caller_number;
  VelmoraAxes axes;
  gdouble v[3];
  gint speed;
  guint duration_ms;
  gint number;
  gchar *name;
  gboolean flag;
  gint ints[28];
  gint stop_sent; /* atomic: continuous moves send their stop once */
  /* Atomic: set by the worker, taken by _finish (finish_apply, maybe in another thread
   * and, after a timeout, earlier): what the accepted command changes in the camera. */
  gint caps_changed;
  gint has_update;
  gint update_number;
  gchar *update_name;
} CamArgs;

static void cam_args_free(gpointer data) {
  CamArgs *args = data;
  g_object_unref(args->camera);
  g_free(args->tag);
  g_free(args->name);
  g_free(args->update_name);
  g_free(args);
}

static void finish_apply(VelmoraCamera *camera, GAsyncResult *result);

static CamArgs *cam_args_new(VelmoraCamera *camera, OpKind kind) {
  CamArgs *args = g_new0(CamArgs, 1);
  args->camera = g_object_ref(camera);
  args->kind = kind;
  args->tag = velmora_client_dup_caller_tag(camera->client);
  args->caller_number = velmora_client_caller_number(camera->client);
  return args;
}

static VelmoraOp *cam_op_new(VelmoraCamera *camera, OpKind kind, GCancellable *cancellable,
                             GAsyncReadyCallback callback, gpointer user_data, gpointer tag) {
  return velmora_op_new(camera, cancellable, callback, user_data, tag, cam_args_new(camera, kind),
                        cam_args_free);
}

static gboolean fail_early(VelmoraOp *op, VelmoraClientError code, const gchar *format, ...)
    G_GNUC_PRINTF(3, 4);

/* Completes op with an argument error; nothing is sent. Returns FALSE for the caller's
 * return. */
static gboolean fail_early(VelmoraOp *op, VelmoraClientError code, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  velmora_op_return_error(op, g_error_new_literal(VELMORA_CLIENT_ERROR, code, message));
  return FALSE;
}

static gboolean check_speed(VelmoraOp *op, gint speed) {
  if (speed >= 0 && speed <= 100) return TRUE;
  return fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                    "The speed %d is outside 1..100 percent (0: full speed)", speed);
}

static gboolean check_finite(VelmoraOp *op, const gdouble *v) {
  if (isfinite(v[0]) && isfinite(v[1]) && isfinite(v[2])) return TRUE;
  return fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                    "Pan, tilt and zoom must be finite numbers");
}

static gboolean check_preset(VelmoraOp *op, VelmoraCamera *camera, gint number, const gchar *name) {
  if (name != NULL) {
    gsize length = strlen(name);
    if (length >= 1 && length <= 256) return TRUE;
    return fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                      "A preset name must be 1..256 bytes long");
  }
  gint max = velmora_client_get_max_presets(camera->client);
  if (number >= 1 && number <= max) return TRUE;
  return fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE, "The preset number %d is outside 1..%d",
                    number, max);
}

/* Client-thread updates after an accepted command: applied by _finish when it runs in the
 * client's thread (the usual case, and every _sync call made there), else handed to the
 * client context. */
typedef struct {
  VelmoraCamera *camera;
  OpKind kind;
  gboolean caps_changed;
  gboolean has_update;
  gint number;
  gchar *name;
} Update;

static void update_free(gpointer data) {
  Update *u = data;
  g_object_unref(u->camera);
  g_free(u->name);
  g_free(u);
}

static gboolean apply_update(gpointer data) {
  Update *u = data;
  VelmoraCamera *self = u->camera;
  if (u->caps_changed) {
    g_object_notify_by_pspec(G_OBJECT(self), camera_props[PROP_MOVE_CAPABILITIES]);
    g_object_notify_by_pspec(G_OBJECT(self), camera_props[PROP_EXTRA_CAPABILITIES]);
  }
  if (!u->has_update) return G_SOURCE_REMOVE;
  switch (u->kind) {
    case KIND_GOTO_PRESET:
      /* Current once the head stops there; the stop may have come already. */
      velmora_camera_refresh(self, NULL);
      if (!self->moving) {
        set_current_preset(self, u->number, u->name);
      } else {
        g_free(self->pending_preset_name);
        self->pending_preset = u->number;
        self->pending_preset_name = g_strdup(u->name);
        self->pending_set = TRUE;
      }
      break;
    case KIND_CREATE_PRESET:
    case KIND_SET_PRESET:
      velmora_camera_refresh(self, NULL);
      if (!self->moving) set_current_preset(self, u->number, u->name);
      break;
    case KIND_REMOVE_PRESET:
      if ((u->name != NULL && g_strcmp0(u->name, self->current_preset_name) == 0) ||
          (u->name == NULL && u->number == self->current_preset))
        set_current_preset(self, 0, NULL);
      break;
    default:
      /* Any other motion: the head leaves its preset. */
      self->pending_set = FALSE;
      set_current_preset(self, 0, NULL);
      break;
  }
  return G_SOURCE_REMOVE;
}

/* Worker: records what finish_apply will change. */
static void post_update(CamArgs *a, gint number, const gchar *name) {
  g_atomic_int_set(&a->update_number, number);
  g_free(g_atomic_pointer_exchange(&a->update_name, g_strdup(name)));
  g_atomic_int_set(&a->has_update, 1);
}

static void finish_apply(VelmoraCamera *camera, GAsyncResult *result) {
  if (!G_IS_TASK(result) || !g_task_is_valid(result, camera)) return;
  velmora_op_result_arrived(result);
  CamArgs *a = g_task_get_task_data(G_TASK(result));
  if (a == NULL) return;
  gboolean caps_changed = g_atomic_int_exchange(&a->caps_changed, 0);
  gboolean has_update = g_atomic_int_exchange(&a->has_update, 0);
  if (!caps_changed && !has_update) return;
  Update *u = g_new0(Update, 1);
  u->camera = g_object_ref(camera);
  u->kind = a->kind;
  u->caps_changed = caps_changed;
  u->has_update = has_update;
  u->number = g_atomic_int_get(&a->update_number);
  u->name = g_atomic_pointer_exchange(&a->update_name, NULL);
  velmora_client_dispatch(camera->client, apply_update, u, update_free);
}

static gint known_number(VelmoraCamera *camera, const gchar *name) {
  velmora_mutex_lock(&camera->lock);
  gint number = GPOINTER_TO_INT(g_hash_table_lookup(camera->preset_numbers, name));
  velmora_mutex_unlock(&camera->lock);
  return number;
}

/* The name of a preset number this client learned, or NULL. */
static gchar *known_name(VelmoraCamera *camera, gint number) {
  gchar *name = NULL;
  velmora_mutex_lock(&camera->lock);
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, camera->preset_numbers);
  while (name == NULL && g_hash_table_iter_next(&iter, &key, &value))
    if (GPOINTER_TO_INT(value) == number) name = g_strdup(key);
  velmora_mutex_unlock(&camera->lock);
  return name;
}

static void learn_number(VelmoraCamera *camera, const gchar *name, gint number) {
  velmora_mutex_lock(&camera->lock);
  if (number > 0)
    g_hash_table_insert(camera->preset_numbers, g_strdup(name), GINT_TO_POINTER(number));
  else
    g_hash_table_remove(camera->preset_numbers, name);
  velmora_mutex_unlock(&camera->lock);
}

static void forget_number(VelmoraCamera *camera, gint number) {
  velmora_mutex_lock(&camera->lock);
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, camera->preset_numbers);
  while (g_hash_table_iter_next(&iter, NULL, &value))
    if (GPOINTER_TO_INT(value) == number) g_hash_table_iter_remove(&iter);
  velmora_mutex_unlock(&camera->lock);
}

/* Worker: reads the driver capabilities once per camera (refresh_capabilities re-reads). */
static gboolean ensure_caps(CamArgs *a, gboolean force, GError **error) {
  VelmoraCamera *camera = a->camera;
  if (!force && g_atomic_int_get(&camera->caps_known)) return TRUE;
  g_autofree PTZDriverCapabilities *caps = NULL;
  GError *abi_error = NULL;
  if (!velmora_get_ptz_driver_capabilities(camera->channel, &caps, &abi_error)) {
    velmora_error_from_abi(error, abi_error, "Reading the driver capabilities");
    return FALSE;
  }
  g_clear_error(&abi_error);
  gboolean changed = g_atomic_int_get(&camera->move_caps) != caps->move_capabilities ||
                     g_atomic_int_get(&camera->extra_caps) != caps->extra_capabilities;
  g_atomic_int_set(&camera->move_caps, caps->move_capabilities);
  g_atomic_int_set(&camera->extra_caps, caps->extra_capabilities);
  g_atomic_int_set(&camera->caps_known, 1);
  if (changed) g_atomic_int_set(&a->caps_changed, 1);
  return TRUE;
}

static gboolean require(GError **error, gint have, gint need, const gchar *what) {
  if ((have & need) == need) return TRUE;
  g_set_error(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_SUPPORTED,
              "The camera's driver cannot %s (its capabilities rule it out); nothing was sent",
              what);
  return FALSE;
}

static gint axis_caps(VelmoraAxes axes) {
  return ((axes & VELMORA_AXES_PAN) ? VELMORA_MOVE_CAPABILITIES_PAN : 0) |
         ((axes & VELMORA_AXES_TILT) ? VELMORA_MOVE_CAPABILITIES_TILT : 0) |
         ((axes & VELMORA_AXES_ZOOM) ? VELMORA_MOVE_CAPABILITIES_ZOOM : 0);
}

/* Worker: checks what the driver can do before op's command is sent. */
static gboolean check_caps(CamArgs *a, GError **error) {
  VelmoraCamera *camera = a->camera;
  if (!ensure_caps(a, a->kind == KIND_CAPABILITIES, error)) return FALSE;
  gint move = g_atomic_int_get(&camera->move_caps);
  gint extra = g_atomic_int_get(&camera->extra_caps);
  switch (a->kind) {
    case KIND_MOVE_TO:
      return require(error, move, VELMORA_MOVE_CAPABILITIES_ABSOLUTE | axis_caps(a->axes),
                     "move these axes to absolute positions");
    case KIND_MOVE_BY:
      return require(error, move, VELMORA_MOVE_CAPABILITIES_RELATIVE | axis_caps(a->axes),
                     "move these axes by relative amounts");
    case KIND_CONTINUOUS: {
      VelmoraAxes axes = (a->v[0] != 0 ? VELMORA_AXES_PAN : 0) |
                         (a->v[1] != 0 ? VELMORA_AXES_TILT : 0) |
                         (a->v[2] != 0 ? VELMORA_AXES_ZOOM : 0);
      return require(error, move, axis_caps(axes), "move these axes");
    }
    case KIND_GOTO_PRESET:
    case KIND_LIST_PRESETS:
    case KIND_CREATE_PRESET:
    case KIND_SET_PRESET:
    case KIND_REMOVE_PRESET:
      return require(error, move, VELMORA_MOVE_CAPABILITIES_PRESETS, "keep presets");
    case KIND_MOVE_EXT:
      return require(error, extra, VELMORA_EXTRA_CAPABILITIES_EXTENDED_MOVE, "take extended moves");
    case KIND_AUXILIARY:
      return require(error, extra, VELMORA_EXTRA_CAPABILITIES_AUXILIARY, "take auxiliary commands");
    case KIND_OSD_MENU:
      return require(error, extra, VELMORA_EXTRA_CAPABILITIES_OSD_MENU, "show the on-screen menu");
    case KIND_IMAGE:
      return require(error, extra, VELMORA_EXTRA_CAPABILITIES_IMAGE, "take image commands");
    case KIND_QUEUE:
      return require(error, extra, VELMORA_EXTRA_CAPABILITIES_QUEUE, "keep a queue");
    default:
      return TRUE;
  }
}

static gboolean send_move(CamArgs *a, const VelmoraMoveValues *v, GError **error) {
  GError *abi_error = NULL;
  if (velmora_move_ptz_orvex(TRUE, a->camera->channel, a->tag, a->caller_number, v->pan,
                             v->pan_mode, v->tilt, v->tilt_mode, v->zoom, v->zoom_mode, v->speed,
                             NULL, NULL, &abi_error))
    return TRUE;
  velmora_error_from_abi(error, abi_error, "The move");
  return FALSE;
}

static gboolean send_stop(CamArgs *a, GError **error) {
  VelmoraMoveValues v;
  velmora_motion_stop(&v);
  return send_move(a, &v, error);
}

static void stop_then_finish_work(VelmoraOp *op);

static gboolean on_continuous_elapsed(gpointer data) {
  velmora_op_run_in_worker(data, stop_then_finish_work);
  return G_SOURCE_REMOVE;
}

/* Worker: the stop that ends a continuous move, then the result. */
static void stop_then_finish_work(VelmoraOp *op) {
  CamArgs *a = op->data;
  if (!g_atomic_int_compare_and_exchange(&a->stop_sent, 0, 1)) return;
  GError *error = NULL;
  gboolean cancelled = g_cancellable_is_cancelled(g_task_get_cancellable(op->task));
  if (!send_stop(a, &error)) {
    velmora_op_return_error(op, error);
  } else if (cancelled) {
    velmora_op_return_error(
        op, g_error_new_literal(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED,
                                "Cancelled; the head was stopped"));
  } else {
    velmora_op_return_boolean(op, TRUE);
  }
}

static void continuous_on_cancel(VelmoraOp *op) {
  GSource *timer = g_atomic_pointer_get(&op->extra_source);
  if (timer != NULL) g_source_destroy(timer);
  velmora_op_run_in_worker(op, stop_then_finish_work);
}

/* Worker: the C library's blocking call of each bus operation. */
static void bus_work(VelmoraOp *op) {
  CamArgs *a = op->data;
  VelmoraCamera *camera = a->camera;
  gint ch = camera->channel;
  GError *error = NULL;
  GError *abi_error = NULL;
  if (!check_caps(a, &error)) {
    velmora_op_return_error(op, error);
    return;
  }
  VelmoraMoveValues v;
  switch (a->kind) {
    case KIND_MOVE_TO:
    case KIND_MOVE_BY:
      velmora_motion_position(&v, a->axes, a->kind == KIND_MOVE_BY, a->v[0], a->v[1], a->v[2],
                              a->speed);
      if (!send_move(a, &v, &error)) break;
      post_update(a, 0, NULL);
      velmora_op_return_boolean(op, TRUE);
      return;
    case KIND_CONTINUOUS:
      velmora_motion_continuous(&v, a->v[0], a->v[1], a->v[2]);
      if (!send_move(a, &v, &error)) break;
      post_update(a, 0, NULL);
      if (a->duration_ms == 0) {
        velmora_op_return_boolean(op, TRUE);
      } else if (!g_cancellable_is_cancelled(g_task_get_cancellable(op->task))) {
        /* The Coordinator enforces no duration: the stop is ours to send. */
        velmora_op_add_timer(op, a->duration_ms, on_continuous_elapsed);
      }
      return;
    case KIND_STOP:
      if (!send_stop(a, &error)) break;
      velmora_op_return_boolean(op, TRUE);
      return;
    case KIND_HOME:
      if (!velmora_goto_home(TRUE, ch, a->tag, a->caller_number, a->speed, NULL, NULL,
                             &abi_error)) {
        velmora_error_from_abi(&error, abi_error, "Going home");
        break;
      }
      post_update(a, 0, NULL);
      velmora_op_return_boolean(op, TRUE);
      return;
    case KIND_GOTO_PRESET: {
      gboolean ok = a->name != NULL
                        ? velmora_goto_preset_name(TRUE, ch, a->tag, a->caller_number, a->name,
                                                   a->speed, NULL, NULL, &abi_error)
                        : velmora_goto_preset_number(TRUE, ch, a->tag, a->caller_number, a->number,
                                                     a->speed, NULL, NULL, &abi_error);
      if (!ok) {
        velmora_error_from_abi(&error, abi_error, "Going to the preset");
        break;
      }
      gint number = a->name != NULL ? known_number(camera, a->name) : a->number;
      g_autofree gchar *name = a->name != NULL ? g_strdup(a->name) : known_name(camera, number);
      post_update(a, number, name);
      velmora_op_return_boolean(op, TRUE);
      return;
    }
    case KIND_LIST_PRESETS: {
      gchar **all = NULL, **set = NULL;
      guint16 n_all = 0, n_set = 0;
      if (!velmora_query_presets(ch, a->tag, a->caller_number, FALSE, &all, &n_all, &abi_error) ||
          !velmora_query_presets(ch, a->tag, a->caller_number, TRUE, &set, &n_set, &abi_error)) {
        for (guint16 i = 0; all != NULL && i < n_all; i++) g_free(all[i]);
        g_free(all);
        velmora_error_from_abi(&error, abi_error, "Listing the presets");
        break;
      }
      GPtrArray *presets = g_ptr_array_new_with_free_func(g_object_unref);
      gint max = velmora_client_get_max_presets(camera->client);
      for (guint16 i = 0; all != NULL && i < n_all; i++) {
        gboolean is_set = FALSE;
        for (guint16 j = 0; set != NULL && j < n_set; j++)
          if (g_strcmp0(set[j], all[i]) == 0) is_set = TRUE;
        /* Names come in number order: when all numbers are taken, each is its place. */
        gint number = n_all == max ? i + 1 : known_number(camera, all[i]);
        g_ptr_array_add(presets, velmora_preset_new(number, all[i], is_set));
        g_free(all[i]);
      }
      for (guint16 j = 0; set != NULL && j < n_set; j++) g_free(set[j]);
      g_free(all);
      g_free(set);
      velmora_op_return_pointer(op, presets, (GDestroyNotify)g_ptr_array_unref);
      return;
    }
    case KIND_CREATE_PRESET: {
      gint number = -1;
      if (!velmora_create_preset_name(ch, a->tag, a->caller_number, a->name, &number, &abi_error)) {
        velmora_error_from_abi(&error, abi_error, "Creating the preset");
        break;
      }
      learn_number(camera, a->name, number);
      post_update(a, number, a->name);
      velmora_op_return_pointer(op, velmora_preset_new(number, a->name, TRUE), g_object_unref);
      return;
    }
    case KIND_SET_PRESET: {
      gboolean ok = a->name != NULL ? velmora_set_preset_name(ch, a->tag, a->caller_number, a->name,
                                                              a->flag, &abi_error)
                                    : velmora_set_preset_number(ch, a->tag, a->caller_number,
                                                                a->number, a->flag, &abi_error);
      if (!ok) {
        velmora_error_from_abi(&error, abi_error, "Setting the preset");
        break;
      }
      if (a->flag) {
        gint number = a->name != NULL ? known_number(camera, a->name) : a->number;
        post_update(a, number, a->name);
      }
      velmora_op_return_boolean(op, TRUE);
      return;
    }
    case KIND_REMOVE_PRESET: {
      gboolean ok =
          a->name != NULL
              ? velmora_remove_preset_name(ch, a->tag, a->caller_number, a->name, &abi_error)
              : velmora_remove_preset_number(ch, a->tag, a->caller_number, a->number, &abi_error);
      if (!ok) {
        velmora_error_from_abi(&error, abi_error, "Removing the preset");
        break;
      }
      if (a->name != NULL)
        learn_number(camera, a->name, 0);
      else
        forget_number(camera, a->number);
      post_update(a, a->number, a->name);
      velmora_op_return_boolean(op, TRUE);
      return;
    }
    case KIND_CAPABILITIES:
      velmora_op_return_boolean(op, TRUE);
      return;
    default:
      g_assert_not_reached();
  }
  velmora_op_return_error(op, error);
}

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
  if (!check_caps(a, &error)) {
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

/* ---- Waiting ---- */

static gboolean still_by_cache(VelmoraCamera *camera) {
  gboolean moving = TRUE;
  if (!velmora_is_ptz_moving(camera->channel, &moving, NULL)) return FALSE;
  return !moving;
}

static gboolean on_wait_poll(gpointer data) {
  VelmoraOp *op = data;
  CamArgs *a = op->data;
  if (still_by_cache(a->camera)) velmora_op_return_boolean(op, TRUE);
  return G_SOURCE_CONTINUE;
}

/* ---- Public entry points ---- */

#define CAMERA_OP(kind, tag)                                                     \
  g_return_if_fail(VELMORA_IS_CAMERA(camera));                                   \
  g_autoptr(VelmoraOp) op =                                                      \
      cam_op_new(camera, kind, cancellable, callback, user_data, (gpointer)tag); \
  CamArgs *a = op->data;                                                         \
  (void)a

void velmora_camera_move_to_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                  gdouble tilt, gdouble zoom, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_MOVE_TO, velmora_camera_move_to_async);
  a->axes = axes & VELMORA_AXES_ALL;
  a->v[0] = pan, a->v[1] = tilt, a->v[2] = zoom;
  a->speed = speed;
  if (!check_finite(op, a->v) || !check_speed(op, speed)) return;
  if (a->axes == VELMORA_AXES_NONE) {
    fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE, "No axis to move");
    return;
  }
  if ((a->axes & VELMORA_AXES_ZOOM) && (zoom <= 0 || zoom > 10000)) {
    fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE, "The zoom ratio %g is outside (0, 10000]",
               zoom);
    return;
  }
  velmora_op_run_in_worker(op, bus_work);
}

gboolean velmora_camera_move_to_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_to_async, error);
}

void velmora_camera_move_by_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                  gdouble tilt, gdouble zoom, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_MOVE_BY, velmora_camera_move_by_async);
  a->axes = axes & VELMORA_AXES_ALL;
  a->v[0] = pan, a->v[1] = tilt, a->v[2] = zoom;
  a->speed = speed;
  if (!check_finite(op, a->v) || !check_speed(op, speed)) return;
  if (a->axes == VELMORA_AXES_NONE) {
    fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE, "No axis to move");
    return;
  }
  if (fabs(zoom) > 10000) {
    fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE, "The zoom step %g is too large", zoom);
    return;
  }
  velmora_op_run_in_worker(op, bus_work);
}

gboolean velmora_camera_move_by_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_by_async, error);
}

void velmora_camera_move_continuous_async(VelmoraCamera *camera, gdouble pan_velocity,
                                          gdouble tilt_velocity, gdouble zoom_velocity,
                                          guint duration_ms, GCancellable *cancellable,
                                          GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_CONTINUOUS, velmora_camera_move_continuous_async);
  a->v[0] = pan_velocity, a->v[1] = tilt_velocity, a->v[2] = zoom_velocity;
  a->duration_ms = duration_ms;
  if (!check_finite(op, a->v)) return;
  for (int i = 0; i < 3; i++) {
    if (a->v[i] < -1.0 || a->v[i] > 1.0) {
      fail_early(op, VELMORA_CLIENT_ERROR_OUT_OF_RANGE,
                 "A velocity must be -1.0..1.0 (a fraction of the axis speed), not %g", a->v[i]);
      return;
    }
  }
  /* Cancelled at any point, the head is stopped before the call completes. */
  op->on_cancel = continuous_on_cancel;
  velmora_op_run_in_worker(op, bus_work);
}

gboolean velmora_camera_move_continuous_finish(VelmoraCamera *camera, GAsyncResult *result,
                                               GError **error) {
  finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_move_continuous_async, error);
}

void velmora_camera_stop_async(VelmoraCamera *camera, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_STOP, velmora_camera_stop_async);
  velmora_op_run_in_worker(op, bus_work);
}

gboolean velmora_camera_stop_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error) {
  finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_stop_async, error);
}

void velmora_camera_go_home_async(VelmoraCamera *camera, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_HOME, velmora_camera_go_home_async);
  a->speed = speed;
  if (!check_speed(op, speed)) return;
  velmora_op_run_in_worker(op, bus_work);
}

gboolean velmora_camera_go_home_finish(VelmoraCamera *camera, GAsyncResult *result,
                                       GError **error) {
  finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_go_home_async, error);
}

void velmora_camera_goto_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                      gint speed, GCancellable *cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_GOTO_PRESET, velmora_camera_goto_preset_async);
  a->number = number;
  a->name = g_strdup(name);
  a->speed = speed;
  if (!check_preset(op, camera, number, name) || !check_speed(op, speed)) return;
  velmora_op_run_in_worker(op, bus_work);
}

gboolean velmora_camera_goto_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                           GError **error) {
  finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_goto_preset_async, error);
}

void velmora_camera_wait_stopped_async(VelmoraCamera *camera, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_WAIT, velmora_camera_wait_stopped_async);
  if (still_by_cache(camera)) {
    velmora_op_return_boolean(op, TRUE);
    return;
  }
  velmora_mutex_lock(&camera->lock);
  g_ptr_array_add(camera->waiters, velmora_op_ref(op));
  velmora_mutex_unlock(&camera->lock);
  velmora_op_add_timer(op, WAIT_POLL_MS, on_wait_poll);
}

gboolean velmora_camera_wait_stopped_finish(VelmoraCamera *camera, GAsyncResult *result,
                                            GError **error) {
  finish_apply(camera, result);
  velmora_mutex_lock(&camera->lock);
  /* Waiters that completed another way are dropped here. */
  for (guint i = camera->waiters->len; i-- > 0;)
    if (velmora_op_is_done(camera->waiters->pdata[i]))
      g_ptr_array_remove_index_fast(camera->waiters, i);
  velmora_mutex_unlock(&camera->lock);
  gboolean ok = velmora_op_finish_boolean(camera, result, velmora_camera_wait_stopped_async, error);
  if (ok && velmora_client_in_owner_thread(camera->client)) velmora_camera_refresh(camera, NULL);
  return ok;
}

void velmora_camera_list_presets_async(VelmoraCamera *camera, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_LIST_PRESETS, velmora_camera_list_presets_async);
  velmora_op_run_in_worker(op, bus_work);
}

GPtrArray *velmora_camera_list_presets_finish(VelmoraCamera *camera, GAsyncResult *result,
                                              GError **error) {
  finish_apply(camera, result);
  return velmora_op_finish_pointer(camera, result, velmora_camera_list_presets_async, error);
}

void velmora_camera_create_preset_async(VelmoraCamera *camera, const gchar *name,
                                        GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data) {
  CAMERA_OP(KIND_CREATE_PRESET, velmora_camera_create_preset_async);
  a->name = g_strdup(name != NULL ? name : "");
  if (!check_preset(op, camera, 0, a->name)) return;
  velmora_op_run_in_worker(op, bus_work);
}

VelmoraPreset *velmora_camera_create_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                                   GError **error) {
  finish_apply(camera, result);
  return velmora_op_finish_pointer(camera, result, velmora_camera_create_preset_async, error);
}

void velmora_camera_set_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                     gboolean store, GCancellable *cancellable,
                                     GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_SET_PRESET, velmora_camera_set_preset_async);
  a->number = number;
  a->name = g_strdup(name);
  a->flag = store;
  if (!check_preset(op, camera, number, name)) return;
  velmora_op_run_in_worker(op, bus_work);
}

gboolean velmora_camera_set_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                          GError **error) {
  finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_set_preset_async, error);
}

void velmora_camera_remove_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                        GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data) {
  CAMERA_OP(KIND_REMOVE_PRESET, velmora_camera_remove_preset_async);
  a->number = number;
  a->name = g_strdup(name);
  if (!check_preset(op, camera, number, name)) return;
  velmora_op_run_in_worker(op, bus_work);
}

gboolean velmora_camera_remove_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                             GError **error) {
  finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_remove_preset_async, error);
}

void velmora_camera_refresh_capabilities_async(VelmoraCamera *camera, GCancellable *cancellable,
                                               GAsyncReadyCallback callback, gpointer user_data) {
  CAMERA_OP(KIND_CAPABILITIES, velmora_camera_refresh_capabilities_async);
  velmora_op_run_in_worker(op, bus_work);
}

gboolean velmora_camera_refresh_capabilities_finish(VelmoraCamera *camera, GAsyncResult *result,
                                                    GError **error) {
  finish_apply(camera, result);
  return velmora_op_finish_boolean(camera, result, velmora_camera_refresh_capabilities_async,
                                   error);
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
  finish_apply(camera, result);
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
  finish_apply(camera, result);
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
  finish_apply(camera, result);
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
  finish_apply(camera, result);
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
  finish_apply(camera, result);
  g_autofree gint *replies =
      velmora_op_finish_pointer(camera, result, velmora_camera_queue_async, error);
  if (replies == NULL) return FALSE;
  if (reply1 != NULL) *reply1 = replies[0];
  if (reply2 != NULL) *reply2 = replies[1];
  if (reply3 != NULL) *reply3 = replies[2];
  return TRUE;
}
