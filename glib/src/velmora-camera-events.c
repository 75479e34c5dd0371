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

static void set_double(VelmoraCamera *self, gdouble *field, gdouble value, CameraProp prop) {
  if (*field == value) return;
  *field = value;
  velmora_camera_notify(self, prop);
}

void velmora_camera_set_current_preset(VelmoraCamera *self, gint number, const gchar *name) {
  gboolean number_changed = self->current_preset != number;
  gboolean name_changed = g_strcmp0(self->current_preset_name, name) != 0;
  self->current_preset = number;
  if (name_changed) {
    g_free(self->current_preset_name);
    self->current_preset_name = g_strdup(name);
  }
  if (number_changed) velmora_camera_notify(self, PROP_CURRENT_PRESET);
  if (name_changed) velmora_camera_notify(self, PROP_CURRENT_PRESET_NAME);
}

/* Sets what the status cache (or an event) says; notifications go out together. */
static void set_position(VelmoraCamera *self, gdouble pan, gdouble tilt, gdouble zoom,
                         gboolean moving) {
  g_object_freeze_notify(G_OBJECT(self));
  set_double(self, &self->pan, pan, PROP_PAN);
  set_double(self, &self->tilt, tilt, PROP_TILT);
  set_double(self, &self->zoom, zoom, PROP_ZOOM);
  if (self->moving != moving) {
    self->moving = moving;
    velmora_camera_notify(self, PROP_MOVING);
  }
  /* A goto to a preset has ended: the head is there. */
  if (!moving && self->pending_set) {
    self->pending_set = FALSE;
    velmora_camera_set_current_preset(self, self->pending_preset, self->pending_preset_name);
  }
  g_object_thaw_notify(G_OBJECT(self));
}

/* Reads the status cache once. A cache whose writer left the bus says nothing about motion:
 * the head is not reported moving then. */
static gboolean read_status(VelmoraCamera *camera, gdouble *pan, gdouble *tilt, gdouble *zoom,
                            gboolean *moving, GError **error) {
  g_autofree PTZStatus *status = NULL;
  GError *abi_error = NULL;
  if (!velmora_get_ptz_status(camera->channel, &status, &abi_error)) {
    velmora_error_from_abi(error, abi_error, "Reading the status cache");
    return FALSE;
  }
  *pan = status->pan_deg;
  *tilt = status->tilt_deg;
  *zoom = status->zoom_mag;
  *moving = (status->pan_status || status->tilt_status || status->zoom_status) &&
            velmora_client_coordinator_running_now(camera->client);
  return TRUE;
}

static gboolean check_bare(VelmoraCamera *camera, GError **error) {
  if (camera->client != NULL && velmora_client_is_initialized(camera->client)) return TRUE;
  g_set_error_literal(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_INITIALIZED,
                      "This camera was made without its client; get it from "
                      "velmora_client_get_camera()");
  return FALSE;
}

static void read_limits(VelmoraCamera *camera) {
  g_autofree PTZLimits *limits = NULL;
  if (!velmora_get_ptz_limits(camera->channel, &limits, NULL)) return;
  /* The cache holds hundredths of degrees and of magnification. */
  set_double(camera, &camera->pan_min, limits->min_pan / 100.0, PROP_PAN_MIN);
  set_double(camera, &camera->pan_max, limits->max_pan / 100.0, PROP_PAN_MAX);
  set_double(camera, &camera->tilt_min, limits->min_tilt / 100.0, PROP_TILT_MIN);
  set_double(camera, &camera->tilt_max, limits->max_tilt / 100.0, PROP_TILT_MAX);
  set_double(camera, &camera->zoom_min, limits->min_zoom / 100.0, PROP_ZOOM_MIN);
  set_double(camera, &camera->zoom_max, limits->max_zoom / 100.0, PROP_ZOOM_MAX);
  camera->have_limits = TRUE;
  camera->limits_read = TRUE;
}

