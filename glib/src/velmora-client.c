/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* VelmoraClient: the C library's frame, the configuration, the Coordinator's presence and
 * the cameras. Its user groups are in velmora-client-groups.c. */
#define _GNU_SOURCE /* secure_getenv */
#include <stdlib.h>

#include "velmora-private.h"

#define CONFIG_PATH_DEFAULT "/usr/share/ptz/framework.conf"
#define CONFIG_PATH_ENV "VELMORA_FRAMEWORK_CONF"

struct _VelmoraClient {
  GObject parent_instance;
  GMainContext *context; /* the client context */
  GThread *thread;       /* the thread that made the client */
  gint n_channels;
  gint max_presets;
  gchar *config_path;
  gboolean config_missing;
  guint name_watch;
  gboolean coordinator_running;
  gboolean initialized; /* made by its constructors: it counts among the live clients */
  gboolean init_done;   /* GInitable's init ran (whatever its outcome) */
  gint caller_number;   /* atomic: sent with every command */
  VelmoraLane lane;     /* the order of the user-group calls */
  /* Guards caller_tag: _sync calls read it from other threads. */
  GMutex tag_lock;
  gchar *caller_tag;
  GHashTable *cameras; /* channel -> VelmoraCamera (weak): the live camera objects */
};

static void initable_iface_init(GInitableIface *iface);
static void async_initable_iface_init(GAsyncInitableIface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(VelmoraClient, velmora_client, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, initable_iface_init)
                                  G_IMPLEMENT_INTERFACE(G_TYPE_ASYNC_INITABLE,
                                                        async_initable_iface_init))

enum {
  PROP_0,
  PROP_N_CHANNELS,
  PROP_MAX_PRESETS,
  PROP_CONFIG_PATH,
  PROP_CONFIG_MISSING,
  PROP_COORDINATOR_RUNNING,
  PROP_CALLER_TAG,
  PROP_CALLER_NUMBER,
  N_PROPS
};
static GParamSpec *client_props[N_PROPS];

/* Live clients: the C library is initialised with the first and cleaned up with the last.
 * Guarded by clients_lock, which is taken before velmora_abi_lock: only the first and the
 * last client take the latter, so a client released while calls run waits for none. */
static guint live_clients;
static GMutex clients_lock;
/* Whether the Coordinator owns its name, as the library's own name watch saw it; atomic. */
static gint coordinator_seen;

const gchar *velmora_client_bus_address(void) {
  const gchar *address = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address != NULL && address[0] != '\0' ? address
                                               : "unix:path=/var/run/dbus/system_bus_socket";
}

/* The library's watch of the Coordinator's name runs on the library's own context, so that
 * waits and calls in flight learn at once that it left, whatever the application's
 * contexts do. */
static void on_library_name_appeared(GDBusConnection *connection, const gchar *name,
                                     const gchar *owner, gpointer data) {
  (void)connection, (void)name, (void)owner, (void)data;
  g_atomic_int_set(&coordinator_seen, 1);
}

static void on_library_name_vanished(GDBusConnection *connection, const gchar *name,
                                     gpointer data) {
  (void)connection, (void)name, (void)data;
  /* Only a Coordinator that was there can leave: the watch's first answer, when no one owns
   * the name, must not fail calls on their way with "left the bus" (they get "not running"
   * from the call itself). */
  if (g_atomic_int_compare_and_exchange(&coordinator_seen, 1, 0))
    velmora_camera_coordinator_gone_all();
}

static gboolean start_library_watch(gpointer data) {
  (void)data;
  g_bus_watch_name(G_BUS_TYPE_SYSTEM, VELMORA_COORDINATOR_BUS_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                   on_library_name_appeared, on_library_name_vanished, NULL, NULL);
  return G_SOURCE_REMOVE;
}

static gpointer watch_once(gpointer data) {
  (void)data;
  g_main_context_invoke(velmora_library_context(), start_library_watch, NULL);
  return NULL;
}

