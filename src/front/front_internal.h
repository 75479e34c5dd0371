/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Internal interface of the library front, shared by its modules.
#ifndef VELMORA_FRONT_INTERNAL_H
#define VELMORA_FRONT_INTERNAL_H

#include <glib.h>
#include <velmora_common/wire.h>

#include "velmora_error.h"

// Message texts of the front.
#define VELMORA_MSG_CHANNEL_OUT_OF_RANGE "The video channel is out of range"

// TRUE when 1 <= video_channel <= the configured channel count; otherwise sets
// "The video channel is out of range" (code 127).
gboolean check_video_channel(gint video_channel, GError **error);

// Makes the position queries' plans and per-channel group refs for channels 1..channels
// (grows them when channels is larger than before). Called by velmora_init.
void position_queries_init(gint channels);

#endif
