/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora-camera.h: the camera of one video channel.
 *
 * Units: pan and tilt in degrees, zoom as a ratio (1.0 = 1x), speeds in percent of the
 * axis speeds (1..100, 0: full speed), continuous velocities as signed fractions -1.0..1.0.
 * Properties (position, motion, limits, capabilities, current preset) are updated and
 * notified only on the client context (see velmora-client.h for the thread rules). Every
 * operation comes as `_async`/`_finish` with a #GCancellable and as `_sync` with a timeout.
 * An operation that the driver's capabilities rule out fails with
 * %VELMORA_CLIENT_ERROR_NOT_SUPPORTED and one with an argument outside its range with
 * %VELMORA_CLIENT_ERROR_OUT_OF_RANGE, both before anything is sent.
 */
#ifndef VELMORA_GLIB_CAMERA_H
#define VELMORA_GLIB_CAMERA_H

#if !defined(VELMORA_GLIB_INSIDE) && !defined(VELMORA_GLIB_COMPILATION)
#error "Only <velmora-glib.h> can be included directly."
#endif

#include <gio/gio.h>

#include "velmora-client.h"
#include "velmora-enums.h"
#include "velmora-glib-version.h"
#include "velmora-preset.h"
#include "velmora-types.h"

G_BEGIN_DECLS

