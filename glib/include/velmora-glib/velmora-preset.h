/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-preset.h: one stored camera position, by number and name. */
#ifndef VELMORA_GLIB_PRESET_H
#define VELMORA_GLIB_PRESET_H

#if !defined(VELMORA_GLIB_INSIDE) && !defined(VELMORA_GLIB_COMPILATION)
#error "Only <velmora-glib.h> can be included directly."
#endif

#include <glib-object.h>

#include "velmora-glib-version.h"

G_BEGIN_DECLS

#define VELMORA_TYPE_PRESET (velmora_preset_get_type())
/**
 * VelmoraPreset:
 *
 * A stored camera position, by number and name: a value, not a proxy.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
G_DECLARE_FINAL_TYPE(VelmoraPreset, velmora_preset, VELMORA, PRESET, GObject)

/**
 * velmora_preset_get_number:
 * @preset: a [class@Velmora.Preset]
 *
 * The preset's number, 1..max-presets, or 0 when it is not known. The Coordinator lists
 * presets by name only (in number order); a number is known for presets this client made
 * or stored by number, and for every preset when all numbers are in use.
 *
 * Returns: the number, or 0.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gint velmora_preset_get_number(VelmoraPreset *preset);

/**
 * velmora_preset_get_name:
 * @preset: a [class@Velmora.Preset]
 *
 * Gets the name of the preset.
 *
 * Returns: (transfer none): the preset's name.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
const gchar *velmora_preset_get_name(VelmoraPreset *preset);

/**
 * velmora_preset_get_is_set:
 * @preset: a [class@Velmora.Preset]
 *
 * Gets whether the preset holds a stored position.
 *
 * Returns: %TRUE when the preset holds a stored position (a goto to it can succeed).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_preset_get_is_set(VelmoraPreset *preset);

G_END_DECLS

#endif