gboolean velmora_camera_refresh(VelmoraCamera *camera, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  if (!check_bare(camera, error)) return FALSE;
  gdouble pan, tilt, zoom;
  gboolean moving;
  /* Every event received before this read is older than what it reads. */
  gint seen = g_atomic_int_get(&camera->received_seq);
  if (!read_status(camera, &pan, &tilt, &zoom, &moving, error)) return FALSE;
  camera->applied_seq = seen;
  g_object_freeze_notify(G_OBJECT(camera));
  set_position(camera, pan, tilt, zoom, moving);
  /* The limits are the driver's: read once, and again with refresh_capabilities. */
  if (!camera->limits_read) read_limits(camera);
  g_object_thaw_notify(G_OBJECT(camera));
  return TRUE;
}

void velmora_camera_reread_limits(VelmoraCamera *camera) {
  g_object_freeze_notify(G_OBJECT(camera));
  read_limits(camera);
  g_object_thaw_notify(G_OBJECT(camera));
}

gboolean velmora_camera_read_position(VelmoraCamera *camera, gdouble *pan, gdouble *tilt,
                                      gdouble *zoom, gboolean *moving, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  if (!check_bare(camera, error)) return FALSE;
  gdouble p, t, z;
  gboolean m;
  if (!read_status(camera, &p, &t, &z, &m, error)) return FALSE;
  if (pan != NULL) *pan = p;
  if (tilt != NULL) *tilt = t;
  if (zoom != NULL) *zoom = z;
  if (moving != NULL) *moving = m;
  return TRUE;
}

VelmoraStatus *velmora_camera_get_status(VelmoraCamera *camera, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CAMERA(camera), NULL);
  g_return_val_if_fail(error == NULL || *error == NULL, NULL);
  if (!check_bare(camera, error)) return NULL;
  g_autofree PTZStatus *raw = NULL;
  GError *abi_error = NULL;
  if (!velmora_get_ptz_status(camera->channel, &raw, &abi_error)) {
    velmora_error_from_abi(error, abi_error, "Reading the status cache");
    return NULL;
  }
  /* A cache whose writer left the bus says nothing about motion. */
  gboolean writer_there = velmora_client_coordinator_running_now(camera->client);
  VelmoraStatus *status = g_new0(VelmoraStatus, 1);
  status->pan = raw->pan_deg;
  status->tilt = raw->tilt_deg;
  status->zoom = raw->zoom_mag;
  status->pan_moving = raw->pan_status != 0 && writer_there;
  status->tilt_moving = raw->tilt_status != 0 && writer_there;
  status->zoom_moving = raw->zoom_status != 0 && writer_there;
  status->horizontal_fov = raw->zoom_hfov;
  status->vertical_fov = raw->zoom_vfov;
  /* The cache's time stamp: seconds and microseconds as two 32-bit words. */
  status->timestamp_us = (gint64)(guint32)raw->time_val[0] * G_USEC_PER_SEC + raw->time_val[1];
  return status;
}

static gboolean on_motion_poll(gpointer data) {
  velmora_camera_refresh(data, NULL);
  return G_SOURCE_CONTINUE;
}

static void stop_motion_poll(VelmoraCamera *self) {
  if (self->motion_poll == NULL) return;
  g_source_destroy(self->motion_poll);
  g_clear_pointer(&self->motion_poll, g_source_unref);
}

/* TRUE only when the status cache can be read and says the head moves. */
static gboolean cache_says_moving(VelmoraCamera *camera) {
  gboolean moving = FALSE;
  return velmora_is_ptz_moving(camera->channel, &moving, NULL) && moving;
}

static gboolean release_only(gpointer data) {
  (void)data;
  return G_SOURCE_REMOVE;
}

typedef enum { EVENT_MOVING, EVENT_STOPPED } EventKind;

/* One motion event on its way from the library's thread to the client's. */
typedef struct {
  VelmoraCamera *camera; /* a reference, released in the client's thread */
  EventKind kind;
  gint seq;
  gboolean superseded; /* a "stopped" while the cache already says "moving" */
  gdouble pan, tilt, zoom;
} MotionEvent;

static void motion_event_free(gpointer data) {
  MotionEvent *event = data;
  g_object_unref(event->camera);
  g_free(event);
}

/* Client thread: the properties and signals of one event. An event older than the newest
 * status read that set the properties (an application that made only sync calls has its
 * events dispatched late) moves nothing back, and a late "moving" of a motion whose end the
 * application has seen emits no motion-started. */
