/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The wire contract between the library, the Coordinator (and its simulator) and the status
 * cache: every name, path, code and constant that both ends of a connection must agree on.
 * docs/protocol.md, docs/simulator.md and docs/status-cache.md describe these values; the
 * foundation tests read those tables and compare them with the macros below. The D-Bus
 * names are also public (VELMORA_COORDINATOR_* in velmora.h), and the Coordinator's
 * interfaces are described in data/com.tavoro.PTZ.Coordinator.xml: bus_contract_test checks
 * the names here against both.
 *
 * Plain #defines, so that C (glib/) and C++ code can use them alike, also in constant
 * expressions and in string concatenation. Internal to the build: not installed. */
#ifndef VELMORA_COMMON_WIRE_H
#define VELMORA_COMMON_WIRE_H

/* ---- D-Bus: the Coordinator ------------------------------------------------------------ */

#define VELMORA_BUS_COORDINATOR_NAME "com.tavoro.PTZ.Coordinator"
#define VELMORA_BUS_COORDINATOR_INTERFACE "com.tavoro.PTZ.Coordinator"
/* The root of the channel objects; a channel's object is this path, "/", its number. */
#define VELMORA_BUS_COORDINATOR_PATH "/com/tavoro/PTZ/Coordinator"
#define VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT "/com/tavoro/PTZ/Coordinator/%d"

#define VELMORA_BUS_USER_GROUPS_NAME "com.tavoro.PTZ.Coordinator.UserGroups"
#define VELMORA_BUS_USER_GROUPS_INTERFACE "com.tavoro.PTZ.Coordinator.UserGroups"
#define VELMORA_BUS_USER_GROUPS_PATH "/com/tavoro/PTZ/Coordinator/UserGroups"

#define VELMORA_BUS_SOCKET_NAME "com.tavoro.PTZ.Coordinator.Socket"
#define VELMORA_BUS_SOCKET_INTERFACE "com.tavoro.PTZ.Coordinator.Socket"
#define VELMORA_BUS_SOCKET_PATH_FORMAT "/com/tavoro/PTZ/Coordinator/Socket/%d"

/* Methods of VELMORA_BUS_COORDINATOR_INTERFACE. */
#define VELMORA_METHOD_MOVE_PTZ "MovePTZ"
#define VELMORA_METHOD_GOTO_HOME "GotoHome"
#define VELMORA_METHOD_GOTO_PRESET_NUMBER "GotoPresetNumber"
#define VELMORA_METHOD_GOTO_PRESET_NAME "GotoPresetName"
#define VELMORA_METHOD_SET_PRESET_NUMBER "SetPresetNumber"
#define VELMORA_METHOD_SET_PRESET_NAME "SetPresetName"
#define VELMORA_METHOD_REMOVE_PRESET_NUMBER "RemovePresetNumber"
#define VELMORA_METHOD_REMOVE_PRESET_NAME "RemovePresetName"
#define VELMORA_METHOD_CREATE_PRESET "CreatePreset"
#define VELMORA_METHOD_QUERY_PRESETS "QueryPresets"
/* Its properties and its signal. */
#define VELMORA_PROPERTY_DRIVER_MOVE_CAPABILITIES "DriverMoveCapabilities"
#define VELMORA_PROPERTY_DRIVER_EXTRA_CAPABILITIES "DriverExtraCapabilities"
#define VELMORA_SIGNAL_PTZ_ACTION "PtzAction"
/* Methods of VELMORA_BUS_USER_GROUPS_INTERFACE. */
#define VELMORA_METHOD_USER_GROUP_ADD "Add"
#define VELMORA_METHOD_USER_GROUP_REMOVE "Remove"
/* Method of VELMORA_BUS_SOCKET_INTERFACE: the path of a channel's command socket. */
#define VELMORA_METHOD_GET_SOCKET "GetSocket"

/* ---- D-Bus: the simulator's control interface (tests and tools) ------------------------ */

#define VELMORA_BUS_SIM_CONTROL_PATH "/org/velmora/Simulator"
#define VELMORA_BUS_SIM_CONTROL_INTERFACE "org.velmora.Simulator.Control"

/* ---- Motion convention: the per-axis modes of "MovePTZ" -------------------------------- */

#define VELMORA_MOVE_MODE_ABSOLUTE 0
#define VELMORA_MOVE_MODE_RELATIVE 1
#define VELMORA_MOVE_MODE_CONTINUOUS 2
#define VELMORA_MOVE_MODE_STOP 3
#define VELMORA_MOVE_MODE_KEEP 4

/* move_value7 = speed | (bound_ms << VELMORA_MOVE_BOUND_SHIFT): bits 0-7 the speed of modes
 * 0 and 1 (0..100, 0 means 100), bits 8-30 the bound in milliseconds of the axes the command
 * puts in mode 2 (0: no bound). Negative values are refused. */
#define VELMORA_MOVE_SPEED_MASK 0xFF
#define VELMORA_MOVE_SPEED_MAX 100
#define VELMORA_MOVE_BOUND_SHIFT 8
#define VELMORA_MOVE_BOUND_MAX_MS 8388607

/* ---- Command socket: transport framing ------------------------------------------------- */

/* u32 LE body length, then u32 LE tag. */
#define VELMORA_FRAME_HEADER_SIZE 8
/* The largest body length a frame may declare (1 MiB). */
#define VELMORA_FRAME_MAX_BODY 1048576u
/* Tags wrap within 31 bits; synchronous requests carry odd tags, asynchronous ones even. */
#define VELMORA_FRAME_TAG_MASK 0x7FFFFFFFu
#define VELMORA_FRAME_TAG_SYNC_BIT 1u