#define VELMORA_TYPE_CAMERA (velmora_camera_get_type())
/**
 * VelmoraCamera:
 *
 * The camera of one video channel: its position, motion, limits, capabilities and presets as
 * properties, and every operation of the head as `_async`/`_finish` and `_sync` calls. Get it from
 * [method@Velmora.Client.get_camera].
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
G_DECLARE_FINAL_TYPE(VelmoraCamera, velmora_camera, VELMORA, CAMERA, GObject)

/**
 * velmora_camera_get_channel:
 * @camera: a [class@Velmora.Camera]
 *
 * Gets the video channel of the camera.
 *
 * Returns: the video channel, 1..n-channels.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gint velmora_camera_get_channel(VelmoraCamera *camera);

/**
 * velmora_camera_get_client:
 * @camera: a [class@Velmora.Camera]
 *
 * Gets the client the camera belongs to.
 *
 * Returns: (transfer none): the client the camera belongs to.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraClient *velmora_camera_get_client(VelmoraCamera *camera);

/**
 * velmora_camera_get_pan:
 * @camera: a [class@Velmora.Camera]
 *
 * Gets the pan of the head, as the client context last saw it.
 *
 * Returns: the last known pan in degrees ([property@Velmora.Camera:pan]).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gdouble velmora_camera_get_pan(VelmoraCamera *camera);
/**
 * velmora_camera_get_tilt:
 * @camera: a [class@Velmora.Camera]
 *
 * Gets the tilt of the head, as the client context last saw it.
 *
 * Returns: the last known tilt in degrees ([property@Velmora.Camera:tilt]).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gdouble velmora_camera_get_tilt(VelmoraCamera *camera);
/**
 * velmora_camera_get_zoom:
 * @camera: a [class@Velmora.Camera]
 *
 * Gets the zoom of the head, as the client context last saw it.
 *
 * Returns: the last known zoom ratio ([property@Velmora.Camera:zoom]).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gdouble velmora_camera_get_zoom(VelmoraCamera *camera);
/**
 * velmora_camera_get_moving:
 * @camera: a [class@Velmora.Camera]
 *
 * Gets whether the head moves, as the client context last saw it.
 *
 * Returns: whether the head moves, as last known ([property@Velmora.Camera:moving]).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_get_moving(VelmoraCamera *camera);

/**
 * velmora_camera_get_limits:
 * @camera: a [class@Velmora.Camera]
 * @pan_min: (out) (optional): lowest pan in degrees
 * @pan_max: (out) (optional): highest pan in degrees
 * @tilt_min: (out) (optional): lowest tilt in degrees
 * @tilt_max: (out) (optional): highest tilt in degrees
 * @zoom_min: (out) (optional): lowest zoom ratio
 * @zoom_max: (out) (optional): highest zoom ratio
 *
 * The limits from the status cache (also the properties [property@Velmora.Camera:pan-min] and so
 * on).
 *
 * Returns: %TRUE when the limits are known (the status cache holds them).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_get_limits(VelmoraCamera *camera, gdouble *pan_min, gdouble *pan_max,
                                   gdouble *tilt_min, gdouble *tilt_max, gdouble *zoom_min,
                                   gdouble *zoom_max);

/**
 * velmora_camera_clamp:
 * @camera: a [class@Velmora.Camera]
 * @axes: the axes to look at
 * @pan: (inout): pan in degrees
 * @tilt: (inout): tilt in degrees
 * @zoom: (inout): zoom ratio
 *
 * Clamps an absolute target on @axes to the limits, as the Coordinator will.
 *
 * Returns: %TRUE when any value in @axes changed (the caller may warn).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_clamp(VelmoraCamera *camera, VelmoraAxes axes, gdouble *pan, gdouble *tilt,
                              gdouble *zoom);

/**
 * velmora_camera_get_move_capabilities:
 * @camera: a [class@Velmora.Camera]
 *
 * Gets the driver's move capabilities (axes, kinds of moves, presets).
 *
 * Returns: the driver's move capabilities, as last read (see
 *   [method@Velmora.Camera.refresh_capabilities_async]; all set until then).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraMoveCapabilities velmora_camera_get_move_capabilities(VelmoraCamera *camera);
/**
 * velmora_camera_get_extra_capabilities:
 * @camera: a [class@Velmora.Camera]
 *
 * Gets the driver's extra capabilities (the socket commands it takes).
 *
 * Returns: the driver's extra capabilities, as last read (all set until then).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraExtraCapabilities velmora_camera_get_extra_capabilities(VelmoraCamera *camera);

/**
 * velmora_camera_get_current_preset:
 * @camera: a [class@Velmora.Camera]
 *
 * The preset the head stands at: set when a goto to a preset issued by this client ends,
 * or a preset is stored or created at the position of a still head; cleared by the next
 * motion.
 *
 * Returns: the preset number, or 0 when the head is at no known preset (a preset recalled
 *   by name whose number is not known also gives 0; see
 *   [method@Velmora.Camera.get_current_preset_name]).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gint velmora_camera_get_current_preset(VelmoraCamera *camera);
/**
 * velmora_camera_get_current_preset_name:
 * @camera: a [class@Velmora.Camera]
 *
 * Gets the name of the preset the head stands at, as [method@Velmora.Camera.get_current_preset]
 * tells its number.
 *
 * Returns: (nullable) (transfer none): the name of the preset the head stands at, when
 *   known.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
const gchar *velmora_camera_get_current_preset_name(VelmoraCamera *camera);

/**
 * velmora_camera_refresh:
 * @camera: a [class@Velmora.Camera]
 * @error: return location for a #GError
 *
 * Reads position and motion from the status cache now (never blocks) and notifies what
 * changed; the limits are read with the first refresh and again by
 * [method@Velmora.Camera.refresh_capabilities_async]. Thread-bound: call it in the client's thread.
 * The head is not reported moving while the Coordinator is not on the bus (a cache whose
 * writer is gone says nothing about motion).
 *
 * Returns: %TRUE on success, %FALSE with @error set (no status cache entry;
 *   %VELMORA_CLIENT_ERROR_NOT_INITIALIZED for a camera made without its client).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_refresh(VelmoraCamera *camera, GError **error);

/**
 * velmora_camera_read_position:
 * @camera: a [class@Velmora.Camera]
 * @pan: (out) (optional): pan in degrees
 * @tilt: (out) (optional): tilt in degrees
 * @zoom: (out) (optional): zoom ratio
 * @moving: (out) (optional): whether the head moves
 * @error: return location for a #GError
 *
 * Reads one consistent snapshot of the head from the status cache: position and motion
 * from the same read. Changes no property and emits nothing. Thread-safe and never
 * blocks: the cheap way to follow the head from any thread. As with
 * [method@Velmora.Camera.refresh], the head is not reported moving while the Coordinator is not
 * on the bus.
 *
 * Returns: %TRUE with the values set, %FALSE with @error set (out values untouched).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_read_position(VelmoraCamera *camera, gdouble *pan, gdouble *tilt,
                                      gdouble *zoom, gboolean *moving, GError **error);

/**
 * velmora_camera_move_to_async:
 * @camera: a [class@Velmora.Camera]
 * @axes: the axes to drive
 * @pan: pan in degrees
 * @tilt: tilt in degrees
 * @zoom: zoom ratio (1.0 = 1x)
 * @speed: percent of the axis speeds, 1..100; 0: full speed
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Moves the axes in @axes to an absolute position at @speed. Axes not in @axes keep what
 * they do. Targets outside the limits are clamped by the Coordinator (see
 * [method@Velmora.Camera.clamp]). Completes when the Coordinator has accepted the move; use
 * [method@Velmora.Camera.wait_stopped_async] to wait for the end.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_move_to_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                  gdouble tilt, gdouble zoom, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_move_to_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.move_to_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_move_to_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error);
/**
 * velmora_camera_move_to_sync:
 * @camera: a [class@Velmora.Camera]
 * @axes: the axes to drive
 * @pan: pan in degrees
 * @tilt: tilt in degrees
 * @zoom: zoom ratio (1.0 = 1x)
 * @speed: percent of the axis speeds, 1..100; 0: full speed
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.move_to_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_move_to_sync(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                     gdouble tilt, gdouble zoom, gint speed, guint timeout_ms,
                                     GCancellable *cancellable, GError **error);

/**
 * velmora_camera_move_by_async:
 * @camera: a [class@Velmora.Camera]
 * @axes: the axes to drive
 * @pan: degrees to add to the pan
 * @tilt: degrees to add to the tilt
 * @zoom: magnification to add (1.0 adds 1x)
 * @speed: percent of the axis speeds, 1..100; 0: full speed
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Moves the axes in @axes by a relative amount at @speed. Completes when the Coordinator has
 * accepted the move.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_move_by_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                  gdouble tilt, gdouble zoom, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_move_by_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.move_by_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_move_by_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error);
/**
 * velmora_camera_move_by_sync:
 * @camera: a [class@Velmora.Camera]
 * @axes: the axes to drive
 * @pan: degrees to add to the pan
 * @tilt: degrees to add to the tilt
 * @zoom: magnification to add (1.0 adds 1x)
 * @speed: percent of the axis speeds, 1..100; 0: full speed
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.move_by_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_move_by_sync(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                     gdouble tilt, gdouble zoom, gint speed, guint timeout_ms,
                                     GCancellable *cancellable, GError **error);

/**
 * velmora_camera_move_continuous_async:
 * @camera: a [class@Velmora.Camera]
 * @pan_velocity: pan velocity, -1.0..1.0 (positive: right)
 * @tilt_velocity: tilt velocity, -1.0..1.0 (positive: up)
 * @zoom_velocity: zoom velocity, -1.0..1.0 (positive: in)
 * @duration_ms: how long to move, 0: until stopped
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Moves continuously at a velocity per axis, each a signed fraction -1.0..1.0 of the axis
 * speed (0.0 stops that axis). With @duration_ms > 0 the library sends the stop itself after
 * that long and completes then (cancelling also sends the stop, then completes with
 * %VELMORA_CLIENT_ERROR_CANCELLED); with 0 it completes when the Coordinator has accepted
 * the move and the head moves until [method@Velmora.Camera.stop_async] or a limit.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_move_continuous_async(VelmoraCamera *camera, gdouble pan_velocity,
                                          gdouble tilt_velocity, gdouble zoom_velocity,
                                          guint duration_ms, GCancellable *cancellable,
                                          GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_move_continuous_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.move_continuous_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_move_continuous_finish(VelmoraCamera *camera, GAsyncResult *result,
                                               GError **error);
/**
 * velmora_camera_move_continuous_sync:
 * @camera: a [class@Velmora.Camera]
 * @pan_velocity: pan velocity, -1.0..1.0 (positive: right)
 * @tilt_velocity: tilt velocity, -1.0..1.0 (positive: up)
 * @zoom_velocity: zoom velocity, -1.0..1.0 (positive: in)
 * @duration_ms: how long to move, 0: until stopped
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.move_continuous_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_move_continuous_sync(VelmoraCamera *camera, gdouble pan_velocity,
                                             gdouble tilt_velocity, gdouble zoom_velocity,
                                             guint duration_ms, guint timeout_ms,
                                             GCancellable *cancellable, GError **error);

/**
 * velmora_camera_stop_async:
 * @camera: a [class@Velmora.Camera]
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Stops every axis where it is. On a still head nothing happens.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_stop_async(VelmoraCamera *camera, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_stop_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.stop_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_stop_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error);
/**
 * velmora_camera_stop_sync:
 * @camera: a [class@Velmora.Camera]
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.stop_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_stop_sync(VelmoraCamera *camera, guint timeout_ms,
                                  GCancellable *cancellable, GError **error);

/**
 * velmora_camera_go_home_async:
 * @camera: a [class@Velmora.Camera]
 * @speed: percent of the axis speeds, 1..100; 0: full speed
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Moves to the home position at @speed.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_go_home_async(VelmoraCamera *camera, gint speed, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_go_home_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.go_home_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_go_home_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error);
/**
 * velmora_camera_go_home_sync:
 * @camera: a [class@Velmora.Camera]
 * @speed: percent of the axis speeds, 1..100; 0: full speed
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.go_home_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_go_home_sync(VelmoraCamera *camera, gint speed, guint timeout_ms,
                                     GCancellable *cancellable, GError **error);

/**
 * velmora_camera_goto_preset_async:
 * @camera: a [class@Velmora.Camera]
 * @number: the preset number, 1..max-presets (ignored when @name is given)
 * @name: (nullable): the preset name, or %NULL to go by number
 * @speed: percent of the axis speeds, 1..100; 0: full speed
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Moves to a preset's stored position at @speed, by @name when it is not %NULL, else by
 * @number. [property@Velmora.Camera:current-preset] names the preset once the head stops there.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_goto_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                      gint speed, GCancellable *cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_goto_preset_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.goto_preset_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_goto_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                           GError **error);
/**
 * velmora_camera_goto_preset_sync:
 * @camera: a [class@Velmora.Camera]
 * @number: the preset number, 1..max-presets (ignored when @name is given)
 * @name: (nullable): the preset name, or %NULL to go by number
 * @speed: percent of the axis speeds, 1..100; 0: full speed
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.goto_preset_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_goto_preset_sync(VelmoraCamera *camera, gint number, const gchar *name,
                                         gint speed, guint timeout_ms, GCancellable *cancellable,
                                         GError **error);

/**
 * velmora_camera_wait_stopped_async:
 * @camera: a [class@Velmora.Camera]
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Waits until the head stands still: completes on the channel's "stopped" motion event, or
 * when the status cache shows the head still (checked at once and every 50 ms, which also
 * covers a Coordinator that restarts during the wait).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_wait_stopped_async(VelmoraCamera *camera, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_wait_stopped_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.wait_stopped_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_wait_stopped_finish(VelmoraCamera *camera, GAsyncResult *result,
                                            GError **error);
/**
 * velmora_camera_wait_stopped_sync:
 * @camera: a [class@Velmora.Camera]
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.wait_stopped_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_wait_stopped_sync(VelmoraCamera *camera, guint timeout_ms,
                                          GCancellable *cancellable, GError **error);

/**
 * velmora_camera_list_presets_async:
 * @camera: a [class@Velmora.Camera]
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Lists the channel's presets in number order, each with its name, its number when known
 * (see [method@Velmora.Preset.get_number]) and whether it holds a position.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_list_presets_async(VelmoraCamera *camera, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_list_presets_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.list_presets_async].
 *
 * Returns: (transfer container) (element-type VelmoraPreset): the presets, or %NULL with
 *   @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
GPtrArray *velmora_camera_list_presets_finish(VelmoraCamera *camera, GAsyncResult *result,
                                              GError **error);
/**
 * velmora_camera_list_presets_sync:
 * @camera: a [class@Velmora.Camera]
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.list_presets_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: (transfer container) (element-type VelmoraPreset): the presets, or %NULL with
 *   @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
GPtrArray *velmora_camera_list_presets_sync(VelmoraCamera *camera, guint timeout_ms,
                                            GCancellable *cancellable, GError **error);

/**
 * velmora_camera_create_preset_async:
 * @camera: a [class@Velmora.Camera]
 * @name: the new preset's name (1..256 bytes)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Creates a preset named @name at the current position, with the lowest free number.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_create_preset_async(VelmoraCamera *camera, const gchar *name,
                                        GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data);
/**
 * velmora_camera_create_preset_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.create_preset_async].
 *
 * Returns: (transfer full): the new preset (its number known), or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraPreset *velmora_camera_create_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                                   GError **error);
/**
 * velmora_camera_create_preset_sync:
 * @camera: a [class@Velmora.Camera]
 * @name: the new preset's name (1..256 bytes)
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.create_preset_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: (transfer full): the new preset (its number known), or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraPreset *velmora_camera_create_preset_sync(VelmoraCamera *camera, const gchar *name,
                                                 guint timeout_ms, GCancellable *cancellable,
                                                 GError **error);

/**
 * velmora_camera_set_preset_async:
 * @camera: a [class@Velmora.Camera]
 * @number: the preset number (ignored when @name is given)
 * @name: (nullable): the preset name, or %NULL to go by number
 * @store: %TRUE to store the current position, %FALSE to clear it
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Stores the current position in a preset (@store %TRUE; by number this creates the preset
 * if needed) or clears its position (@store %FALSE), by @name when it is not %NULL, else by
 * @number.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_set_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                     gboolean store, GCancellable *cancellable,
                                     GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_set_preset_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.set_preset_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_set_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                          GError **error);
/**
 * velmora_camera_set_preset_sync:
 * @camera: a [class@Velmora.Camera]
 * @number: the preset number (ignored when @name is given)
 * @name: (nullable): the preset name, or %NULL to go by number
 * @store: %TRUE to store the current position, %FALSE to clear it
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.set_preset_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_set_preset_sync(VelmoraCamera *camera, gint number, const gchar *name,
                                        gboolean store, guint timeout_ms, GCancellable *cancellable,
                                        GError **error);

/**
 * velmora_camera_remove_preset_async:
 * @camera: a [class@Velmora.Camera]
 * @number: the preset number (ignored when @name is given)
 * @name: (nullable): the preset name, or %NULL to go by number
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Deletes a preset, by @name when it is not %NULL, else by @number.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_remove_preset_async(VelmoraCamera *camera, gint number, const gchar *name,
                                        GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data);
/**
 * velmora_camera_remove_preset_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.remove_preset_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_remove_preset_finish(VelmoraCamera *camera, GAsyncResult *result,
                                             GError **error);
/**
 * velmora_camera_remove_preset_sync:
 * @camera: a [class@Velmora.Camera]
 * @number: the preset number (ignored when @name is given)
 * @name: (nullable): the preset name, or %NULL to go by number
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.remove_preset_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_remove_preset_sync(VelmoraCamera *camera, gint number, const gchar *name,
                                           guint timeout_ms, GCancellable *cancellable,
                                           GError **error);

/**
 * velmora_camera_refresh_capabilities_async:
 * @camera: a [class@Velmora.Camera]
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Reads the driver capabilities from the Coordinator into
 * [property@Velmora.Camera:move-capabilities] and [property@Velmora.Camera:extra-capabilities]
 * (notified on the client context).
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_refresh_capabilities_async(VelmoraCamera *camera, GCancellable *cancellable,
                                               GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_refresh_capabilities_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.refresh_capabilities_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_refresh_capabilities_finish(VelmoraCamera *camera, GAsyncResult *result,
                                                    GError **error);
/**
 * velmora_camera_refresh_capabilities_sync:
 * @camera: a [class@Velmora.Camera]
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.refresh_capabilities_async], bounded by
 * @timeout_ms (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_refresh_capabilities_sync(VelmoraCamera *camera, guint timeout_ms,
                                                  GCancellable *cancellable, GError **error);

/**
 * velmora_camera_move_ext_async:
 * @camera: a [class@Velmora.Camera]
 * @values: (array fixed-size=28): the 28 extended values
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Sends the extended move socket command with its 28 values and returns the Coordinator's
 * reply payload.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_move_ext_async(VelmoraCamera *camera, const gint *values,
                                   GCancellable *cancellable, GAsyncReadyCallback callback,
                                   gpointer user_data);
/**
 * velmora_camera_move_ext_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.move_ext_async].
 *
 * Returns: (transfer full): the reply payload, or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
GBytes *velmora_camera_move_ext_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error);
/**
 * velmora_camera_move_ext_sync:
 * @camera: a [class@Velmora.Camera]
 * @values: (array fixed-size=28): the 28 extended values
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.move_ext_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: (transfer full): the reply payload, or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
GBytes *velmora_camera_move_ext_sync(VelmoraCamera *camera, const gint *values, guint timeout_ms,
                                     GCancellable *cancellable, GError **error);

/**
 * velmora_camera_auxiliary_async:
 * @camera: a [class@Velmora.Camera]
 * @text: (nullable): the auxiliary string
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Sends the auxiliary socket command and returns the Coordinator's reply payload.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_auxiliary_async(VelmoraCamera *camera, const gchar *text,
                                    GCancellable *cancellable, GAsyncReadyCallback callback,
                                    gpointer user_data);
/**
 * velmora_camera_auxiliary_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.auxiliary_async].
 *
 * Returns: (transfer full): the reply payload, or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
GBytes *velmora_camera_auxiliary_finish(VelmoraCamera *camera, GAsyncResult *result,
                                        GError **error);
/**
 * velmora_camera_auxiliary_sync:
 * @camera: a [class@Velmora.Camera]
 * @text: (nullable): the auxiliary string
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.auxiliary_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: (transfer full): the reply payload, or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
GBytes *velmora_camera_auxiliary_sync(VelmoraCamera *camera, const gchar *text, guint timeout_ms,
                                      GCancellable *cancellable, GError **error);

/**
 * velmora_camera_osd_menu_async:
 * @camera: a [class@Velmora.Camera]
 * @value: the menu value
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Sends the on-screen menu socket command and returns the Coordinator's reply payload.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_osd_menu_async(VelmoraCamera *camera, gint value, GCancellable *cancellable,
                                   GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_osd_menu_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.osd_menu_async].
 *
 * Returns: (transfer full): the reply payload, or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
GBytes *velmora_camera_osd_menu_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error);
/**
 * velmora_camera_osd_menu_sync:
 * @camera: a [class@Velmora.Camera]
 * @value: the menu value
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.osd_menu_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: (transfer full): the reply payload, or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
GBytes *velmora_camera_osd_menu_sync(VelmoraCamera *camera, gint value, guint timeout_ms,
                                     GCancellable *cancellable, GError **error);

/**
 * velmora_camera_image_async:
 * @camera: a [class@Velmora.Camera]
 * @value1: image value 1
 * @value2: image value 2
 * @value3: image value 3
 * @value4: image value 4
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Sends the image socket command and returns the Coordinator's reply payload.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_image_async(VelmoraCamera *camera, gint value1, gint value2, gint value3,
                                gint value4, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_image_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.image_async].
 *
 * Returns: (transfer full): the reply payload, or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
GBytes *velmora_camera_image_finish(VelmoraCamera *camera, GAsyncResult *result, GError **error);
/**
 * velmora_camera_image_sync:
 * @camera: a [class@Velmora.Camera]
 * @value1: image value 1
 * @value2: image value 2
 * @value3: image value 3
 * @value4: image value 4
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.image_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: (transfer full): the reply payload, or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
GBytes *velmora_camera_image_sync(VelmoraCamera *camera, gint value1, gint value2, gint value3,
                                  gint value4, guint timeout_ms, GCancellable *cancellable,
                                  GError **error);

/**
 * velmora_camera_queue_async:
 * @camera: a [class@Velmora.Camera]
 * @value: the queue value
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Sends the queue socket command (> 0 joins, 0 asks, < 0 leaves) and returns the first three
 * values of the reply.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_queue_async(VelmoraCamera *camera, gint value, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_queue_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @reply1: (out) (optional): the queue value echoed
 * @reply2: (out) (optional): the queue length
 * @reply3: (out) (optional): the caller number echoed
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.queue_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_queue_finish(VelmoraCamera *camera, GAsyncResult *result, gint *reply1,
                                     gint *reply2, gint *reply3, GError **error);
/**
 * velmora_camera_queue_sync:
 * @camera: a [class@Velmora.Camera]
 * @value: the queue value
 * @reply1: (out) (optional): the queue value echoed
 * @reply2: (out) (optional): the queue length
 * @reply3: (out) (optional): the caller number echoed
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.queue_async], bounded by @timeout_ms
 * (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_queue_sync(VelmoraCamera *camera, gint value, gint *reply1, gint *reply2,
                                   gint *reply3, guint timeout_ms, GCancellable *cancellable,
                                   GError **error);

/**
 * velmora_camera_get_capabilities_known:
 * @camera: a [class@Velmora.Camera]
 *
 * Whether the driver's capabilities were read ([property@Velmora.Camera:capabilities-known]); until
 * then [method@Velmora.Camera.get_move_capabilities] and
 * [method@Velmora.Camera.get_extra_capabilities] have every bit set, which means "not known yet".
 *
 * Returns: %TRUE once the capabilities were read.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_get_capabilities_known(VelmoraCamera *camera);

/**
 * velmora_camera_get_status:
 * @camera: a [class@Velmora.Camera]
 * @error: return location for a #GError
 *
 * Reads the channel's status from the status cache: position, per-axis motion, field of
 * view and the time stamp, in one consistent read. Thread-safe: any thread may call it at
 * any time; it never blocks and changes no property.
 *
 * Returns: (transfer full): the snapshot, or %NULL with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
VelmoraStatus *velmora_camera_get_status(VelmoraCamera *camera, GError **error);

/**
 * velmora_camera_move_to_full_async:
 * @camera: a [class@Velmora.Camera]
 * @axes: the axes to drive
 * @pan: pan in degrees
 * @tilt: tilt in degrees
 * @zoom: zoom ratio (1.0 = 1x)
 * @speeds: (nullable): the speed of each axis; %NULL: full speed
 * @flags: how the call completes
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Moves the axes in @axes to an absolute position, each at its own speed. With
 * %VELMORA_MOVE_FLAGS_WAIT the call completes when the head has stopped after the move, so
 * that one call with one timeout moves and waits.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_move_to_full_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                       gdouble tilt, gdouble zoom, const VelmoraSpeeds *speeds,
                                       VelmoraMoveFlags flags, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_move_to_full_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.move_to_full_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_move_to_full_finish(VelmoraCamera *camera, GAsyncResult *result,
                                            GError **error);
/**
 * velmora_camera_move_to_full_sync:
 * @camera: a [class@Velmora.Camera]
 * @axes: the axes to drive
 * @pan: pan in degrees
 * @tilt: tilt in degrees
 * @zoom: zoom ratio (1.0 = 1x)
 * @speeds: (nullable): the speed of each axis; %NULL: full speed
 * @flags: how the call completes
 * @timeout_ms: at most this long, the wait for arrival included (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.move_to_full_async]. A timeout that passes while
 * the head moves stops it (%VELMORA_CLIENT_ERROR_TIMED_OUT).
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_move_to_full_sync(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                          gdouble tilt, gdouble zoom, const VelmoraSpeeds *speeds,
                                          VelmoraMoveFlags flags, guint timeout_ms,
                                          GCancellable *cancellable, GError **error);

/**
 * velmora_camera_move_by_full_async:
 * @camera: a [class@Velmora.Camera]
 * @axes: the axes to drive
 * @pan: pan step in degrees
 * @tilt: tilt step in degrees
 * @zoom: zoom step (ratio)
 * @speeds: (nullable): the speed of each axis; %NULL: full speed
 * @flags: how the call completes
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Moves the axes in @axes by relative amounts, each at its own speed, and with
 * %VELMORA_MOVE_FLAGS_WAIT completes on arrival.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_move_by_full_async(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                       gdouble tilt, gdouble zoom, const VelmoraSpeeds *speeds,
                                       VelmoraMoveFlags flags, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_move_by_full_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.move_by_full_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_move_by_full_finish(VelmoraCamera *camera, GAsyncResult *result,
                                            GError **error);
/**
 * velmora_camera_move_by_full_sync:
 * @camera: a [class@Velmora.Camera]
 * @axes: the axes to drive
 * @pan: pan step in degrees
 * @tilt: tilt step in degrees
 * @zoom: zoom step (ratio)
 * @speeds: (nullable): the speed of each axis; %NULL: full speed
 * @flags: how the call completes
 * @timeout_ms: at most this long, the wait for arrival included (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.move_by_full_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_move_by_full_sync(VelmoraCamera *camera, VelmoraAxes axes, gdouble pan,
                                          gdouble tilt, gdouble zoom, const VelmoraSpeeds *speeds,
                                          VelmoraMoveFlags flags, guint timeout_ms,
                                          GCancellable *cancellable, GError **error);

/**
 * velmora_camera_go_home_full_async:
 * @camera: a [class@Velmora.Camera]
 * @speeds: (nullable): the speeds; %NULL: full speed
 * @flags: how the call completes
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Sends the head home, and with %VELMORA_MOVE_FLAGS_WAIT completes on arrival. The
 * Coordinator's goto takes one speed for every axis: @speeds whose axes differ fail with
 * %VELMORA_CLIENT_ERROR_NOT_SUPPORTED before anything is sent.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_go_home_full_async(VelmoraCamera *camera, const VelmoraSpeeds *speeds,
                                       VelmoraMoveFlags flags, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data);
/**
 * velmora_camera_go_home_full_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.go_home_full_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_go_home_full_finish(VelmoraCamera *camera, GAsyncResult *result,
                                            GError **error);
/**
 * velmora_camera_go_home_full_sync:
 * @camera: a [class@Velmora.Camera]
 * @speeds: (nullable): the speeds; %NULL: full speed
 * @flags: how the call completes
 * @timeout_ms: at most this long, the wait for arrival included (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.go_home_full_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_go_home_full_sync(VelmoraCamera *camera, const VelmoraSpeeds *speeds,
                                          VelmoraMoveFlags flags, guint timeout_ms,
                                          GCancellable *cancellable, GError **error);

/**
 * velmora_camera_goto_preset_full_async:
 * @camera: a [class@Velmora.Camera]
 * @number: the preset number, used when @name is %NULL
 * @name: (nullable): the preset name
 * @speeds: (nullable): the speeds; %NULL: full speed
 * @flags: how the call completes
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Recalls a preset, and with %VELMORA_MOVE_FLAGS_WAIT completes on arrival. As with
 * [method@Velmora.Camera.go_home_full_async], @speeds must be the same for every axis.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_goto_preset_full_async(VelmoraCamera *camera, gint number, const gchar *name,
                                           const VelmoraSpeeds *speeds, VelmoraMoveFlags flags,
                                           GCancellable *cancellable, GAsyncReadyCallback callback,
                                           gpointer user_data);
/**
 * velmora_camera_goto_preset_full_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.goto_preset_full_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_goto_preset_full_finish(VelmoraCamera *camera, GAsyncResult *result,
                                                GError **error);
/**
 * velmora_camera_goto_preset_full_sync:
 * @camera: a [class@Velmora.Camera]
 * @number: the preset number, used when @name is %NULL
 * @name: (nullable): the preset name
 * @speeds: (nullable): the speeds; %NULL: full speed
 * @flags: how the call completes
 * @timeout_ms: at most this long, the wait for arrival included (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.goto_preset_full_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_goto_preset_full_sync(VelmoraCamera *camera, gint number, const gchar *name,
                                              const VelmoraSpeeds *speeds, VelmoraMoveFlags flags,
                                              guint timeout_ms, GCancellable *cancellable,
                                              GError **error);

/**
 * velmora_camera_stop_axes_async:
 * @camera: a [class@Velmora.Camera]
 * @axes: the axes to stop: %VELMORA_AXES_PAN | %VELMORA_AXES_TILT for pan-tilt,
 *   %VELMORA_AXES_ZOOM for zoom, %VELMORA_AXES_ALL for both
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @callback: (scope async): called when done
 * @user_data: (closure): data for @callback
 *
 * Stops the axes in @axes where they are; the others go on. It takes the stop path of
 * [method@Velmora.Camera.stop_async]: sent at once, and it supersedes the camera's motion calls
 * still waiting in its lane and ends the moves that wait for their arrival.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
void velmora_camera_stop_axes_async(VelmoraCamera *camera, VelmoraAxes axes,
                                    GCancellable *cancellable, GAsyncReadyCallback callback,
                                    gpointer user_data);
/**
 * velmora_camera_stop_axes_finish:
 * @camera: a [class@Velmora.Camera]
 * @result: the [iface@Gio.AsyncResult]
 * @error: return location for a #GError
 *
 * Finishes [method@Velmora.Camera.stop_axes_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_stop_axes_finish(VelmoraCamera *camera, GAsyncResult *result,
                                         GError **error);
/**
 * velmora_camera_stop_axes_sync:
 * @camera: a [class@Velmora.Camera]
 * @axes: the axes to stop
 * @timeout_ms: at most this long (0: %VELMORA_DEFAULT_TIMEOUT_MS)
 * @cancellable: (nullable): a [class@Gio.Cancellable]
 * @error: return location for a #GError
 *
 * The synchronous form of [method@Velmora.Camera.stop_axes_async].
 *
 * Returns: %TRUE on success, %FALSE with @error set.
 *
 * Since: 1.0
 */
VELMORA_GLIB_AVAILABLE_IN_1_0
gboolean velmora_camera_stop_axes_sync(VelmoraCamera *camera, VelmoraAxes axes, guint timeout_ms,
                                       GCancellable *cancellable, GError **error);

G_END_DECLS

#endif