static gboolean apply_motion_event(gpointer data) {
  MotionEvent *event = data;
  VelmoraCamera *self = event->camera;
  gboolean stale = event->seq <= self->applied_seq;
  if (event->kind == EVENT_MOVING) {
    if (stale) return G_SOURCE_REMOVE;
    set_position(self, event->pan, event->tilt, event->zoom, TRUE);
    velmora_camera_set_current_preset(self, 0, NULL);
    if (self->motion_poll == NULL) {
      GThread *thread = NULL;
      GMainContext *context = NULL;
      velmora_client_home(self->client, &thread, &context);
      self->motion_poll = g_timeout_source_new(MOTION_POLL_MS);
      g_source_set_callback(self->motion_poll, on_motion_poll, self, NULL);
      g_source_attach(self->motion_poll, context);
    }
    velmora_camera_emit_motion(self, SIGNAL_MOTION_STARTED, event->pan, event->tilt, event->zoom);
    return G_SOURCE_REMOVE;
  }
  if (!stale) {
    if (!event->superseded) stop_motion_poll(self);
    set_position(self, event->pan, event->tilt, event->zoom, event->superseded);
  }
  velmora_camera_emit_motion(self, SIGNAL_MOTION_STOPPED, event->pan, event->tilt, event->zoom);
  return G_SOURCE_REMOVE;
}

/* The library's thread, where events are received as they come (the subscription was made
 * there): numbered, waits completed at once, then handed to the client context. */
static void on_ptz_action(GVariant *parameters, gpointer user_data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(isddd)"))) return;
  velmora_mutex_lock(&registry_lock);
  GWeakRef *ref = event_registry != NULL ? g_hash_table_lookup(event_registry, user_data) : NULL;
  VelmoraCamera *self = ref != NULL ? g_weak_ref_get(ref) : NULL;
  velmora_mutex_unlock(&registry_lock);
  if (self == NULL) return;
  gint channel = 0;
  const gchar *action = NULL;
  MotionEvent *event = g_new0(MotionEvent, 1);
  event->camera = self;
  g_variant_get(parameters, "(i&sddd)", &channel, &action, &event->pan, &event->tilt, &event->zoom);
  gboolean moving = g_strcmp0(action, "moving") == 0;
  if (channel != self->channel || (!moving && g_strcmp0(action, "stopped") != 0)) {
    /* The camera goes back to its client's thread to be released there. */
    g_free(event);
    velmora_client_dispatch(self->client, release_only, self, g_object_unref);
    return;
  }
  event->kind = moving ? EVENT_MOVING : EVENT_STOPPED;
  event->seq = g_atomic_int_add(&self->received_seq, 1) + 1;
  if (!moving) {
    /* The Coordinator publishes a new motion in the status cache before it answers, so a
     * cache that says "moving" marks this stop as one of an earlier motion (a newer
     * command was accepted since): it is reported, but it ends no wait. */
    event->superseded = cache_says_moving(self);
    if (!event->superseded) velmora_camera_complete_waiters(self, NULL);
  }
  velmora_client_dispatch(self->client, apply_motion_event, event, motion_event_free);
}

/* ---- The Coordinator gone ---- */

static gboolean clear_moving(gpointer data) {
  VelmoraCamera *self = data;
  stop_motion_poll(self);
  set_position(self, self->pan, self->tilt, self->zoom, FALSE);
  return G_SOURCE_REMOVE;
}

static GError *gone_error(void) {
  return g_error_new(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_RUNNING,
                     "The Coordinator left the bus (" VELMORA_COORDINATOR_BUS_NAME " on %s)",
                     velmora_client_bus_address());
}

void velmora_camera_coordinator_gone_all(void) {
  g_autoptr(GPtrArray) cameras = g_ptr_array_new();
  velmora_mutex_lock(&registry_lock);
  if (event_registry != NULL) {
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, event_registry);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
      VelmoraCamera *camera = g_weak_ref_get(value);
      if (camera != NULL) g_ptr_array_add(cameras, camera);
    }
  }
  velmora_mutex_unlock(&registry_lock);
  for (guint i = 0; i < cameras->len; i++) {
    VelmoraCamera *camera = cameras->pdata[i];
    /* A motion that the departed Coordinator still accepts is followed by a stop. */
    g_autoptr(VelmoraOp) current = velmora_lane_interrupt(&camera->lane);
    if (current != NULL) velmora_op_return_error(current, gone_error());
    velmora_mutex_lock(&camera->lock);
    g_autoptr(VelmoraOp) timed = g_steal_pointer(&camera->timed_continuous);
    velmora_mutex_unlock(&camera->lock);
    if (timed != NULL) velmora_op_return_error(timed, gone_error());
    velmora_camera_complete_waiters(camera, gone_error());
    /* The camera is released in its client's thread, with the property change. */
    velmora_client_dispatch(camera->client, clear_moving, camera, g_object_unref);
  }
}