/* ---- Command socket: request and reply frames ------------------------------------------ */

/* Request: 0, command code, sequence number, payload length (u32 each), then the payload.
 * Reply: two ignored words, sequence number, signed payload length (< 0: error payload). */
#define VELMORA_REQUEST_HEADER_SIZE 16
#define VELMORA_REPLY_HEADER_SIZE 16
/* The reply buffer of the library's synchronous calls. */
#define VELMORA_SYNC_REPLY_CAPACITY 256
/* A string length of this value is the NULL string. */
#define VELMORA_NULL_STRING_LENGTH 0xFFFFFFFFu

/* Command codes (the public header spells them PTZ_CMD_*). */
#define VELMORA_CMD_MOVE_PTZ_EXT 5
#define VELMORA_CMD_AUXILIARY 9
#define VELMORA_CMD_OSD_MENU 11
#define VELMORA_CMD_IMAGE 18
#define VELMORA_CMD_QUEUE 28

/* Modes of the extended move (its ext_value1), as the simulator answers them. */
#define VELMORA_EXT_MOVE_MODE_ANSWER 0
#define VELMORA_EXT_MOVE_MODE_ABSOLUTE 1
#define VELMORA_EXT_MOVE_MODE_RELATIVE 2

/* The simulator's socket error payloads: domain value ("SIM1") and codes. */
#define VELMORA_SIM_SOCKET_ERROR_DOMAIN 0x53494D31
#define VELMORA_SIM_SOCKET_ERROR_UNKNOWN_COMMAND 1
#define VELMORA_SIM_SOCKET_ERROR_MALFORMED 2
#define VELMORA_SIM_SOCKET_ERROR_INVALID_ARGUMENT 3

/* ---- Framework configuration ----------------------------------------------------------- */

#define VELMORA_CONF_GROUP_PTZ "PTZProperties"
#define VELMORA_CONF_KEY_CHANNELS "Channels"
#define VELMORA_CONF_KEY_MAX_PRESETS "MaxPresets"
/* Milliseconds an asynchronous socket command waits for its reply (missing, or not above 0:
 * the synchronous timeout). */
#define VELMORA_CONF_KEY_SOCKET_REPLY_TIMEOUT "SocketReplyTimeoutMs"

/* Asynchronous socket commands waiting for their reply, per channel, at most. */
#define VELMORA_SOCKET_MAX_PENDING 4096

/* ---- Status cache: groups and keys ----------------------------------------------------- */

/* Per channel (1-based). */
#define VELMORA_SC_POSITION_GROUP_FORMAT "PTZ_POSITION_IS%d"
#define VELMORA_SC_LIMIT_GROUP_FORMAT "PTZ_LIMIT_IS%d"

/* Keys of the position group. */
#define VELMORA_SC_KEY_PAN_DEG "PAN_DEG"
#define VELMORA_SC_KEY_PAN_STATUS "PAN_STATUS"
#define VELMORA_SC_KEY_TILT_DEG "TILT_DEG"
#define VELMORA_SC_KEY_TILT_STATUS "TILT_STATUS"
#define VELMORA_SC_KEY_ZOOM_ORVEX "ZOOM_ORVEX"
#define VELMORA_SC_KEY_ZOOM_STATUS "ZOOM_STATUS"
#define VELMORA_SC_KEY_ZOOM_MAG "ZOOM_MAG"
#define VELMORA_SC_KEY_ZOOM_HFOV "ZOOM_HFOV"
#define VELMORA_SC_KEY_ZOOM_VFOV "ZOOM_VFOV"
#define VELMORA_SC_KEY_IRIS_ORVEX "IRIS_ORVEX"
#define VELMORA_SC_KEY_IRIS_STATUS "IRIS_STATUS"
#define VELMORA_SC_KEY_FOCUS_ORVEX "FOCUS_ORVEX"
#define VELMORA_SC_KEY_FOCUS_STATUS "FOCUS_STATUS"
#define VELMORA_SC_KEY_BRIGHTNESS_ORVEX "BRIGHTNESS_ORVEX"
#define VELMORA_SC_KEY_BRIGHTNESS_STATUS "BRIGHTNESS_STATUS"
#define VELMORA_SC_KEY_UPDATE_RATE "UPDATE_RATE"
#define VELMORA_SC_KEY_TIME_VAL "TIME_VAL"

/* Keys of the limit group. */
#define VELMORA_SC_KEY_MIN_PAN "MIN_PAN"
#define VELMORA_SC_KEY_MAX_PAN "MAX_PAN"
#define VELMORA_SC_KEY_MIN_TILT "MIN_TILT"
#define VELMORA_SC_KEY_MAX_TILT "MAX_TILT"
#define VELMORA_SC_KEY_MIN_ZOOM "MIN_ZOOM"
#define VELMORA_SC_KEY_MAX_ZOOM "MAX_ZOOM"
#define VELMORA_SC_KEY_MIN_IRIS "MIN_IRIS"
#define VELMORA_SC_KEY_MAX_IRIS "MAX_IRIS"
#define VELMORA_SC_KEY_MIN_FOCUS "MIN_FOCUS"
#define VELMORA_SC_KEY_MAX_FOCUS "MAX_FOCUS"
#define VELMORA_SC_KEY_MIN_BRIGHTNESS "MIN_BRIGHTNESS"
#define VELMORA_SC_KEY_MAX_BRIGHTNESS "MAX_BRIGHTNESS"
#define VELMORA_SC_KEY_MIN_FIELD_ANGLE "MIN_FIELD_ANGLE"
#define VELMORA_SC_KEY_MAX_FIELD_ANGLE "MAX_FIELD_ANGLE"

#endif /* VELMORA_COMMON_WIRE_H */
