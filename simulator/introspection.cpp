// SPDX-License-Identifier: LGPL-2.1-or-later
// Introspection data of the simulator's bus objects: the Coordinator's three interfaces, as
// data/com.tavoro.PTZ.Coordinator.xml describes them (the same file that the contract tests
// check the library against, compiled in as a resource), and the simulator's own control
// interface.
#include "introspection.h"

#include "velmora_common/wire.h"

namespace velmora_sim {

const char kCoordinatorIntrospectionResource[] =
    "/org/velmora/simulator/com.tavoro.PTZ.Coordinator.xml";

namespace {

// clang-format off
const char kControlIntrospection[] = R"XML(
<node>
  <interface name=")XML" VELMORA_BUS_SIM_CONTROL_INTERFACE R"XML(">
    <method name="FailNext">
      <arg direction="in" type="s" name="method"/>
      <arg direction="in" type="u" name="count"/>
      <arg direction="in" type="s" name="error_name"/>
      <arg direction="in" type="s" name="message"/>
    </method>
    <method name="SetDelay">
      <arg direction="in" type="s" name="method"/>
      <arg direction="in" type="u" name="milliseconds"/>
    </method>
    <method name="SetCreatePresetResults">
      <arg direction="in" type="ai" name="values"/>
    </method>
    <method name="SetAddUserGroupResults">
      <arg direction="in" type="ai" name="values"/>
    </method>
    <method name="LeaveBus">
      <arg direction="in" type="u" name="milliseconds"/>
    </method>
    <method name="SetSocketFault">
      <arg direction="in" type="s" name="kind"/>
      <arg direction="in" type="u" name="count"/>
      <arg direction="in" type="i" name="domain"/>
      <arg direction="in" type="i" name="code"/>
      <arg direction="in" type="s" name="message"/>
      <arg direction="in" type="u" name="milliseconds"/>
    </method>
    <method name="GetSocketNoFdList">
      <arg direction="in" type="u" name="count"/>
    </method>
    <method name="GetCalls">
      <arg direction="out" type="a(ssv)" name="calls"/>
    </method>
    <method name="ClearCalls"/>
    <method name="Reset"/>
    <method name="EmitPtzAction">
      <arg direction="in" type="i" name="channel"/>
      <arg direction="in" type="s" name="action"/>
    </method>
    <method name="GetPosition">
      <arg direction="in" type="i" name="channel"/>
      <arg direction="out" type="d" name="pan"/>
      <arg direction="out" type="d" name="tilt"/>
      <arg direction="out" type="d" name="zoom"/>
      <arg direction="out" type="b" name="moving"/>
    </method>
    <method name="SetDriverCapabilities">
      <arg direction="in" type="i" name="channel"/>
      <arg direction="in" type="i" name="move_capabilities"/>
      <arg direction="in" type="i" name="extra_capabilities"/>
    </method>
  </interface>
</node>
)XML";
// clang-format on

// The interfaces of both nodes in one, each with a reference of its own.
GDBusNodeInfo *merge_interfaces(const GDBusNodeInfo *a, const GDBusNodeInfo *b) {
  guint n_a = 0, n_b = 0;
  while (a->interfaces != nullptr && a->interfaces[n_a] != nullptr) n_a++;
  while (b->interfaces != nullptr && b->interfaces[n_b] != nullptr) n_b++;
  // Built by hand as g_dbus_node_info_unref expects to release it: g_malloc'd node and
  // NULL-terminated array, referenced interfaces.
  auto *node = g_new0(GDBusNodeInfo, 1);
  node->ref_count = 1;
  node->interfaces = g_new0(GDBusInterfaceInfo *, n_a + n_b + 1);
  for (guint i = 0; i < n_a; i++) node->interfaces[i] = g_dbus_interface_info_ref(a->interfaces[i]);
  for (guint i = 0; i < n_b; i++)
    node->interfaces[n_a + i] = g_dbus_interface_info_ref(b->interfaces[i]);
  return node;
}

}  // namespace

GDBusNodeInfo *simulator_node_info_new(GError **error) {
  g_autoptr(GBytes) xml = g_resources_lookup_data(kCoordinatorIntrospectionResource,
                                                  G_RESOURCE_LOOKUP_FLAGS_NONE, error);
  if (xml == nullptr) return nullptr;
  // Compiled resources end in a NUL byte past their size, so the data is a C string.
  g_autoptr(GDBusNodeInfo) coordinator = g_dbus_node_info_new_for_xml(
      static_cast<const gchar *>(g_bytes_get_data(xml, nullptr)), error);
  if (coordinator == nullptr) return nullptr;
  g_autoptr(GDBusNodeInfo) control = g_dbus_node_info_new_for_xml(kControlIntrospection, error);
  if (control == nullptr) return nullptr;
  return merge_interfaces(coordinator, control);
}

}  // namespace velmora_sim
