/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-tour.h: a camera's visit of presets in turn. */
#ifndef VELMORA_GLIB_TOUR_H
#define VELMORA_GLIB_TOUR_H

#if !defined(VELMORA_GLIB_INSIDE) && !defined(VELMORA_GLIB_COMPILATION)
#error "Only <velmora-glib.h> can be included directly."
#endif

#include <gio/gio.h>

#include "velmora-camera.h"
#include "velmora-glib-version.h"

G_BEGIN_DECLS

#define VELMORA_TYPE_TOUR (velmora_tour_get_type())
/**
 * VelmoraTour:
 *
 * Presets visited in turn by a camera, with a dwell at each, a speed and an optional loop;
 * cancellable, and cancelling leaves the head still.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
G_DECLARE_FINAL_TYPE(VelmoraTour, velmora_tour, VELMORA, TOUR, GObject)

/**
 * velmora_tour_new:
 *
 * Makes an empty tour: no presets, no dwell, full speed, once.
 *
 * Returns: (transfer full): a new tour
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraTour *velmora_tour_new(void);

/**
 * velmora_tour_add_preset:
 * @tour: a [class@Velmora.Tour]
 * @number: the preset number, used when @name is %NULL
 * @name: (nullable): the preset name
 *
 * Adds a stop at a preset to the end of the tour. The preset is checked when the tour goes
 * there.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_tour_add_preset(VelmoraTour *tour, gint number, const gchar *name);

/**
 * velmora_tour_get_n_presets:
 * @tour: a [class@Velmora.Tour]
 *
 * The number of stops of the tour.
 *
 * Returns: the number of stops
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
guint velmora_tour_get_n_presets(VelmoraTour *tour);

/**
 * velmora_tour_run_async:
 * @tour: a [class@Velmora.Tour]
 * @camera: the camera that makes the tour
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when the tour ends
 * @user_data: (closure): data for @callback
 *
 * Sends @camera to each preset in turn at [property@Velmora.Tour:speed], waits for the head
 * to arrive (each leg bounded by [property@Velmora.Tour:leg-timeout-ms]) and stays there
 * [property@Velmora.Tour:dwell-ms]; with [property@Velmora.Tour:loop] it starts over until
 * cancelled. [signal@Velmora.Tour::arrived] is emitted at each arrival, in the
 * thread-default main context of the caller, where @callback runs too.
 *
 * Cancelling ends the tour with %VELMORA_CLIENT_ERROR_CANCELLED and leaves the head still:
 * a leg on its way is stopped. A leg that does not arrive in time stops the head and ends
 * the tour with %VELMORA_CLIENT_ERROR_TIMED_OUT. A tour with no presets fails with
 * %VELMORA_CLIENT_ERROR_OUT_OF_RANGE.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_tour_run_async(VelmoraTour *tour, VelmoraCamera *camera, GCancellable *cancellable,
                            GAsyncReadyCallback callback, gpointer user_data);

/**
 * velmora_tour_run_finish:
 * @tour: a [class@Velmora.Tour]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Tour.run_async].
 *
 * Returns: %TRUE when the tour went round (once, without a loop), %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_tour_run_finish(VelmoraTour *tour, GAsyncResult *result, GError **error);

G_END_DECLS

#endif
