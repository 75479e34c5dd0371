// Names, paths and members of the Coordinator's bus interface.
#ifndef VELMORA_DBUS_COORDINATOR_NAMES_H
#define VELMORA_DBUS_COORDINATOR_NAMES_H

#define COORDINATOR_BUS_NAME "com.tavoro.PTZ.Coordinator"
#define COORDINATOR_INTERFACE "com.tavoro.PTZ.Coordinator"
// Channel objects are COORDINATOR_OBJECT_PATH "/" channel.
#define COORDINATOR_OBJECT_PATH "/com/tavoro/PTZ/Coordinator"
// Takes the object path first and the channel second: COORDINATOR_OBJECT_PATH with channel 3 gives
// "/com/tavoro/PTZ/Coordinator/3".
#define COORDINATOR_CHANNEL_PATH_FORMAT "%s/%d"

#define USER_GROUPS_BUS_NAME "com.tavoro.PTZ.Coordinator.UserGroups"
#define USER_GROUPS_INTERFACE "com.tavoro.PTZ.Coordinator.UserGroups"
#define USER_GROUPS_OBJECT_PATH "/com/tavoro/PTZ/Coordinator/UserGroups"

#define SOCKET_BUS_NAME "com.tavoro.PTZ.Coordinator.Socket"
#define SOCKET_INTERFACE "com.tavoro.PTZ.Coordinator.Socket"
// Takes only the channel number, since the base path is already part of the string, unlike
// COORDINATOR_CHANNEL_PATH_FORMAT.
#define SOCKET_OBJECT_PATH_FORMAT "/com/tavoro/PTZ/Coordinator/Socket/%d"
#define SOCKET_GET_METHOD "GetSocket"

#define PTZ_ACTION_SIGNAL "PtzAction"
// Property names are matched as text on the bus, so the spelling must stay exactly as it is.
#define PROPERTY_DRIVER_MOVE_CAPABILITIES "DriverMoveCapabilities"
#define PROPERTY_DRIVER_EXTRA_CAPABILITIES "DriverExtraCapabilities"

#endif
