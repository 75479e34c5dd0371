/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Introspection data of the simulator's bus objects.
#ifndef VELMORA_SIM_INTROSPECTION_H
#define VELMORA_SIM_INTROSPECTION_H

#include <gio/gio.h>

namespace velmora_sim {

// The resource path of the Coordinator's interfaces (data/com.tavoro.PTZ.Coordinator.xml,
// compiled into the simulator).
extern const char kCoordinatorIntrospectionResource[];

// One node with every interface the simulator serves: the Coordinator's three, from the
// compiled-in description, and the simulator's own control interface. NULL with error set
// when either cannot be parsed. Release with g_dbus_node_info_unref.
GDBusNodeInfo *simulator_node_info_new(GError **error);

}  // namespace velmora_sim

#endif
