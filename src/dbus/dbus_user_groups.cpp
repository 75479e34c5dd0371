// SPDX-License-Identifier: LGPL-2.1-or-later
// User groups: the Coordinator's user-group object, through one lazily made proxy.
#include <velmora.h>

#include "dbus/dbus_internal.h"

#define DBUS_MSG_USER_GROUP_PROXY_FAILED "Failed when creating the user group D-Bus proxy"
#define DBUS_MSG_INVALID_USER_GROUP_INDEX "Invalid user group index"

namespace {

// Calls a user-group method (see call_layer_method). A failed call releases the proxy, so
// that the next operation makes a new one: the cached one if it is still the proxy that
// failed (another thread may have replaced it since), then the caller's own reference.
GVariant *call_user_group_method(GDBusProxy **proxy, const gchar *method, GVariant *args,
                                 const GVariantType *reply_type, GError **error) {
  GVariant *reply = call_layer_method(*proxy, method, args, reply_type, error);
  if (reply != nullptr) return reply;
  GDBusProxy *dropped = nullptr;
  {
    velmora::MutexLocker hold(bus_lock);
    if (dbus_state.user_group_proxy == *proxy)
      dropped = static_cast<GDBusProxy *>(g_steal_pointer(&dbus_state.user_group_proxy));
  }
  g_clear_object(&dropped);
  release_layer_proxy(proxy);
  return nullptr;
}

}  // namespace

GDBusProxy *ref_user_group_dbus_proxy(GError **error) {
  GDBusProxy *proxy = nullptr;
  {
    velmora::MutexLocker hold(bus_lock);
    if (dbus_state.user_group_proxy != nullptr)
      proxy = static_cast<GDBusProxy *>(g_object_ref(dbus_state.user_group_proxy));
  }
  if (proxy != nullptr) return refresh_layer_proxy(proxy);
  // Made outside the lock; of two threads that race, the first back keeps its proxy.
  GDBusProxy *made =
      make_layer_proxy(VELMORA_BUS_USER_GROUPS_NAME, VELMORA_BUS_USER_GROUPS_PATH,
                       VELMORA_BUS_USER_GROUPS_INTERFACE, DBUS_MSG_USER_GROUP_PROXY_FAILED, error);
  if (made == nullptr) return nullptr;
  {
    velmora::MutexLocker hold(bus_lock);
    if (dbus_state.user_group_proxy == nullptr)
      dbus_state.user_group_proxy = static_cast<GDBusProxy *>(g_object_ref(made));
    else
      proxy = static_cast<GDBusProxy *>(g_object_ref(dbus_state.user_group_proxy));
  }
  if (proxy == nullptr) return made;
  release_layer_proxy(&made);
  return proxy;
}

extern "C" {

GDBusProxy *get_user_group_dbus_proxy(GError **error) {
  g_return_val_if_fail(error == NULL || *error == NULL, NULL);
  // Borrowed, as it always was: the cache keeps its reference (until a failed user-group
  // call releases it).
  g_autoptr(GDBusProxy) proxy = ref_user_group_dbus_proxy(error);
  return proxy;
}

gboolean velmora_interface_dbus_add_user_group(const gchar *name, gboolean flag, gint value1,
                                               gint value2, gint value3, gint *user_group_index,
                                               GError **error) {
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(name), FALSE);
  g_return_val_if_fail(user_group_index != NULL, FALSE);
  g_autoptr(GDBusProxy) proxy = ref_user_group_dbus_proxy(error);
  if (proxy == nullptr) {
    *user_group_index = -1;
    return FALSE;
  }
  g_autoptr(GVariant) reply = call_user_group_method(
      &proxy, VELMORA_METHOD_USER_GROUP_ADD,
      g_variant_new("(sbiii)", name, flag, value1, value2, value3), G_VARIANT_TYPE("(i)"), error);
  if (reply == nullptr) {
    *user_group_index = -1;
    return FALSE;
  }
  gint index = -1;
  g_variant_get(reply, "(i)", &index);
  if (index < 0) {
    set_velmora_error(error, DBUS_MSG_INVALID_USER_GROUP_INDEX);
    *user_group_index = -1;
    return FALSE;
  }
  *user_group_index = index;
  return TRUE;
}

gboolean velmora_interface_dbus_remove_user_group(gint user_group_index, GError **error) {
  if (!check_dbus_errors(error)) return FALSE;
  g_autoptr(GDBusProxy) proxy = ref_user_group_dbus_proxy(error);
  if (proxy == nullptr) return FALSE;
  g_autoptr(GVariant) reply =
      call_user_group_method(&proxy, VELMORA_METHOD_USER_GROUP_REMOVE,
                             g_variant_new("(i)", user_group_index), nullptr, error);
  return reply != nullptr;
}

}  // extern "C"
