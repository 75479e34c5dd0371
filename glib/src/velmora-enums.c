/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* GTypes of the public enumerations, for properties and introspection. */
#include "velmora-private.h"

/* Registers the public flags and enum types with GObject, each on the first call of its get_type
   function, so that properties and language bindings can name their values by the short nicknames
   given here. It also answers which version of the library is running. The rest handles two plain
   structs, speeds and status: their copy and free functions are handed to the boxed type
   definitions, so GValue and bindings duplicate and release them by the same functions that C
   callers use. */
G_DEFINE_FLAGS_TYPE(VelmoraAxes, velmora_axes, G_DEFINE_ENUM_VALUE(VELMORA_AXES_NONE, "none"),
                    G_DEFINE_ENUM_VALUE(VELMORA_AXES_PAN, "pan"),
                    G_DEFINE_ENUM_VALUE(VELMORA_AXES_TILT, "tilt"),
                    G_DEFINE_ENUM_VALUE(VELMORA_AXES_ZOOM, "zoom"),
                    G_DEFINE_ENUM_VALUE(VELMORA_AXES_ALL, "all"))

G_DEFINE_FLAGS_TYPE(VelmoraMoveCapabilities, velmora_move_capabilities,
                    G_DEFINE_ENUM_VALUE(VELMORA_MOVE_CAPABILITIES_NONE, "none"),
                    G_DEFINE_ENUM_VALUE(VELMORA_MOVE_CAPABILITIES_PAN, "pan"),
                    G_DEFINE_ENUM_VALUE(VELMORA_MOVE_CAPABILITIES_TILT, "tilt"),
                    G_DEFINE_ENUM_VALUE(VELMORA_MOVE_CAPABILITIES_ZOOM, "zoom"),
                    G_DEFINE_ENUM_VALUE(VELMORA_MOVE_CAPABILITIES_ABSOLUTE, "absolute"),
                    G_DEFINE_ENUM_VALUE(VELMORA_MOVE_CAPABILITIES_RELATIVE, "relative"),
                    G_DEFINE_ENUM_VALUE(VELMORA_MOVE_CAPABILITIES_PRESETS, "presets"))

G_DEFINE_FLAGS_TYPE(VelmoraExtraCapabilities, velmora_extra_capabilities,
                    G_DEFINE_ENUM_VALUE(VELMORA_EXTRA_CAPABILITIES_NONE, "none"),
                    G_DEFINE_ENUM_VALUE(VELMORA_EXTRA_CAPABILITIES_EXTENDED_MOVE, "extended-move"),
                    G_DEFINE_ENUM_VALUE(VELMORA_EXTRA_CAPABILITIES_AUXILIARY, "auxiliary"),
                    G_DEFINE_ENUM_VALUE(VELMORA_EXTRA_CAPABILITIES_OSD_MENU, "osd-menu"),
                    G_DEFINE_ENUM_VALUE(VELMORA_EXTRA_CAPABILITIES_IMAGE, "image"),
                    G_DEFINE_ENUM_VALUE(VELMORA_EXTRA_CAPABILITIES_QUEUE, "queue"))

G_DEFINE_FLAGS_TYPE(VelmoraMoveFlags, velmora_move_flags,
                    G_DEFINE_ENUM_VALUE(VELMORA_MOVE_FLAGS_NONE, "none"),
                    G_DEFINE_ENUM_VALUE(VELMORA_MOVE_FLAGS_WAIT, "wait"))

G_DEFINE_ENUM_TYPE(VelmoraClientError, velmora_client_error,
                   G_DEFINE_ENUM_VALUE(VELMORA_CLIENT_ERROR_FAILED, "failed"),
                   G_DEFINE_ENUM_VALUE(VELMORA_CLIENT_ERROR_NOT_INITIALIZED, "not-initialized"),
                   G_DEFINE_ENUM_VALUE(VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL, "no-such-channel"),
                   G_DEFINE_ENUM_VALUE(VELMORA_CLIENT_ERROR_OUT_OF_RANGE, "out-of-range"),
                   G_DEFINE_ENUM_VALUE(VELMORA_CLIENT_ERROR_NOT_RUNNING, "not-running"),
                   G_DEFINE_ENUM_VALUE(VELMORA_CLIENT_ERROR_REFUSED, "refused"),
                   G_DEFINE_ENUM_VALUE(VELMORA_CLIENT_ERROR_CONNECTION_LOST, "connection-lost"),
                   G_DEFINE_ENUM_VALUE(VELMORA_CLIENT_ERROR_TIMED_OUT, "timed-out"),
                   G_DEFINE_ENUM_VALUE(VELMORA_CLIENT_ERROR_CANCELLED, "cancelled"),
                   G_DEFINE_ENUM_VALUE(VELMORA_CLIENT_ERROR_NOT_SUPPORTED, "not-supported"))

const gchar *velmora_glib_version(void) { return VELMORA_GLIB_VERSION_STRING; }

/* TRUE when this library is at least the version asked for, a newer major number included. */
gboolean velmora_glib_check_version(guint major, guint minor, guint micro) {
  /* The numbers this library was built with (the macro compares the caller's headers). */
  const guint have[3] = {VELMORA_GLIB_MAJOR_VERSION, VELMORA_GLIB_MINOR_VERSION,
                         VELMORA_GLIB_MICRO_VERSION};
  /* The first number that differs decides and the later ones are not looked at: a library 2.1.0
     asked for 1.5.3 returns TRUE here, as 2 > 1, although its minor number is lower. */
  if (have[0] != major) return have[0] > major;
  if (have[1] != minor) return have[1] > minor;
  /* Major and minor are equal here, and an equal micro number is enough. */
  return have[2] >= micro;
}

/* ---- Plain values ---- */

VelmoraSpeeds *velmora_speeds_new(gint pan, gint tilt, gint zoom) {
  /* g_new() does not clear the memory, so a field added to the struct must be set here too. It
     aborts when memory runs out, hence no NULL check. */
  VelmoraSpeeds *speeds = g_new(VelmoraSpeeds, 1);
  speeds->pan = pan;
  speeds->tilt = tilt;
  speeds->zoom = zoom;
  return speeds;
}

VelmoraSpeeds *velmora_speeds_copy(const VelmoraSpeeds *speeds) {
  g_return_val_if_fail(speeds != NULL, NULL);
  /* A bytewise copy: a field that owned memory would be shared by both copies, and would need its
     own duplication here and its release in velmora_speeds_free(). */
  return g_memdup2(speeds, sizeof *speeds);
}

/* Matches the GLib allocation in both new and copy; NULL is allowed. */
void velmora_speeds_free(VelmoraSpeeds *speeds) { g_free(speeds); }

G_DEFINE_BOXED_TYPE(VelmoraSpeeds, velmora_speeds, velmora_speeds_copy, velmora_speeds_free)

VelmoraStatus *velmora_status_copy(const VelmoraStatus *status) {
  g_return_val_if_fail(status != NULL, NULL);
  /* Bytewise as for the speeds, with the same condition on new fields. */
  return g_memdup2(status, sizeof *status);
}

void velmora_status_free(VelmoraStatus *status) { g_free(status); }

/* Worked out from the snapshot passed in, so the answer is only as recent as that status. */
gboolean velmora_status_get_moving(const VelmoraStatus *status) {
  g_return_val_if_fail(status != NULL, FALSE);
  /* One moving axis is enough, and || makes the result exactly TRUE or FALSE. */
  return status->pan_moving || status->tilt_moving || status->zoom_moving;
}

G_DEFINE_BOXED_TYPE(VelmoraStatus, velmora_status, velmora_status_copy, velmora_status_free)
