/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-types.h: plain values: per-axis speeds and a snapshot of a camera's status. */
#ifndef VELMORA_GLIB_TYPES_H
#define VELMORA_GLIB_TYPES_H

#if !defined(VELMORA_GLIB_INSIDE) && !defined(VELMORA_GLIB_COMPILATION)
#error "Only <velmora-glib.h> can be included directly."
#endif

#include <glib-object.h>

#include "velmora-glib-version.h"

G_BEGIN_DECLS

/**
 * VelmoraSpeeds:
 * @pan: the pan speed, percent of the axis speed 1..100; 0: full speed
 * @tilt: the tilt speed, as @pan
 * @zoom: the zoom speed, as @pan
 *
 * The speed of each axis of a move. A move whose axes run at different speeds goes to the
 * Coordinator as one command per distinct speed (the motion convention carries one speed
 * for the axes of a command), sent one right after the other.
 *
 * Since: 1.0
 */
typedef struct {
  gint pan;
  gint tilt;
  gint zoom;
} VelmoraSpeeds;

#define VELMORA_TYPE_SPEEDS (velmora_speeds_get_type())
VELMORA_GLIB_AVAILABLE_IN_1_0
GType velmora_speeds_get_type(void);

/**
 * velmora_speeds_new:
 * @pan: the pan speed, 1..100; 0: full speed
 * @tilt: the tilt speed
 * @zoom: the zoom speed
 *
 * Makes a set of per-axis speeds.
 *
 * Returns: (transfer full): the speeds; free with [method@Velmora.Speeds.free]
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraSpeeds *velmora_speeds_new(gint pan, gint tilt, gint zoom);

/**
 * velmora_speeds_copy:
 * @speeds: the speeds
 *
 * Copies @speeds.
 *
 * Returns: (transfer full): a copy
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraSpeeds *velmora_speeds_copy(const VelmoraSpeeds *speeds);

/**
 * velmora_speeds_free:
 * @speeds: (nullable): the speeds
 *
 * Frees @speeds.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_speeds_free(VelmoraSpeeds *speeds);

/**
 * VelmoraStatus:
 * @pan: pan in degrees
 * @tilt: tilt in degrees
 * @zoom: zoom ratio (1.0 = 1x)
 * @pan_moving: whether the pan axis moves
 * @tilt_moving: whether the tilt axis moves
 * @zoom_moving: whether the zoom axis moves
 * @horizontal_fov: the horizontal field of view, as the status cache holds it
 * @vertical_fov: the vertical field of view, as the status cache holds it
 * @timestamp_us: when the Coordinator wrote the record, microseconds since the epoch (the
 *   cache's time stamp)
 *
 * A snapshot of one channel's status, read from the status cache in one consistent read
 * ([method@Velmora.Camera.get_status]). While no Coordinator owns its bus name the axes are not
 * reported moving: the cache's writer is gone.
 *
 * Since: 1.0
 */
typedef struct {
  gdouble pan;
  gdouble tilt;
  gdouble zoom;
  gboolean pan_moving;
  gboolean tilt_moving;
  gboolean zoom_moving;
  gdouble horizontal_fov;
  gdouble vertical_fov;
  gint64 timestamp_us;
} VelmoraStatus;

#define VELMORA_TYPE_STATUS (velmora_status_get_type())
VELMORA_GLIB_AVAILABLE_IN_1_0
GType velmora_status_get_type(void);

/**
 * velmora_status_copy:
 * @status: a status snapshot
 *
 * Copies @status.
 *
 * Returns: (transfer full): a copy
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraStatus *velmora_status_copy(const VelmoraStatus *status);

/**
 * velmora_status_free:
 * @status: (nullable): a status snapshot
 *
 * Frees @status.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_status_free(VelmoraStatus *status);

/**
 * velmora_status_get_moving:
 * @status: a status snapshot
 *
 * Whether any axis moves.
 *
 * Returns: %TRUE when an axis moves
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_status_get_moving(const VelmoraStatus *status);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(VelmoraSpeeds, velmora_speeds_free)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(VelmoraStatus, velmora_status_free)

G_END_DECLS

#endif
