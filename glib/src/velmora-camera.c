/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera: one channel's head: the object, its properties and signals, and its
 * getters. Its state from events is in velmora-camera-events.c, its operations in the
 * velmora-camera-*.c files beside it. */
#include "velmora-camera-private.h"

G_DEFINE_FINAL_TYPE(VelmoraCamera, velmora_camera, G_TYPE_OBJECT)

static GParamSpec *props[N_PROPS];
static guint signals[N_SIGNALS];

void velmora_camera_notify(VelmoraCamera *self, CameraProp prop) {
  g_object_notify_by_pspec(G_OBJECT(self), props[prop]);
}

void velmora_camera_emit_motion(VelmoraCamera *self, CameraSignal signal, gdouble pan, gdouble tilt,
                                gdouble zoom) {
  g_signal_emit(self, signals[signal], 0, pan, tilt, zoom);
}

void velmora_camera_emit_presets_changed(VelmoraCamera *self) {
  g_signal_emit(self, signals[SIGNAL_PRESETS_CHANGED], 0);
}

/* ---- Object ---- */

/* A continuous motion that this camera started and nothing ended is stopped when the
 * camera goes (its client's last reference to it), so it never outlives the application's
 * use of it. */
static void stop_continuous_on_dispose(VelmoraCamera *self) {
  if (!g_atomic_int_compare_and_exchange(&self->continuous_active, 1, 0)) return;
  if (self->client == NULL || !velmora_client_is_initialized(self->client)) return;
  CamOp args = {0};
  args.camera = self;
  args.tag = velmora_client_dup_caller_tag(self->client);
  args.caller_number = velmora_client_caller_number(self->client);
  velmora_abi_call_begin();
  velmora_camera_send_stop(&args, VELMORA_AXES_ALL, NULL);
  velmora_abi_call_end();
  g_free(args.tag);
}

static void velmora_camera_dispose(GObject *object) {
  VelmoraCamera *self = VELMORA_CAMERA(object);
  stop_continuous_on_dispose(self);
  velmora_camera_unsubscribe_events(self);
  if (self->client != NULL) {
    velmora_client_forget_camera(self->client, self->channel);
    g_clear_object(&self->client);
  }
  G_OBJECT_CLASS(velmora_camera_parent_class)->dispose(object);
}

static void velmora_camera_finalize(GObject *object) {
  VelmoraCamera *self = VELMORA_CAMERA(object);
  g_ptr_array_unref(self->waiters);
  g_ptr_array_unref(self->arrivals);
  g_hash_table_unref(self->preset_numbers);
  g_free(self->current_preset_name);
  g_free(self->pending_preset_name);
  g_mutex_clear(&self->lock);
  velmora_lane_clear(&self->lane);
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
      g_value_set_double(value, self->pan_min);
      break;
    case PROP_PAN_MAX:
      g_value_set_double(value, self->pan_max);
      break;
    case PROP_TILT_MIN:
      g_value_set_double(value, self->tilt_min);
      break;
    case PROP_TILT_MAX:
      g_value_set_double(value, self->tilt_max);
      break;
    case PROP_ZOOM_MIN:
      g_value_set_double(value, self->zoom_min);
      break;
    case PROP_ZOOM_MAX:
      g_value_set_double(value, self->zoom_max);
      break;
    case PROP_CAPABILITIES_KNOWN:
      g_value_set_boolean(value, velmora_camera_get_capabilities_known(self));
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
    case PROP_0:
    case N_PROPS:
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
   *
   * Since: 1.0
   */
  props[PROP_CHANNEL] = g_param_spec_int("channel", NULL, NULL, 1, G_MAXINT, 1, ro);
  /**
   * VelmoraCamera:pan:
   *
   * Pan in degrees, from the last motion event or status cache read.
   *
   * Since: 1.0
   */
  props[PROP_PAN] = double_prop("pan");
  /**
   * VelmoraCamera:tilt:
   *
   * Tilt in degrees.
   *
   * Since: 1.0
   */
  props[PROP_TILT] = double_prop("tilt");
  /**
   * VelmoraCamera:zoom:
   *
   * Zoom ratio (1.0 = 1x).
   *
   * Since: 1.0
   */
  props[PROP_ZOOM] = double_prop("zoom");
  /**
   * VelmoraCamera:moving:
   *
   * Whether the head moves.
   *
   * Since: 1.0
   */
  props[PROP_MOVING] = g_param_spec_boolean("moving", NULL, NULL, FALSE, ro);
  /**
   * VelmoraCamera:pan-min:
   *
   * Lowest pan in degrees.
   *
   * Since: 1.0
   */
  props[PROP_PAN_MIN] = double_prop("pan-min");
  /**
   * VelmoraCamera:pan-max:
   *
   * Highest pan in degrees.
   *
   * Since: 1.0
   */
  props[PROP_PAN_MAX] = double_prop("pan-max");
  /**
   * VelmoraCamera:tilt-min:
   *
   * Lowest tilt in degrees.
   *
   * Since: 1.0
   */
  props[PROP_TILT_MIN] = double_prop("tilt-min");
  /**
   * VelmoraCamera:tilt-max:
   *
   * Highest tilt in degrees.
   *
   * Since: 1.0
   */
  props[PROP_TILT_MAX] = double_prop("tilt-max");
  /**
   * VelmoraCamera:zoom-min:
   *
   * Lowest zoom ratio.
   *
   * Since: 1.0
   */
  props[PROP_ZOOM_MIN] = double_prop("zoom-min");
  /**
   * VelmoraCamera:zoom-max:
   *
   * Highest zoom ratio.
   *
   * Since: 1.0
   */
  props[PROP_ZOOM_MAX] = double_prop("zoom-max");
  /**
   * VelmoraCamera:move-capabilities:
   *
   * The driver's move capabilities.
   *
   * Since: 1.0
   */
  props[PROP_MOVE_CAPABILITIES] =
      g_param_spec_flags("move-capabilities", NULL, NULL, VELMORA_TYPE_MOVE_CAPABILITIES, 0x3f, ro);
  /**
   * VelmoraCamera:extra-capabilities:
   *
   * The driver's extra capabilities.
   *
   * Since: 1.0
   */
  props[PROP_EXTRA_CAPABILITIES] = g_param_spec_flags("extra-capabilities", NULL, NULL,
                                                      VELMORA_TYPE_EXTRA_CAPABILITIES, 0x1f, ro);
  /**
   * VelmoraCamera:current-preset:
   *
   * The number of the preset the head stands at, 0: none known.
   *
   * Since: 1.0
   */
  props[PROP_CURRENT_PRESET] = g_param_spec_int("current-preset", NULL, NULL, 0, G_MAXINT, 0, ro);
  /**
   * VelmoraCamera:current-preset-name:
   *
   * The name of the preset the head stands at, if known.
   *
   * Since: 1.0
   */
  props[PROP_CURRENT_PRESET_NAME] =
      g_param_spec_string("current-preset-name", NULL, NULL, NULL, ro);
  /**
   * VelmoraCamera:capabilities-known:
   *
   * Whether the driver's capabilities were read. Until then
   * [property@Velmora.Camera:move-capabilities] and
   * [property@Velmora.Camera:extra-capabilities] have every bit set, which means "not known
   * yet"; they are read with the camera's first command that needs them, or with
   * [method@Velmora.Camera.refresh_capabilities_async].
   *
   * Since: 1.0
   */
  props[PROP_CAPABILITIES_KNOWN] =
      g_param_spec_boolean("capabilities-known", NULL, NULL, FALSE, ro);
  g_object_class_install_properties(object_class, N_PROPS, props);

  /**
   * VelmoraCamera::motion-started:
   * @camera: the camera
   * @pan: pan in degrees where the head starts
   * @tilt: tilt in degrees
   * @zoom: zoom ratio
   *
   * The head started to move (the Coordinator's "moving" event), on the client context.
   *
   * Since: 1.0
   */
  signals[SIGNAL_MOTION_STARTED] =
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
   *
   * Since: 1.0
   */
  signals[SIGNAL_MOTION_STOPPED] =
      g_signal_new("motion-stopped", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, NULL, NULL,
                   NULL, G_TYPE_NONE, 3, G_TYPE_DOUBLE, G_TYPE_DOUBLE, G_TYPE_DOUBLE);
  /**
   * VelmoraCamera::presets-changed:
   * @camera: the camera
   *
   * A preset of the camera was created, stored, cleared or removed by a call of this camera
   * object; emitted on the client context. Changes made by other programs are not reported:
   * the Coordinator sends no event for them.
   *
   * Since: 1.0
   */
  signals[SIGNAL_PRESETS_CHANGED] =
      g_signal_new("presets-changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, NULL, NULL,
                   NULL, G_TYPE_NONE, 0);
}

