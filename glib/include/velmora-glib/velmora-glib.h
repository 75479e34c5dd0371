/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-glib.h: the typed, cancellable, introspectable client library of the PTZ camera
 * framework, on top of libvelmora. Include this header only. */
#ifndef VELMORA_GLIB_H
#define VELMORA_GLIB_H

#define VELMORA_GLIB_INSIDE
#include "velmora-camera.h"
#include "velmora-client.h"
#include "velmora-enums.h"
#include "velmora-error.h"
#include "velmora-glib-version.h"
#include "velmora-preset.h"
#include "velmora-tour.h"
#include "velmora-types.h"
#undef VELMORA_GLIB_INSIDE

#endif
