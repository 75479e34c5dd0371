/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The Coordinator's motion convention: what the seven move values of velmora_move_ptz_orvex
 * mean (docs/protocol.md, "The motion convention"). Another Coordinator's convention is a
 * change to this file alone. */
#include <math.h>

#include "velmora-private.h"

enum {
  MODE_ABSOLUTE = 0,
  MODE_RELATIVE = 1,
  MODE_CONTINUOUS = 2,
  MODE_STOP = 3,
  MODE_KEEP = 4,
};

void velmora_motion_position(VelmoraMoveValues *values, VelmoraAxes axes, gboolean relative,
                             gdouble pan, gdouble tilt, gdouble zoom, gint speed) {
  gint mode = relative ? MODE_RELATIVE : MODE_ABSOLUTE;
  values->pan = pan;
  values->pan_mode = (axes & VELMORA_AXES_PAN) ? mode : MODE_KEEP;
  values->tilt = tilt;
  values->tilt_mode = (axes & VELMORA_AXES_TILT) ? mode : MODE_KEEP;
  /* Zoom travels in hundredths of magnification. */
  values->zoom = (axes & VELMORA_AXES_ZOOM) ? (gint)lround(zoom * 100.0) : 0;
  values->zoom_mode = (axes & VELMORA_AXES_ZOOM) ? mode : MODE_KEEP;
  values->speed = speed;
}

void velmora_motion_continuous(VelmoraMoveValues *values, gdouble pan_velocity,
                               gdouble tilt_velocity, gdouble zoom_velocity, guint duration_ms) {
  /* Velocities travel as signed percentages of the axis speeds; 0 stops the axis. */
  values->pan = pan_velocity * 100.0;
  values->pan_mode = MODE_CONTINUOUS;
  values->tilt = tilt_velocity * 100.0;
  values->tilt_mode = MODE_CONTINUOUS;
  values->zoom = (gint)lround(zoom_velocity * 100.0);
  values->zoom_mode = MODE_CONTINUOUS;
  /* The last value carries the speed of positioned axes in its low 8 bits and the bound of
   * the continuous axes, in milliseconds, above them: the Coordinator stops the motion when
   * the bound runs out, whatever happens to this process. */
  values->speed = (gint)(MIN(duration_ms, VELMORA_MOTION_MAX_BOUND_MS) << 8);
}

void velmora_motion_stop(VelmoraMoveValues *values) {
  values->pan = 0;
  values->pan_mode = MODE_STOP;
  values->tilt = 0;
  values->tilt_mode = MODE_STOP;
  values->zoom = 0;
  values->zoom_mode = MODE_STOP;
  values->speed = 0;
}
