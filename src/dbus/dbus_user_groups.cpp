// SPDX-License-Identifier: LGPL-2.1-or-later
// User groups: the Coordinator's user-group object, through one lazily made proxy.
#include <velmora.h>

#include "dbus/dbus_internal.h"

#define DBUS_MSG_USER_GROUP_PROXY_FAILED "Failed when creating the user group D-Bus proxy"
#define DBUS_MSG_INVALID_USER_GROUP_INDEX "Invalid user group index"

namespace {

// Calls a user-group method (see call_layer_method); a failed call releases the proxy so
// the next operation makes a new one.
GVariant *call_user_group_method(GDBusProxy *proxy, const gchar *method, GVariant *args,
                                 const GVariantType *reply_type, GError **error) {
  GVariant *reply = call_layer_method(proxy, method, args, reply_type, error);
  if (reply == nullptr) release_layer_proxy(&dbus_state.user_group_proxy);
  return reply;
}

}  // namespace

extern "C" {

GDBusProxy *get_user_group_dbus_proxy(GError **error) {
  g_return_val_if_fail(error == NULL || *error == NULL, NULL);
  if (dbus_state.user_group_proxy != nullptr)
    return refresh_layer_proxy(dbus_state.user_group_proxy);
  GDBusProxy *proxy =
      make_layer_proxy(VELMORA_BUS_USER_GROUPS_NAME, VELMORA_BUS_USER_GROUPS_PATH,
                       VELMORA_BUS_USER_GROUPS_INTERFACE, DBUS_MSG_USER_GROUP_PROXY_FAILED, error);
  if (proxy == nullptr) return nullptr;
  dbus_state.user_group_proxy = proxy;
  return proxy;
}

gboolean velmora_interface_dbus_add_user_group(const gchar *name, gboolean flag, gint value1,
                                               gint value2, gint value3, gint *user_group_index,
                                               GError **error) {
  if (!check_dbus_errors(error)) return FALSE;
  g_return_val_if_fail(is_utf8_string(name), FALSE);
  g_return_val_if_fail(user_group_index != NULL, FALSE);
  GDBusProxy *proxy = get_user_group_dbus_proxy(error);
  if (proxy == nullptr) {
    *user_group_index = -1;
    return FALSE;
  }
  g_autoptr(GVariant) reply = call_user_group_method(
      proxy, VELMORA_METHOD_USER_GROUP_ADD,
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
  GDBusProxy *proxy = get_user_group_dbus_proxy(error);
  if (proxy == nullptr) return FALSE;
  g_autoptr(GVariant) reply =
      call_user_group_method(proxy, VELMORA_METHOD_USER_GROUP_REMOVE,
                             g_variant_new("(i)", user_group_index), nullptr, error);
  return reply != nullptr;
}

}  // extern "C"