gboolean velmora_client_coordinator_running_now(VelmoraClient *client) {
  (void)client;
  return g_atomic_int_get(&coordinator_seen) != 0;
}

gboolean velmora_client_is_initialized(VelmoraClient *client) { return client->initialized; }

static void set_running(VelmoraClient *self, gboolean running) {
  if (self->coordinator_running == running) return;
  self->coordinator_running = running;
  g_object_notify_by_pspec(G_OBJECT(self), client_props[PROP_COORDINATOR_RUNNING]);
}

static void on_name_appeared(GDBusConnection *connection, const gchar *name, const gchar *owner,
                             gpointer data) {
  (void)connection, (void)name, (void)owner;
  set_running(data, TRUE);
}

static void on_name_vanished(GDBusConnection *connection, const gchar *name, gpointer data) {
  (void)connection, (void)name;
  set_running(data, FALSE);
}

static void velmora_client_dispose(GObject *object) {
  VelmoraClient *self = VELMORA_CLIENT(object);
  if (self->name_watch != 0) g_bus_unwatch_name(self->name_watch);
  self->name_watch = 0;
  G_OBJECT_CLASS(velmora_client_parent_class)->dispose(object);
}

static void velmora_client_finalize(GObject *object) {
  VelmoraClient *self = VELMORA_CLIENT(object);
  /* A bare client never initialised the C library, so it does not clean it up. */
  if (self->initialized) {
    velmora_mutex_lock(&clients_lock);
    if (--live_clients == 0) {
      velmora_abi_lock();
      velmora_cleanup();
      velmora_abi_unlock();
    }
    velmora_mutex_unlock(&clients_lock);
  }
  velmora_lane_clear(&self->lane);
  g_hash_table_unref(self->cameras);
  g_free(self->config_path);
  g_free(self->caller_tag);
  g_mutex_clear(&self->tag_lock);
  g_main_context_unref(self->context);
  G_OBJECT_CLASS(velmora_client_parent_class)->finalize(object);
}

