/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the ONVIF operations and the panel's API share about a continuous move's answer.
#ifndef VELMORA_ONVIF_MOTION_H
#define VELMORA_ONVIF_MOTION_H

#include <velmora-glib.h>

namespace onvif {

// A continuous move is answered once the status cache shows the head moving (the Coordinator
// writes it as soon as the motion starts), or at its deadline (monotonic): a head at a limit
// may never start. The read is thread-safe, for the worker that polls it.
inline bool ContinuousAnswerDue(VelmoraCamera *camera, gint64 deadline_us) {
  if (g_get_monotonic_time() >= deadline_us) return true;
  gboolean moving = FALSE;
  return velmora_camera_read_position(camera, nullptr, nullptr, nullptr, &moving, nullptr) &&
         moving;
}

}  // namespace onvif

#endif
