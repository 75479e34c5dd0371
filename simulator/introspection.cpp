// SPDX-License-Identifier: LGPL-2.1-or-later
// Introspection data of the simulator's bus objects: the Coordinator's three interfaces and
// the simulator's own control interface.
#include "introspection.h"

#include "velmora_common/wire.h"

namespace velmora_sim {

// clang-format off
const char kSimulatorIntrospection[] = R"XML(
<node>
  <interface name=")XML" VELMORA_BUS_COORDINATOR_INTERFACE R"XML(">
    <method name="MovePTZ">
      <arg direction="in" type="s" name="caller_tag"/>
      <arg direction="in" type="i" name="caller_number"/>
      <arg direction="in" type="d" name="pan"/>
      <arg direction="in" type="i" name="pan_mode"/>
      <arg direction="in" type="d" name="tilt"/>
      <arg direction="in" type="i" name="tilt_mode"/>
      <arg direction="in" type="i" name="zoom"/>
      <arg direction="in" type="i" name="zoom_mode"/>
      <arg direction="in" type="i" name="speed"/>
    </method>
    <method name="RemovePresetNumber">
      <arg direction="in" type="s" name="caller_tag"/>
      <arg direction="in" type="i" name="caller_number"/>
      <arg direction="in" type="i" name="preset_number"/>
    </method>
    <method name="RemovePresetName">
      <arg direction="in" type="s" name="caller_tag"/>
      <arg direction="in" type="i" name="caller_number"/>
      <arg direction="in" type="s" name="preset_name"/>
    </method>
    <method name="SetPresetNumber">
      <arg direction="in" type="s" name="caller_tag"/>
      <arg direction="in" type="i" name="caller_number"/>
      <arg direction="in" type="i" name="preset_number"/>
      <arg direction="in" type="b" name="set_flag"/>
    </method>
    <method name="SetPresetName">
      <arg direction="in" type="s" name="caller_tag"/>
      <arg direction="in" type="i" name="caller_number"/>
      <arg direction="in" type="s" name="preset_name"/>
      <arg direction="in" type="b" name="set_flag"/>
    </method>
    <method name="GotoPresetNumber">
      <arg direction="in" type="s" name="caller_tag"/>
      <arg direction="in" type="i" name="caller_number"/>
      <arg direction="in" type="i" name="preset_number"/>
      <arg direction="in" type="i" name="speed"/>
    </method>
    <method name="GotoPresetName">
      <arg direction="in" type="s" name="caller_tag"/>
      <arg direction="in" type="i" name="caller_number"/>
      <arg direction="in" type="s" name="preset_name"/>
      <arg direction="in" type="i" name="speed"/>
    </method>
    <method name="GotoHome">
      <arg direction="in" type="s" name="caller_tag"/>
      <arg direction="in" type="i" name="caller_number"/>
      <arg direction="in" type="i" name="speed"/>
    </method>
    <method name="QueryPresets">
      <arg direction="in" type="s" name="caller_tag"/>
      <arg direction="in" type="i" name="caller_number"/>
      <arg direction="in" type="b" name="only_set"/>
      <arg direction="out" type="as" name="names"/>
    </method>
    <method name="CreatePreset">
      <arg direction="in" type="s" name="caller_tag"/>
      <arg direction="in" type="i" name="caller_number"/>
      <arg direction="in" type="s" name="preset_name"/>
      <arg direction="out" type="i" name="preset_number"/>
    </method>
    <property name="DriverMoveCapabilities" type="i" access="read"/>
    <property name="DriverExtraCapabilities" type="i" access="read"/>
    <signal name="PtzAction">
      <arg type="i" name="video_channel"/>
      <arg type="s" name="action"/>
      <arg type="d" name="pan"/>
      <arg type="d" name="tilt"/>
      <arg type="d" name="zoom"/>
    </signal>
  </interface>
  <interface name=")XML" VELMORA_BUS_USER_GROUPS_INTERFACE R"XML(">
    <method name="Add">
      <arg direction="in" type="s" name="name"/>
      <arg direction="in" type="b" name="flag"/>
      <arg direction="in" type="i" name="value1"/>
      <arg direction="in" type="i" name="value2"/>
      <arg direction="in" type="i" name="value3"/>
      <arg direction="out" type="i" name="index"/>
    </method>
    <method name="Remove">
      <arg direction="in" type="i" name="index"/>
    </method>
  </interface>
  <interface name=")XML" VELMORA_BUS_SOCKET_INTERFACE R"XML(">
    <method name="GetSocket">
      <arg direction="out" type="s" name="path"/>
    </method>
  </interface>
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

}  // namespace velmora_sim
