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

guint velmora_motion_position(VelmoraMoveValues values[3], VelmoraAxes axes, gboolean relative,
                              gdouble pan, gdouble tilt, gdouble zoom,
                              const VelmoraSpeeds *speeds) {
  const VelmoraAxes bits[3] = {VELMORA_AXES_PAN, VELMORA_AXES_TILT, VELMORA_AXES_ZOOM};
  const gint speed[3] = {speeds != NULL ? speeds->pan : 0, speeds != NULL ? speeds->tilt : 0,
                         speeds != NULL ? speeds->zoom : 0};
  gint mode = relative ? MODE_RELATIVE : MODE_ABSOLUTE;
  guint n = 0;
  VelmoraAxes done = VELMORA_AXES_NONE;
  /* Bits 0-7 of the last value are one speed for every positioned axis: the axes that share
   * a speed go together, in pan, tilt, zoom order of their first axis, and each command
   * keeps (mode 4) the axes of the others, whose moves go on. */
  for (int first = 0; first < 3; first++) {
    if (!(axes & bits[first]) || (done & bits[first])) continue;
    VelmoraAxes group = VELMORA_AXES_NONE;
    for (int i = first; i < 3; i++)
      if ((axes & bits[i]) && speed[i] == speed[first]) group |= bits[i];
    done |= group;
    VelmoraMoveValues *v = &values[n++];
    v->pan = pan; /* ignored in keep mode */
    v->pan_mode = (group & VELMORA_AXES_PAN) ? mode : MODE_KEEP;
    v->tilt = tilt;
    v->tilt_mode = (group & VELMORA_AXES_TILT) ? mode : MODE_KEEP;
    /* Zoom travels in hundredths of magnification. */
    v->zoom = (group & VELMORA_AXES_ZOOM) ? (gint)lround(zoom * 100.0) : 0;
    v->zoom_mode = (group & VELMORA_AXES_ZOOM) ? mode : MODE_KEEP;
    v->speed = speed[first];
  }
  return n;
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

void velmora_motion_stop_axes(VelmoraMoveValues *values, VelmoraAxes axes) {
  values->pan = 0;
  values->pan_mode = (axes & VELMORA_AXES_PAN) ? MODE_STOP : MODE_KEEP;
  values->tilt = 0;
  values->tilt_mode = (axes & VELMORA_AXES_TILT) ? MODE_STOP : MODE_KEEP;
  values->zoom = 0;
  values->zoom_mode = (axes & VELMORA_AXES_ZOOM) ? MODE_STOP : MODE_KEEP;
  values->speed = 0;
}
