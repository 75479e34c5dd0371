/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-enums.h: axis selections and driver capability flags. */
#ifndef VELMORA_GLIB_ENUMS_H
#define VELMORA_GLIB_ENUMS_H

#if !defined(VELMORA_GLIB_INSIDE) && !defined(VELMORA_GLIB_COMPILATION)
#error "Only <velmora-glib.h> can be included directly."
#endif

#include <glib-object.h>

#include "velmora-glib-version.h"

G_BEGIN_DECLS

/**
 * VelmoraAxes:
 * @VELMORA_AXES_NONE: no axis.
 * @VELMORA_AXES_PAN: the pan axis.
 * @VELMORA_AXES_TILT: the tilt axis.
 * @VELMORA_AXES_ZOOM: the zoom axis.
 * @VELMORA_AXES_ALL: all three axes.
 *
 * The axes a move drives. An axis left out keeps doing what it does (it is neither
 * stopped nor retargeted).
 *
 * Since: 1.0
 */
typedef enum /*< flags >*/ {
  VELMORA_AXES_NONE = 0,
  VELMORA_AXES_PAN = 1 << 0,
  VELMORA_AXES_TILT = 1 << 1,
  VELMORA_AXES_ZOOM = 1 << 2,
  VELMORA_AXES_ALL = 0x7,
} VelmoraAxes;

/**
 * VelmoraMoveCapabilities:
 * @VELMORA_MOVE_CAPABILITIES_NONE: nothing.
 * @VELMORA_MOVE_CAPABILITIES_PAN: the head pans.
 * @VELMORA_MOVE_CAPABILITIES_TILT: the head tilts.
 * @VELMORA_MOVE_CAPABILITIES_ZOOM: the lens zooms.
 * @VELMORA_MOVE_CAPABILITIES_ABSOLUTE: moves to absolute positions.
 * @VELMORA_MOVE_CAPABILITIES_RELATIVE: moves by relative amounts.
 * @VELMORA_MOVE_CAPABILITIES_PRESETS: stores and recalls presets.
 *
 * The driver's move capabilities ("DriverMoveCapabilities" of the Coordinator).
 *
 * Since: 1.0
 */
typedef enum /*< flags >*/ {
  VELMORA_MOVE_CAPABILITIES_NONE = 0,
  VELMORA_MOVE_CAPABILITIES_PAN = 1 << 0,
  VELMORA_MOVE_CAPABILITIES_TILT = 1 << 1,
  VELMORA_MOVE_CAPABILITIES_ZOOM = 1 << 2,
  VELMORA_MOVE_CAPABILITIES_ABSOLUTE = 1 << 3,
  VELMORA_MOVE_CAPABILITIES_RELATIVE = 1 << 4,
  VELMORA_MOVE_CAPABILITIES_PRESETS = 1 << 5,
} VelmoraMoveCapabilities;

/**
 * VelmoraExtraCapabilities:
 * @VELMORA_EXTRA_CAPABILITIES_NONE: nothing.
 * @VELMORA_EXTRA_CAPABILITIES_EXTENDED_MOVE: the extended move socket command.
 * @VELMORA_EXTRA_CAPABILITIES_AUXILIARY: the auxiliary socket command.
 * @VELMORA_EXTRA_CAPABILITIES_OSD_MENU: the on-screen menu socket command.
 * @VELMORA_EXTRA_CAPABILITIES_IMAGE: the image socket command.
 * @VELMORA_EXTRA_CAPABILITIES_QUEUE: the queue socket command.
 *
 * The driver's extra capabilities ("DriverExtraCapabilities" of the Coordinator).
 *
 * Since: 1.0
 */
typedef enum /*< flags >*/ {
  VELMORA_EXTRA_CAPABILITIES_NONE = 0,
  VELMORA_EXTRA_CAPABILITIES_EXTENDED_MOVE = 1 << 0,
  VELMORA_EXTRA_CAPABILITIES_AUXILIARY = 1 << 1,
  VELMORA_EXTRA_CAPABILITIES_OSD_MENU = 1 << 2,
  VELMORA_EXTRA_CAPABILITIES_IMAGE = 1 << 3,
  VELMORA_EXTRA_CAPABILITIES_QUEUE = 1 << 4,
} VelmoraExtraCapabilities;

/**
 * VelmoraMoveFlags:
 * @VELMORA_MOVE_FLAGS_NONE: the call completes when the Coordinator accepted the move.
 * @VELMORA_MOVE_FLAGS_WAIT: the call completes when the head has stopped after the move
 *   (on arrival), within the call's one timeout or cancellable. A stop of the camera ends
 *   it with %VELMORA_CLIENT_ERROR_CANCELLED; a cancel or timeout stops the head.
 *
 * How a move of the `_full` calls completes.
 *
 * Since: 1.0
 */
typedef enum /*< flags >*/ {
  VELMORA_MOVE_FLAGS_NONE = 0,
  VELMORA_MOVE_FLAGS_WAIT = 1 << 0,
} VelmoraMoveFlags;

VELMORA_GLIB_AVAILABLE_IN_1_0
GType velmora_axes_get_type(void);
#define VELMORA_TYPE_AXES (velmora_axes_get_type())
VELMORA_GLIB_AVAILABLE_IN_1_0
GType velmora_move_capabilities_get_type(void);
#define VELMORA_TYPE_MOVE_CAPABILITIES (velmora_move_capabilities_get_type())
VELMORA_GLIB_AVAILABLE_IN_1_0
GType velmora_extra_capabilities_get_type(void);
#define VELMORA_TYPE_EXTRA_CAPABILITIES (velmora_extra_capabilities_get_type())
VELMORA_GLIB_AVAILABLE_IN_1_0
GType velmora_client_error_get_type(void);
#define VELMORA_TYPE_MOVE_FLAGS (velmora_move_flags_get_type())
VELMORA_GLIB_AVAILABLE_IN_1_0
GType velmora_move_flags_get_type(void);
#define VELMORA_TYPE_CLIENT_ERROR (velmora_client_error_get_type())

G_END_DECLS

#endif
