/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The Coordinator's and the user groups' bus methods. Main loop thread only.
#ifndef VELMORA_SIM_COORDINATOR_METHODS_H
#define VELMORA_SIM_COORDINATOR_METHODS_H

#include <gio/gio.h>

#include "simulator.h"

namespace velmora_sim {

// Answers one call of the interface "com.tavoro.PTZ.Coordinator" on channel's object;
// takes over invocation.
void coordinator_handle_call(Simulator *sim, Channel *channel, const gchar *method,
                             GVariant *parameters, GDBusMethodInvocation *invocation);
// Answers one call of "com.tavoro.PTZ.Coordinator.UserGroups"; takes over invocation.
void user_groups_handle_call(Simulator *sim, const gchar *method, GVariant *parameters,
                             GDBusMethodInvocation *invocation);

}  // namespace velmora_sim

#endif
