// SPDX-License-Identifier: LGPL-2.1-or-later
// The guard of every bus operation, the channel proxies and the property read.
#include <time.h>
#include <velmora.h>

#include "dbus/dbus_internal.h"

namespace {

// Slot of a channel in the proxy table, or -1 when the channel has none. Channels are
// 1-based; a channel outside the table (a layer function called directly with a bad
// channel) gets no slot rather than an index outside it.
gint proxy_slot(gint video_channel) REQUIRES(bus_lock) {
  if (dbus_state.proxy_table == nullptr) return -1;
  if (video_channel < 1 || video_channel > dbus_state.proxy_table_size) return -1;
  return video_channel - 1;
}

// The thread-default main contexts of the proxies the layer makes. GDBus delivers a proxy's
// bookkeeping to the context its creation ran under: the name-owner changes it tracks and,
// once the proxy is released, the release of its signal subscriptions. In the application's
// context those would pile up with every proxy made and dropped (a Coordinator restart drops
// and remakes several) in an application that makes bus calls but never runs that context;
// here the layer runs them itself, without blocking, each time it releases a proxy and
// before it calls one (so a proxy follows its name to a restarted Coordinator, as it would
// in a running application context).
//
// A context is pushed as thread-default only by a thread that owns it (acquired), and a
// proxy's creation holds it across its round trip; so that one creation never waits for
// another's, each creation takes a context no other thread holds, and a new one when all
// are held. Running the contexts skips any that another thread holds (its holder runs it
// when done), so no call ever blocks on one. There are as many contexts as creations ever
// ran at once; they are never freed (nodes of a list that only grows at its head).
struct ProxyContext {
  GMainContext *context;
  ProxyContext *next;
};
ProxyContext *proxy_contexts = nullptr;  // the head, read and swapped with __atomic

void run_context(GMainContext *context) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

// When the contexts last ran (monotonic time, us), for the calls that run them only now and
// then.
gint64 contexts_ran_us = 0;  // __atomic
constexpr gint64 kSignalsContextPeriodUs = 100 * 1000;

void run_proxy_contexts() {
  __atomic_store_n(&contexts_ran_us, g_get_monotonic_time(), __ATOMIC_RELAXED);
  for (ProxyContext *c = __atomic_load_n(&proxy_contexts, __ATOMIC_ACQUIRE); c != nullptr;
       c = c->next) {
    if (!g_main_context_acquire(c->context)) continue;  // another thread runs or holds it
    run_context(c->context);
    g_main_context_release(c->context);
  }
}

// A context that the calling thread now owns; the caller releases it.
GMainContext *acquire_free_context() {
  for (ProxyContext *c = __atomic_load_n(&proxy_contexts, __ATOMIC_ACQUIRE); c != nullptr;
       c = c->next) {
    if (g_main_context_acquire(c->context)) return c->context;
  }
  auto *c = g_new(ProxyContext, 1);
  c->context = g_main_context_new();
  g_main_context_acquire(c->context);
  c->next = __atomic_load_n(&proxy_contexts, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&proxy_contexts, &c->next, c, TRUE, __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED)) {
  }
  return c->context;
}

}  // namespace

GDBusProxy *new_layer_proxy(const gchar *name, const gchar *path, const gchar *interface,
                            GError **error) {
  run_proxy_contexts();
  GMainContext *context = acquire_free_context();
  g_main_context_push_thread_default(context);
  GDBusProxy *proxy =
      g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                                    nullptr, name, path, interface, nullptr, error);
  g_main_context_pop_thread_default(context);
  // What arrived for this context while it was held, others skipped it.
  run_context(context);
  g_main_context_release(context);
  return proxy;
}

GDBusProxy *make_layer_proxy(const gchar *name, const gchar *path, const gchar *interface,
                             const gchar *failure_message, GError **error) {
  // Proxy creation reports through a local error so that a NULL `error` still tells a
  // failure from success.
  g_autoptr(GError) local_error = nullptr;
  GDBusProxy *proxy = new_layer_proxy(name, path, interface, &local_error);
  if (local_error != nullptr) {
    release_layer_proxy(&proxy);
    g_propagate_error(error, static_cast<GError *>(g_steal_pointer(&local_error)));
    return nullptr;
  }
  if (proxy == nullptr) set_velmora_error(error, failure_message);
  return proxy;
}

void run_layer_contexts_now_and_then() {
  // The coarse clock (the monotonic clock at the last tick, read without the time counter)
  // is a tenth of the cost of g_get_monotonic_time, on the path of every subscription and
  // its end; lagging by a tick at most, it only lets a period of 100 ms run a few ms long.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const gint64 now_us = gint64{now.tv_sec} * G_USEC_PER_SEC + now.tv_nsec / 1000;
  if (now_us - __atomic_load_n(&contexts_ran_us, __ATOMIC_RELAXED) >= kSignalsContextPeriodUs)
    run_proxy_contexts();
}

GDBusProxy *refresh_layer_proxy(GDBusProxy *proxy) {
  run_proxy_contexts();
  return proxy;
}

void release_layer_proxy(GDBusProxy **proxy) {
  if (*proxy == nullptr) return;
  g_clear_object(proxy);
  run_proxy_contexts();
}