static void velmora_client_get_property(GObject *object, guint id, GValue *value,
                                        GParamSpec *pspec) {
  VelmoraClient *self = VELMORA_CLIENT(object);
  switch (id) {
    case PROP_N_CHANNELS:
      g_value_set_int(value, self->n_channels);
      break;
    case PROP_MAX_PRESETS:
      g_value_set_int(value, self->max_presets);
      break;
    case PROP_CONFIG_PATH:
      g_value_set_string(value, self->config_path);
      break;
    case PROP_CONFIG_MISSING:
      g_value_set_boolean(value, self->config_missing);
      break;
    case PROP_COORDINATOR_RUNNING:
      g_value_set_boolean(value, self->coordinator_running);
      break;
    case PROP_CALLER_TAG:
      g_value_take_string(value, velmora_client_dup_caller_tag(self));
      break;
    case PROP_CALLER_NUMBER:
      g_value_set_int(value, velmora_client_get_caller_number(self));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void velmora_client_set_property(GObject *object, guint id, const GValue *value,
                                        GParamSpec *pspec) {
  switch (id) {
    case PROP_CALLER_TAG:
      velmora_client_set_caller_tag(VELMORA_CLIENT(object), g_value_get_string(value));
      break;
    case PROP_CALLER_NUMBER:
      velmora_client_set_caller_number(VELMORA_CLIENT(object), g_value_get_int(value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void velmora_client_class_init(VelmoraClientClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = velmora_client_dispose;
  object_class->finalize = velmora_client_finalize;
  object_class->get_property = velmora_client_get_property;
  object_class->set_property = velmora_client_set_property;
  const GParamFlags ro = G_PARAM_READABLE | G_PARAM_STATIC_STRINGS;
  /**
   * VelmoraClient:n-channels:
   *
   * The configured number of video channels.
   *
   * Since: 1.0
   */
  client_props[PROP_N_CHANNELS] = g_param_spec_int("n-channels", NULL, NULL, 1, G_MAXINT, 1, ro);
  /**
   * VelmoraClient:max-presets:
   *
   * The configured number of presets per channel.
   *
   * Since: 1.0
   */
  client_props[PROP_MAX_PRESETS] =
      g_param_spec_int("max-presets", NULL, NULL, G_MININT, G_MAXINT, 0, ro);
  /**
   * VelmoraClient:config-path:
   *
   * The framework configuration file the C library reads.
   *
   * Since: 1.0
   */
  client_props[PROP_CONFIG_PATH] = g_param_spec_string("config-path", NULL, NULL, NULL, ro);
  /**
   * VelmoraClient:config-missing:
   *
   * Whether the configuration file could not be read.
   *
   * Since: 1.0
   */
  client_props[PROP_CONFIG_MISSING] = g_param_spec_boolean("config-missing", NULL, NULL, FALSE, ro);
  /**
   * VelmoraClient:coordinator-running:
   *
   * Whether the Coordinator owns its bus name; notified on the client context.
   *
   * Since: 1.0
   */
  client_props[PROP_COORDINATOR_RUNNING] =
      g_param_spec_boolean("coordinator-running", NULL, NULL, FALSE, ro | G_PARAM_EXPLICIT_NOTIFY);
  /**
   * VelmoraClient:caller-tag:
   *
   * The caller tag sent with every command.
   *
   * Since: 1.0
   */
  client_props[PROP_CALLER_TAG] = g_param_spec_string("caller-tag", NULL, NULL, NULL,
                                                      G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  /**
   * VelmoraClient:caller-number:
   *
   * The caller number sent with every command (0 unless set); the Coordinator keeps it with
   * the command and hands it back in some replies.
   *
   * Since: 1.0
   */
  client_props[PROP_CALLER_NUMBER] =
      g_param_spec_int("caller-number", NULL, NULL, G_MININT, G_MAXINT, 0,
                       G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY);
  g_object_class_install_properties(object_class, N_PROPS, client_props);
}

static void velmora_client_init(VelmoraClient *self) {
  g_mutex_init(&self->tag_lock);
  velmora_lane_init(&self->lane);
  self->context = g_main_context_ref_thread_default();
  self->thread = g_thread_self();
  self->cameras = g_hash_table_new(NULL, NULL);
  const gchar *prgname = g_get_prgname();
  self->caller_tag = g_strdup(prgname != NULL ? prgname : "velmora-glib");
}

/* The part of the construction that does not touch the bus: the configuration and the C
 * library's frame. */
static void init_frame(VelmoraClient *self) {
  /* The error domain registers itself on first use, unlocked: do it before any lane runs. */
  (void)VELMORA_CLIENT_ERROR;
  velmora_op_release_pending();
  /* The same file, by the same rule, as the C library reads. */
  const char *path = secure_getenv(CONFIG_PATH_ENV);
  self->config_path = g_strdup(path != NULL && path[0] != '\0' ? path : CONFIG_PATH_DEFAULT);
  g_autoptr(GKeyFile) probe = g_key_file_new();
  self->config_missing = !g_key_file_load_from_file(probe, self->config_path, 0, NULL);

  velmora_mutex_lock(&clients_lock);
  if (live_clients++ == 0) {
    velmora_abi_lock();
    velmora_init();
    velmora_abi_unlock();
  }
  self->n_channels = velmora_get_num_video_channels();
  self->max_presets = velmora_get_max_num_ptz_presets();
  velmora_mutex_unlock(&clients_lock);
  self->initialized = TRUE;
  static GOnce watch = G_ONCE_INIT;
  g_once(&watch, watch_once, NULL);

  /* Starts as not running; the watch reports the owner (if any) on the client context. */
  self->name_watch = g_bus_watch_name(G_BUS_TYPE_SYSTEM, VELMORA_COORDINATOR_BUS_NAME,
                                      G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                      on_name_vanished, self, NULL);
}

/* What the bus says of the Coordinator's name, so that the client knows at once. */
static void set_owner_answer(VelmoraClient *self, GVariant *answer) {
  gboolean has_owner = FALSE;
  if (answer != NULL) g_variant_get(answer, "(b)", &has_owner);
  self->coordinator_running = has_owner;
  /* The library's own watch may be later than this answer; it corrects it when it reports. */
  g_atomic_int_set(&coordinator_seen, has_owner ? 1 : 0);
}

#define NAME_HAS_OWNER_ARGS                                                                \
  "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", \
      g_variant_new("(s)", VELMORA_COORDINATOR_BUS_NAME), G_VARIANT_TYPE("(b)"),           \
      G_DBUS_CALL_FLAGS_NONE, 2000

static gboolean initable_init(GInitable *initable, GCancellable *cancellable, GError **error) {
  VelmoraClient *self = VELMORA_CLIENT(initable);
  g_return_val_if_fail(cancellable == NULL || G_IS_CANCELLABLE(cancellable), FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  if (self->init_done) return TRUE;
  self->init_done = TRUE;
  init_frame(self);
  /* Without a bus the client still works on the status cache; the Coordinator is then
   * simply not running. A cancel ends only this question. */
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancellable, NULL);
  g_autoptr(GVariant) answer =
      bus != NULL ? g_dbus_connection_call_sync(bus, NAME_HAS_OWNER_ARGS, cancellable, NULL) : NULL;
  set_owner_answer(self, answer);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) {
    velmora_error_normalise(error);
    return FALSE;
  }
  return TRUE;
}

static void initable_iface_init(GInitableIface *iface) { iface->init = initable_init; }

static void on_owner_answer(GObject *source, GAsyncResult *result, gpointer data) {
  g_autoptr(GTask) task = data;
  g_autoptr(GVariant) answer =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, NULL);
  set_owner_answer(g_task_get_source_object(task), answer);
  GError *error = NULL;
  if (g_cancellable_set_error_if_cancelled(g_task_get_cancellable(task), &error)) {
    velmora_error_normalise(&error);
    g_task_return_error(task, error);
    return;
  }
  g_task_return_boolean(task, TRUE);
}

static void on_bus(GObject *source, GAsyncResult *result, gpointer data) {
  (void)source;
  g_autoptr(GTask) task = data;
  g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, NULL);
  GError *error = NULL;
  if (g_cancellable_set_error_if_cancelled(g_task_get_cancellable(task), &error)) {
    velmora_error_normalise(&error);
    g_task_return_error(task, error);
    return;
  }
  if (bus == NULL) {
    set_owner_answer(g_task_get_source_object(task), NULL);
    g_task_return_boolean(task, TRUE);
    return;
  }
  /* Taken before the task is handed over (argument order is unspecified). */
  GCancellable *cancellable = g_task_get_cancellable(task);
  g_dbus_connection_call(bus, NAME_HAS_OWNER_ARGS, cancellable, on_owner_answer,
                         g_steal_pointer(&task));
}

static void async_initable_init_async(GAsyncInitable *initable, int io_priority,
                                      GCancellable *cancellable, GAsyncReadyCallback callback,
                                      gpointer user_data) {
  (void)io_priority;
  VelmoraClient *self = VELMORA_CLIENT(initable);
  g_return_if_fail(cancellable == NULL || G_IS_CANCELLABLE(cancellable));
  GTask *task = g_task_new(self, cancellable, callback, user_data);
  g_task_set_source_tag(task, async_initable_init_async);
  /* The library's own CANCELLED, not GTask's. */
  g_task_set_check_cancellable(task, FALSE);
  if (self->init_done) {
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
    return;
  }
  self->init_done = TRUE;
  /* The C library's init reads a file and sets up tables; only the bus question waits. */
  init_frame(self);
  g_bus_get(G_BUS_TYPE_SYSTEM, cancellable, on_bus, task);
}

static gboolean async_initable_init_finish(GAsyncInitable *initable, GAsyncResult *result,
                                           GError **error) {
  g_return_val_if_fail(g_task_is_valid(result, initable), FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  return g_task_propagate_boolean(G_TASK(result), error);
}

static void async_initable_iface_init(GAsyncInitableIface *iface) {
  iface->init_async = async_initable_init_async;
  iface->init_finish = async_initable_init_finish;
}

VelmoraClient *velmora_client_new(GError **error) {
  g_return_val_if_fail(error == NULL || *error == NULL, NULL);
  return g_initable_new(VELMORA_TYPE_CLIENT, NULL, error, NULL);
}

void velmora_client_new_async(GCancellable *cancellable, GAsyncReadyCallback callback,
                              gpointer user_data) {
  g_return_if_fail(cancellable == NULL || G_IS_CANCELLABLE(cancellable));
  g_async_initable_new_async(VELMORA_TYPE_CLIENT, G_PRIORITY_DEFAULT, cancellable, callback,
                             user_data, NULL);
}

VelmoraClient *velmora_client_new_finish(GAsyncResult *result, GError **error) {
  g_return_val_if_fail(G_IS_ASYNC_RESULT(result), NULL);
  g_return_val_if_fail(error == NULL || *error == NULL, NULL);
  g_autoptr(GObject) source = g_async_result_get_source_object(result);
  GObject *object = g_async_initable_new_finish(G_ASYNC_INITABLE(source), result, error);
  velmora_error_normalise(error);
  return object != NULL ? VELMORA_CLIENT(object) : NULL;
}

gint velmora_client_get_n_channels(VelmoraClient *client) {
  g_return_val_if_fail(VELMORA_IS_CLIENT(client), 0);
  return client->n_channels;
}

gint velmora_client_get_max_presets(VelmoraClient *client) {
  g_return_val_if_fail(VELMORA_IS_CLIENT(client), 0);
  return client->max_presets;
}

const gchar *velmora_client_get_config_path(VelmoraClient *client) {
  g_return_val_if_fail(VELMORA_IS_CLIENT(client), NULL);
  return client->config_path;
}

gboolean velmora_client_get_config_missing(VelmoraClient *client) {
  g_return_val_if_fail(VELMORA_IS_CLIENT(client), FALSE);
  return client->config_missing;
}

gboolean velmora_client_get_coordinator_running(VelmoraClient *client) {
  g_return_val_if_fail(VELMORA_IS_CLIENT(client), FALSE);
  g_return_val_if_fail(velmora_client_in_owner_thread(client), FALSE);
  return client->coordinator_running;
}

const gchar *velmora_client_get_caller_tag(VelmoraClient *client) {
  g_return_val_if_fail(VELMORA_IS_CLIENT(client), NULL);
  /* The tag is borrowed: another thread's set would free it under the caller. */
  g_return_val_if_fail(velmora_client_in_owner_thread(client), NULL);
  return client->caller_tag;
}

gint velmora_client_get_caller_number(VelmoraClient *client) {
  g_return_val_if_fail(VELMORA_IS_CLIENT(client), 0);
  return g_atomic_int_get(&client->caller_number);
}

void velmora_client_set_caller_number(VelmoraClient *client, gint caller_number) {
  g_return_if_fail(VELMORA_IS_CLIENT(client));
  g_return_if_fail(velmora_client_in_owner_thread(client));
  if (g_atomic_int_get(&client->caller_number) == caller_number) return;
  g_atomic_int_set(&client->caller_number, caller_number);
  g_object_notify_by_pspec(G_OBJECT(client), client_props[PROP_CALLER_NUMBER]);
}

void velmora_client_set_caller_tag(VelmoraClient *client, const gchar *caller_tag) {
  g_return_if_fail(VELMORA_IS_CLIENT(client));
  /* Its notification is emitted here: the client's thread only. */
  g_return_if_fail(velmora_client_in_owner_thread(client));
  velmora_mutex_lock(&client->tag_lock);
  gboolean changed = g_strcmp0(client->caller_tag, caller_tag) != 0;
  if (changed) {
    g_free(client->caller_tag);
    client->caller_tag = g_strdup(caller_tag != NULL ? caller_tag : "");
  }
  velmora_mutex_unlock(&client->tag_lock);
  if (changed) g_object_notify_by_pspec(G_OBJECT(client), client_props[PROP_CALLER_TAG]);
}

gchar *velmora_client_dup_caller_tag(VelmoraClient *client) {
  velmora_mutex_lock(&client->tag_lock);
  gchar *tag = g_strdup(client->caller_tag);
  velmora_mutex_unlock(&client->tag_lock);
  return tag;
}

VelmoraLane *velmora_client_lane(VelmoraClient *client) { return &client->lane; }

gint velmora_client_caller_number(VelmoraClient *client) {
  return g_atomic_int_get(&client->caller_number);
}

guint velmora_client_default_timeout(VelmoraClient *client) {
  (void)client;
  return VELMORA_DEFAULT_TIMEOUT_MS;
}

void velmora_client_home(VelmoraClient *client, GThread **thread, GMainContext **context) {
  *thread = client->thread;
  *context = client->context;
}

gboolean velmora_client_in_owner_thread(VelmoraClient *client) {
  return g_thread_self() == client->thread;
}

typedef struct {
  GSourceFunc func;
  gpointer data;
  GDestroyNotify destroy;
} Dispatch;

static gboolean dispatch_run(gpointer data) {
  Dispatch *d = data;
  VELMORA_HANDOVER_ACQUIRE(d);
  return d->func(d->data);
}

static void dispatch_free(gpointer data) {
  Dispatch *d = data;
  if (d->destroy != NULL) d->destroy(d->data);
  g_free(d);
}

void velmora_client_dispatch(VelmoraClient *client, GSourceFunc func, gpointer data,
                             GDestroyNotify destroy) {
  if (velmora_client_in_owner_thread(client)) {
    func(data);
    if (destroy != NULL) destroy(data);
    return;
  }
  Dispatch *d = g_new0(Dispatch, 1);
  d->func = func;
  d->data = data;
  d->destroy = destroy;
  g_autoptr(GSource) idle = g_idle_source_new();
  g_source_set_callback(idle, dispatch_run, d, dispatch_free);
  VELMORA_HANDOVER_RELEASE(d);
  g_source_attach(idle, client->context);
}

VelmoraCamera *velmora_client_get_camera(VelmoraClient *client, gint channel, GError **error) {
  g_return_val_if_fail(VELMORA_IS_CLIENT(client), NULL);
  g_return_val_if_fail(error == NULL || *error == NULL, NULL);
  if (!client->initialized) {
    g_set_error_literal(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_INITIALIZED,
                        "This client was made without velmora_client_new()");
    return NULL;
  }
  /* The camera subscribes to its events in this thread's context: the client's only. */
  g_return_val_if_fail(velmora_client_in_owner_thread(client), NULL);
  if (channel < 1 || channel > client->n_channels) {
    g_set_error(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL,
                "There is no channel %d: this camera has %d channel(s) (\"Channels\" in %s)",
                channel, client->n_channels, client->config_path);
    return NULL;
  }
  VelmoraCamera *camera = g_hash_table_lookup(client->cameras, GINT_TO_POINTER(channel));
  if (camera != NULL) return g_object_ref(camera);
  camera = velmora_camera_new(client, channel, error);
  if (camera != NULL) g_hash_table_insert(client->cameras, GINT_TO_POINTER(channel), camera);
  return camera;
}

void velmora_client_forget_camera(VelmoraClient *client, gint channel) {
  g_hash_table_remove(client->cameras, GINT_TO_POINTER(channel));
}
