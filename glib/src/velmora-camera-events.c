/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraCamera's state: the position, motion and preset it shows, kept from the
 * Coordinator's motion events and the status cache, in the client thread. */
#include "velmora-camera-private.h"

#define MOTION_POLL_MS 100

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
  g_object_notify_by_pspec(G_OBJECT(self), velmora_camera_props[prop]);
}

void velmora_camera_set_current_preset(VelmoraCamera *self, gint number, const gchar *name) {
  gboolean number_changed = self->current_preset != number;
  gboolean name_changed = g_strcmp0(self->current_preset_name, name) != 0;
  self->current_preset = number;
  if (name_changed) {
    g_free(self->current_preset_name);
    self->current_preset_name = g_strdup(name);
  }
  if (number_changed)
    g_object_notify_by_pspec(G_OBJECT(self), velmora_camera_props[PROP_CURRENT_PRESET]);
  if (name_changed)
    g_object_notify_by_pspec(G_OBJECT(self), velmora_camera_props[PROP_CURRENT_PRESET_NAME]);
}

static void set_position(VelmoraCamera *self, gdouble pan, gdouble tilt, gdouble zoom,
                         gboolean moving) {
  g_object_freeze_notify(G_OBJECT(self));
  set_double(self, &self->pan, pan, PROP_PAN);
  set_double(self, &self->tilt, tilt, PROP_TILT);
  set_double(self, &self->zoom, zoom, PROP_ZOOM);
  if (self->moving != moving) {
    self->moving = moving;
    g_object_notify_by_pspec(G_OBJECT(self), velmora_camera_props[PROP_MOVING]);
  }
  /* A goto to a preset has ended: the head is there. */
  if (!moving && self->pending_set) {
    self->pending_set = FALSE;
    velmora_camera_set_current_preset(self, self->pending_preset, self->pending_preset_name);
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

/* TRUE only when the status cache can be read and says the head moves. */
static gboolean cache_says_moving(VelmoraCamera *camera) {
  gboolean moving = FALSE;
  return velmora_is_ptz_moving(camera->channel, &moving, NULL) && moving;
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
    velmora_camera_set_current_preset(self, 0, NULL);
    if (self->motion_poll == NULL) {
      self->motion_poll = g_timeout_source_new(MOTION_POLL_MS);
      g_source_set_callback(self->motion_poll, on_motion_poll, self, NULL);
      g_source_attach(self->motion_poll, g_main_context_get_thread_default());
    }
    g_signal_emit(self, velmora_camera_signals[SIGNAL_MOTION_STARTED], 0, pan, tilt, zoom);
  } else if (g_strcmp0(action, "stopped") == 0) {
    /* An event is dispatched here only when this context runs, possibly after a newer
     * motion command has been accepted (a sync call returns on its private context first).
     * The Coordinator publishes a new motion in the status cache before it answers, so a
     * cache that says "moving" marks this stop as one of an earlier motion: it is reported,
     * but it ends no wait and leaves the head moving. */
    const gboolean superseded = cache_says_moving(self);
    if (!superseded && self->motion_poll != NULL) {
      g_source_destroy(self->motion_poll);
      g_clear_pointer(&self->motion_poll, g_source_unref);
    }
    set_position(self, pan, tilt, zoom, superseded);
    g_signal_emit(self, velmora_camera_signals[SIGNAL_MOTION_STOPPED], 0, pan, tilt, zoom);
    if (!superseded) velmora_camera_complete_waiters(self);
  }
}

/* ---- Subscription ---- */

gboolean velmora_camera_subscribe_events(VelmoraCamera *self, GError **error) {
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
      self->channel, on_ptz_action, GUINT_TO_POINTER(self->event_key), &abi_error);
  velmora_abi_unlock();
  if (self->subscription == 0) {
    velmora_error_from_abi(error, abi_error, "Subscribing to the motion events");
    return FALSE;
  }
  return TRUE;
}

void velmora_camera_unsubscribe_events(VelmoraCamera *self) {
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
}