/* ---- Subscription ---- */

/* A subscription made in the library's thread, so that events are received there. */
typedef struct {
  gint channel;
  gpointer key;
  guint id;
  GError *error;
  gint done; /* atomic */
  GMutex lock;
  GCond cond;
} SubscribeCall;

static gboolean subscribe_in_library(gpointer data) {
  SubscribeCall *call = data;
  VELMORA_HANDOVER_ACQUIRE(call);
  velmora_abi_call_begin();
  guint id =
      velmora_subscribe_event_ptz_moving(call->channel, on_ptz_action, call->key, &call->error);
  velmora_abi_call_end();
  call->id = id;
  /* The waiter reads id and error after done: their order is announced to TSan, which
   * does not see the condition variable's own. */
  VELMORA_HANDOVER_RELEASE(call);
  velmora_mutex_lock(&call->lock);
  g_atomic_int_set(&call->done, TRUE);
  g_cond_signal(&call->cond);
  velmora_mutex_unlock(&call->lock);
  return G_SOURCE_REMOVE;
}

static guint subscribe(gint channel, guint key, GError **error) {
  SubscribeCall call = {channel, GUINT_TO_POINTER(key), 0, NULL, FALSE, {0}, {0}};
  g_mutex_init(&call.lock);
  g_cond_init(&call.cond);
  VELMORA_HANDOVER_RELEASE(&call);
  g_main_context_invoke(velmora_library_context(), subscribe_in_library, &call);
  velmora_mutex_lock(&call.lock);
  while (!g_atomic_int_get(&call.done)) g_cond_wait(&call.cond, &call.lock);
  velmora_mutex_unlock(&call.lock);
  VELMORA_HANDOVER_ACQUIRE(&call);
  g_mutex_clear(&call.lock);
  g_cond_clear(&call.cond);
  if (call.error != NULL) g_propagate_error(error, call.error);
  return call.id;
}

gboolean velmora_camera_subscribe_events(VelmoraCamera *self, GError **error) {
  velmora_mutex_lock(&registry_lock);
  if (event_registry == NULL)
    event_registry = g_hash_table_new_full(NULL, NULL, NULL, weak_ref_free);
  self->event_key = ++next_event_key;
  GWeakRef *ref = g_new0(GWeakRef, 1);
  g_weak_ref_init(ref, self);
  g_hash_table_insert(event_registry, GUINT_TO_POINTER(self->event_key), ref);
  velmora_mutex_unlock(&registry_lock);

  GError *abi_error = NULL;
  self->subscription = subscribe(self->channel, self->event_key, &abi_error);
  if (self->subscription == 0) {
    velmora_error_from_abi(error, abi_error, "Subscribing to the motion events");
    return FALSE;
  }
  return TRUE;
}

void velmora_camera_ensure_subscribed(VelmoraCamera *self) {
  /* The camera's own fields are the client thread's. */
  if (self->subscription != 0 || self->client == NULL ||
      !velmora_client_in_owner_thread(self->client))
    return;
  velmora_abi_call_begin();
  self->subscription = velmora_subscribe_event_ptz_moving(self->channel, on_ptz_action,
                                                          GUINT_TO_POINTER(self->event_key), NULL);
  velmora_abi_call_end();
}

void velmora_camera_unsubscribe_events(VelmoraCamera *self) {
  if (self->subscription != 0) {
    velmora_abi_call_begin();
    velmora_unsubscribe_event(self->subscription, NULL);
    velmora_abi_call_end();
    self->subscription = 0;
  }
  if (self->event_key != 0) {
    velmora_mutex_lock(&registry_lock);
    g_hash_table_remove(event_registry, GUINT_TO_POINTER(self->event_key));
    velmora_mutex_unlock(&registry_lock);
    self->event_key = 0;
  }
  stop_motion_poll(self);
}