static void velmora_camera_init(VelmoraCamera *self) {
  g_mutex_init(&self->lock);
  velmora_lane_init(&self->lane);
  self->waiters = g_ptr_array_new_with_free_func((GDestroyNotify)velmora_op_unref);
  self->arrivals = g_ptr_array_new_with_free_func((GDestroyNotify)velmora_op_unref);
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
  g_autoptr(GError) local = NULL;
  if (!velmora_camera_subscribe_events(self, &local)) {
    /* Without a bus (or a Coordinator) the camera still reads the status cache; the
     * subscription is tried again with its next call. */
    if (!g_error_matches(local, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_RUNNING)) {
      g_propagate_error(error, g_steal_pointer(&local));
      return NULL;
    }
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
  if (pan_min != NULL) *pan_min = camera->pan_min;
  if (pan_max != NULL) *pan_max = camera->pan_max;
  if (tilt_min != NULL) *tilt_min = camera->tilt_min;
  if (tilt_max != NULL) *tilt_max = camera->tilt_max;
  if (zoom_min != NULL) *zoom_min = camera->zoom_min;
  if (zoom_max != NULL) *zoom_max = camera->zoom_max;
  return camera->have_limits;
}

gboolean velmora_camera_clamp(VelmoraCamera *camera, VelmoraAxes axes, gdouble *pan, gdouble *tilt,
                              gdouble *zoom) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  if (!camera->have_limits) return FALSE;
  const struct {
    VelmoraAxes axis;
    gdouble *value;
    gdouble min, max;
  } targets[] = {
      {VELMORA_AXES_PAN, pan, camera->pan_min, camera->pan_max},
      {VELMORA_AXES_TILT, tilt, camera->tilt_min, camera->tilt_max},
      {VELMORA_AXES_ZOOM, zoom, camera->zoom_min, camera->zoom_max},
  };
  gboolean clamped = FALSE;
  for (gsize i = 0; i < G_N_ELEMENTS(targets); i++) {
    if (!(axes & targets[i].axis) || targets[i].value == NULL) continue;
    gdouble v = CLAMP(*targets[i].value, targets[i].min, targets[i].max);
    if (v != *targets[i].value) clamped = TRUE;
    *targets[i].value = v;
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

gboolean velmora_camera_get_capabilities_known(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  return g_atomic_int_get(&camera->caps_known) != 0;
}

gint velmora_camera_get_current_preset(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), 0);
  return camera->current_preset;
}

const gchar *velmora_camera_get_current_preset_name(VelmoraCamera *camera) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  return camera->current_preset_name;
}