GVariant *call_layer_method(GDBusProxy *proxy, const gchar *method, GVariant *args,
                            const GVariantType *reply_type, GError **error) {
  g_autoptr(GVariant) reply =
      g_dbus_proxy_call_sync(proxy, method, args, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply != nullptr && reply_type != nullptr && !g_variant_is_of_type(reply, reply_type)) {
    // A reply of the wrong shape is a broken peer, handled like a failed call.
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Method '%s' returned type '%s', but expected '%s'", method,
                g_variant_get_type_string(reply), g_variant_type_peek_string(reply_type));
    return nullptr;
  }
  return static_cast<GVariant *>(g_steal_pointer(&reply));
}

gboolean check_dbus_error_location(GError **error) {
  if (error != nullptr && *error != nullptr) {
    g_return_if_fail_warning(nullptr, "check_dbus_errors", "error == NULL || *error == NULL");
    return FALSE;
  }
  return TRUE;
}

gboolean check_dbus_errors(GError **error) {
  if (!check_dbus_error_location(error)) return FALSE;
  gboolean initialized;
  {
    velmora::MutexLocker hold(bus_lock);
    initialized = dbus_state.initialized;
  }
  if (initialized) return TRUE;
  set_velmora_error(error, DBUS_MSG_NOT_INITIALIZED);
  return FALSE;
}

gint layer_max_presets() {
  velmora::MutexLocker hold(bus_lock);
  return dbus_state.max_presets;
}

GDBusProxy *get_coordinator_dbus_proxy(gint video_channel, GError **error, ProxyUse use) {
  GDBusProxy *proxy = nullptr;
  bool in_table;
  {
    velmora::MutexLocker hold(bus_lock);
    gint slot = proxy_slot(video_channel);
    in_table = slot >= 0;
    if (in_table && dbus_state.proxy_table[slot] != nullptr)
      proxy = static_cast<GDBusProxy *>(g_object_ref(dbus_state.proxy_table[slot]));
  }
  if (!in_table) {
    set_velmora_error(error, DBUS_MSG_CHANNEL_OUT_OF_RANGE);
    return nullptr;
  }
  if (proxy != nullptr) {
    if (use == ProxyUse::kCall) return refresh_layer_proxy(proxy);
    // Each run polls every context (a system call apiece), which would double the cost of a
    // subscription; what it serves (name-owner changes, released proxies' subscriptions) is
    // not needed for one, and still runs on the next call or every 100 ms of these.
    run_layer_contexts_now_and_then();
    return proxy;
  }

  // Made outside the lock, so that no operation waits for this round trip. Threads that
  // race for one channel each make a proxy; the first to come back fills the slot and the
  // others use that one and release their own.
  g_autofree gchar *path =
      g_strdup_printf(VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT, video_channel);
  GDBusProxy *made =
      make_layer_proxy(VELMORA_BUS_COORDINATOR_NAME, path, VELMORA_BUS_COORDINATOR_INTERFACE,
                       DBUS_MSG_PROXY_FAILED, error);
  if (made == nullptr) return nullptr;
  {
    velmora::MutexLocker hold(bus_lock);
    // The slot is looked up again: the table is the one of now. (Without a table, which only
    // a clean-up running against the threading rule would cause, the proxy serves this one
    // call.)
    gint slot = proxy_slot(video_channel);
    if (slot >= 0) {
      if (dbus_state.proxy_table[slot] == nullptr)
        dbus_state.proxy_table[slot] = static_cast<GDBusProxy *>(g_object_ref(made));
      else
        proxy = static_cast<GDBusProxy *>(g_object_ref(dbus_state.proxy_table[slot]));
    }
  }
  if (proxy == nullptr) return made;
  release_layer_proxy(&made);
  return proxy;
}

void drop_coordinator_dbus_proxy(gint video_channel, GDBusProxy *failed) {
  GDBusProxy *dropped = nullptr;
  {
    velmora::MutexLocker hold(bus_lock);
    gint slot = proxy_slot(video_channel);
    if (slot < 0 || slot >= dbus_state.channels) return;
    GDBusProxy **entry = &dbus_state.proxy_table[slot];
    if (failed == nullptr || *entry == failed)
      dropped = static_cast<GDBusProxy *>(g_steal_pointer(entry));
  }
  release_layer_proxy(&dropped);
}

extern "C" gboolean velmora_interface_dbus_get_coordinator_property(gint video_channel,
                                                                    const gchar *property_name,
                                                                    GVariant **value,
                                                                    GError **error) {
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(property_name), FALSE);
  g_return_val_if_fail(value != NULL, FALSE);
  g_autoptr(GDBusProxy) proxy = get_coordinator_dbus_proxy(video_channel, error);
  if (proxy == nullptr) return FALSE;

  // The reply type is given so that a malformed reply fails here instead of being unpacked.
  g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(
      proxy, "org.freedesktop.DBus.Properties.Get",
      g_variant_new("(ss)", VELMORA_BUS_COORDINATOR_INTERFACE, property_name),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  // A failed property read keeps the proxy: it tells nothing about the Coordinator's health.
  if (reply == nullptr) return FALSE;
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Property read returned type '%s', but expected '(v)'",
                g_variant_get_type_string(reply));
    return FALSE;
  }
  g_variant_get(reply, "(v)", value);
  return TRUE;
}
