/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Introspection data of the simulator's bus objects.
#ifndef VELMORA_SIM_INTROSPECTION_H
#define VELMORA_SIM_INTROSPECTION_H

namespace velmora_sim {

extern const char kSimulatorIntrospection[];

}  // namespace velmora_sim

#endif
