/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmora.h: client library of the PTZ camera framework.
 *
 * Conventions
 * - Results: functions return gboolean, TRUE on success and FALSE on failure, unless their
 *   comment says otherwise (the count getters, the subscription id).
 * - Errors: GError ** comes last and may be NULL; when it is not, *error must hold NULL on
 *   entry. Failures the library detects itself are in the domain velmora_error_quark() with
 *   code VELMORA_ERROR_CODE (127). Failures reported by GDBus, GIO or the Coordinator are
 *   passed on in their own domains. Calling mistakes raise a GLib critical warning and
 *   return FALSE (or the function's failure value) without setting an error, sending
 *   anything or touching any other out-parameter: a NULL out-pointer, a NULL or non-UTF-8
 *   string where a call sends a string, a NULL callback given to the bus layer's subscribe,
 *   *error already set on entry. (A NULL callback given to the front's subscribe is an
 *   error of its own, "No viable callback supplied.")
 * - Ownership: records handed back through out-pointers (PTZStatus, PTZLimits,
 *   PTZDriverCapabilities, the preset list) belong to the caller, who releases them with
 *   g_free. Such out-pointers must hold NULL on entry. User data is never released.
 * - Blocking: every bus operation and every synchronous socket command blocks the calling
 *   thread for one round trip to the Coordinator. The status queries never block.
 * - Threads: velmora_init and velmora_cleanup are not to run concurrently with each other
 *   or with any call but the status queries and the two count getters. Every other function
 *   may be called from several threads at once: bus operations (motion, presets, properties
 *   and capabilities, user groups, event subscribe and unsubscribe), status queries and
 *   socket commands. A bus operation blocks only its own thread; a slow call on one channel
 *   holds up no other call. Event callbacks run in the thread-default main context of the
 *   thread that subscribed; that context must be running. Asynchronous socket replies run
 *   in the reader thread of the channel's socket client.
 * - Status queries during init: velmora_get_ptz_status, velmora_get_ptz_limits,
 *   velmora_is_ptz_moving, velmora_get_num_video_channels and
 *   velmora_get_max_num_ptz_presets may run while another thread is in velmora_init or
 *   velmora_cleanup. A query that overlaps an init checks its channel against the count
 *   before or after it: a channel that the count it sees leaves out gets "The video channel
 *   is out of range", any other reads the cache as usual.
 */
#ifndef VELMORA_H
#define VELMORA_H

#include <gio/gio.h>
#include <glib.h>

#include "velmora-version.h"

G_BEGIN_DECLS

#define VELMORA_ERROR (velmora_error_quark())
/* The only error code the library raises itself. */
#define VELMORA_ERROR_CODE 127

/* The Coordinator's names on the D-Bus system bus. Each interface has the name of the bus
 * name that serves it; a channel's object is VELMORA_COORDINATOR_OBJECT_PATH, "/" and the
 * channel in decimal. The interfaces are described in com.tavoro.PTZ.Coordinator.xml,
 * installed in the dbus-1/interfaces folder of the data directory. */
#define VELMORA_COORDINATOR_BUS_NAME "com.tavoro.PTZ.Coordinator"
#define VELMORA_COORDINATOR_INTERFACE "com.tavoro.PTZ.Coordinator"
#define VELMORA_COORDINATOR_OBJECT_PATH "/com/tavoro/PTZ/Coordinator"
#define VELMORA_COORDINATOR_OBJECT_PATH_FORMAT "/com/tavoro/PTZ/Coordinator/%d"
#define VELMORA_COORDINATOR_USER_GROUPS_BUS_NAME "com.tavoro.PTZ.Coordinator.UserGroups"
#define VELMORA_COORDINATOR_USER_GROUPS_INTERFACE "com.tavoro.PTZ.Coordinator.UserGroups"
#define VELMORA_COORDINATOR_USER_GROUPS_OBJECT_PATH "/com/tavoro/PTZ/Coordinator/UserGroups"
#define VELMORA_COORDINATOR_SOCKET_BUS_NAME "com.tavoro.PTZ.Coordinator.Socket"
#define VELMORA_COORDINATOR_SOCKET_INTERFACE "com.tavoro.PTZ.Coordinator.Socket"
#define VELMORA_COORDINATOR_SOCKET_OBJECT_PATH_FORMAT "/com/tavoro/PTZ/Coordinator/Socket/%d"

/* Command codes of the socket commands. */
#define PTZ_CMD_MOVE_PTZ_EXT 5
#define PTZ_CMD_AUXILIARY 9
#define PTZ_CMD_OSD_MENU 11
#define PTZ_CMD_IMAGE 18
#define PTZ_CMD_QUEUE 28

/* Position status of one channel, as the status cache holds it. The six *_status fields are
 * 1 while that axis moves. */
typedef struct {
  gfloat pan_deg;
  gint32 pan_status;
  gfloat tilt_deg;
  gint32 tilt_status;
  gint32 zoom_orvex;
  gint32 zoom_status;
  gfloat zoom_mag;
  gfloat zoom_hfov;
  gfloat zoom_vfov;
  gint32 iris_orvex;
  gint32 iris_status;
  gint32 focus_orvex;
  gint32 focus_status;
  gint32 brightness_orvex;
  gint32 brightness_status;
  gint32 update_rate;
  gint32 time_val[2];
} PTZStatus;

typedef struct {
  gint32 min_pan;
  gint32 max_pan;
  gint32 min_tilt;
  gint32 max_tilt;
  gint32 min_zoom;
  gint32 max_zoom;
  gint32 min_iris;
  gint32 max_iris;
  gint32 min_focus;
  gint32 max_focus;
  gint32 min_brightness;
  gint32 max_brightness;
  gint32 min_field_angle;
  gint32 max_field_angle;
} PTZLimits;

typedef struct {
  gint32 move_capabilities;
  gint32 extra_capabilities;
} PTZDriverCapabilities;

/* Reply of an asynchronous socket command. payload is borrowed for the duration of the call.
 * length >= 0: the Coordinator's answer of that many bytes; length < 0: an error payload of
 * -length bytes (32-bit domain, 32-bit code, string message). */
typedef void (*PTZReplyCallback)(gpointer user_data, const guint8 *payload, gint32 length);

/* "PtzAction" event. parameters is owned by GDBus and valid during the call only. */
typedef void (*PTZEventCallback)(GVariant *parameters, gpointer user_data);

/* What an asynchronous command hands to velmora_interface_socket_async_send, which owns it
 * from then on (released with g_free after the reply or a failed send). */
typedef struct {
  PTZReplyCallback callback;
  gpointer user_data;
} ReplyHandler;

typedef struct _PtzSocketClient PtzSocketClient;

/* Locks of the socket layer: clientlock guards the socket client, path and descriptor
 * tables; counterlock the request sequence counter; cblistlock the pending-reply table. No
 * path holds two of them, and none is held across a bus round trip or a callback. */
G_LOCK_EXTERN(clientlock);
G_LOCK_EXTERN(counterlock);
G_LOCK_EXTERN(cblistlock);

/* ---- Library frame ---- */

GQuark velmora_error_quark(void);

/* Reads the framework configuration and initialises both layers. Always TRUE. The channel
 * count is at least 1 and at most 65535. A second call without velmora_cleanup re-reads the
 * configuration and keeps proxies, subscriptions and socket clients; status queries may run
 * meanwhile (see Threads above). */
gboolean velmora_init(void);
/* Ends every event subscription and releases proxies, socket clients and tables. Always
 * TRUE; the configured counts survive. */
gboolean velmora_cleanup(void);
gint velmora_get_num_video_channels(void);
gint velmora_get_max_num_ptz_presets(void);

/* ---- Status queries (status cache; never block) ---- */

/* *status must be NULL; on success it receives a new record, released with g_free. */
gboolean velmora_get_ptz_status(gint video_channel, PTZStatus **status, GError **error);
/* *limits must be NULL; on success it receives a new record, released with g_free. */
gboolean velmora_get_ptz_limits(gint video_channel, PTZLimits **limits, GError **error);
/* *moving is set to FALSE first, then to TRUE when any axis moves. */
gboolean velmora_is_ptz_moving(gint video_channel, gboolean *moving, GError **error);

/* ---- Motion and preset control (D-Bus; block for one round trip) ----
 * sync, callback and user_data are accepted and ignored: every call waits for the reply. */

gboolean velmora_move_ptz_orvex(gboolean sync, gint video_channel, const gchar *caller_tag,
                                gint caller_number, gdouble move_value1, gint move_value2,
                                gdouble move_value3, gint move_value4, gint move_value5,
                                gint move_value6, gint move_value7, PTZReplyCallback callback,
                                gpointer user_data, GError **error);
gboolean velmora_remove_preset_number(gint video_channel, const gchar *caller_tag,
                                      gint caller_number, gint preset_number, GError **error);
gboolean velmora_remove_preset_name(gint video_channel, const gchar *caller_tag, gint caller_number,
                                    const gchar *preset_name, GError **error);
gboolean velmora_set_preset_number(gint video_channel, const gchar *caller_tag, gint caller_number,
                                   gint preset_number, gboolean set_flag, GError **error);
gboolean velmora_set_preset_name(gint video_channel, const gchar *caller_tag, gint caller_number,
                                 const gchar *preset_name, gboolean set_flag, GError **error);
gboolean velmora_goto_preset_number(gboolean sync, gint video_channel, const gchar *caller_tag,
                                    gint caller_number, gint preset_number, gint goto_value,
                                    PTZReplyCallback callback, gpointer user_data, GError **error);
gboolean velmora_goto_preset_name(gboolean sync, gint video_channel, const gchar *caller_tag,
                                  gint caller_number, const gchar *preset_name, gint goto_value,
                                  PTZReplyCallback callback, gpointer user_data, GError **error);
gboolean velmora_goto_home(gboolean sync, gint video_channel, const gchar *caller_tag,
                           gint caller_number, gint goto_value, PTZReplyCallback callback,
                           gpointer user_data, GError **error);
/* *presets must be NULL. On success with names it receives an array of *preset_count new
 * strings (no terminating NULL); release each string, then the array, with g_free. With no
 * names *presets stays NULL and *preset_count is not written. */
gboolean velmora_query_presets(gint video_channel, const gchar *caller_tag, gint caller_number,
                               gboolean query_flag, gchar ***presets, guint16 *preset_count,
                               GError **error);
/* *new_preset_number receives the new preset's number, or -1 on failure. */
gboolean velmora_create_preset_name(gint video_channel, const gchar *caller_tag, gint caller_number,
                                    const gchar *preset_name, gint *new_preset_number,
                                    GError **error);

/* ---- Driver capabilities ---- */

/* *capabilities must be NULL; on success it receives a new record, released with g_free. */
gboolean velmora_get_ptz_driver_capabilities(gint video_channel,
                                             PTZDriverCapabilities **capabilities, GError **error);

/* ---- User groups ---- */

/* *user_group_index receives the Coordinator's index (>= 0), or -1 on most failures. */
gboolean velmora_add_user_group(const gchar *name, gboolean flag, gint value1, gint value2,
                                gint value3, gint *user_group_index, GError **error);
gboolean velmora_remove_user_group(gint user_group_index, GError **error);

/* ---- Motion events ---- */

/* Returns the subscription id, or 0 on failure. callback runs in the thread-default main
 * context of the calling thread. Only "PtzAction" signals sent by the current owner of the
 * Coordinator's bus name are delivered; the same signal from any other connection is
 * dropped. The subscription's record is released by GDBus, in that main context, once the
 * subscription has ended and no callback of it is queued or running: unsubscribing (from
 * inside the callback, from another thread while a callback runs, or at velmora_cleanup) is
 * safe, and a callback never runs after velmora_unsubscribe_event has returned in the
 * subscribing thread. Keep iterating that main context after unsubscribing, as GDBus
 * requires, so the record can be released. */
guint velmora_subscribe_event_ptz_moving(gint video_channel, PTZEventCallback callback,
                                         gpointer user_data, GError **error);
gboolean velmora_unsubscribe_event(guint subscription_id, GError **error);

/* ---- Socket commands ----
 * Synchronous: block until the Coordinator answers; TRUE when it answered with a payload.
 * Asynchronous: TRUE once the request is sent; then callback runs exactly once, in the
 * socket client's reader thread (possibly before the call returns, at the latest before
 * velmora_cleanup returns), with the Coordinator's answer or with an error payload of the
 * library's own (domain velmora_error_quark(), code 127):
 *   "Corrupt response message from socket."  an answer came but was unusable: the command ran;
 *   "Failed to send command via socket"      no answer will come (connection lost, clean-up):
 *                                            the command may have run.
 * Failures returned by the call itself:
 *   FALSE without an error: the channel could not be connected; the command did not run.
 *   "Failed to send command via socket": not sent, or no answer in time (25 s); a
 *     synchronous command may have run, so a retry may run it twice.
 *   "Corrupt response message from socket." (also an answer over 256 bytes): it ran.
 *   The Coordinator's own error: it ran and was refused.
 * A channel whose connection broke asks the Coordinator for its socket again on the next
 * command. */

gboolean velmora_move_ptz_ext(gboolean sync, gint video_channel, const gchar *caller_tag,
                              gint caller_number, gint ext_value1, gint ext_value2, gint ext_value3,
                              gint ext_value4, gint ext_value5, gint ext_value6, gint ext_value7,
                              gint ext_value8, gint ext_value9, gint ext_value10, gint ext_value11,
                              gint ext_value12, gint ext_value13, gint ext_value14,
                              gint ext_value15, gint ext_value16, gint ext_value17,
                              gint ext_value18, gint ext_value19, gint ext_value20,
                              gint ext_value21, gint ext_value22, gint ext_value23,
                              gint ext_value24, gint ext_value25, gint ext_value26,
                              gint ext_value27, gint ext_value28, PTZReplyCallback callback,
                              gpointer user_data, GError **error);
gboolean velmora_image(gboolean sync, gint video_channel, const gchar *caller_tag,
                       gint caller_number, gint image_value1, gint image_value2, gint image_value3,
                       gint image_value4, PTZReplyCallback callback, gpointer user_data,
                       GError **error);
gboolean velmora_auxiliary(gboolean sync, gint video_channel, const gchar *caller_tag,
                           gint caller_number, const gchar *auxiliary_string,
                           PTZReplyCallback callback, gpointer user_data, GError **error);
/* Always asynchronous, whatever sync holds. */
gboolean velmora_osd_menu(gboolean sync, gint video_channel, const gchar *caller_tag,
                          gint caller_number, gint osd_menu_value, PTZReplyCallback callback,
                          gpointer user_data, GError **error);
/* Synchronous only when sync is exactly 1: then the first three 32-bit values of the answer
 * are stored through queue_reply1..3. */
gboolean velmora_queue(gboolean sync, gint video_channel, const gchar *caller_tag,
                       gint caller_number, gint queue_value, gint *queue_reply1, gint *queue_reply2,
                       gint *queue_reply3, PTZReplyCallback callback, gpointer user_data,
                       GError **error);

/* ---- Layer functions (exported; applications normally use the functions above) ---- */

void velmora_interface_dbus_init(gint channels, gint max_presets);
void velmora_interface_dbus_clean_up(void);
gboolean velmora_interface_socket_init(gint channels, gint max_presets);
void velmora_interface_socket_clean_up(void);

gboolean velmora_interface_dbus_get_coordinator_property(gint video_channel,
                                                         const gchar *property_name,
                                                         GVariant **value, GError **error);

gboolean velmora_interface_dbus_move_ptz_orvex(gboolean sync, gint video_channel,
                                               const gchar *caller_tag, gint caller_number,
                                               gdouble move_value1, gint move_value2,
                                               gdouble move_value3, gint move_value4,
                                               gint move_value5, gint move_value6, gint move_value7,
                                               PTZReplyCallback callback, gpointer user_data,
                                               GError **error);
gboolean velmora_interface_dbus_remove_preset_number(gint video_channel, const gchar *caller_tag,
                                                     gint caller_number, gint preset_number,
                                                     GError **error);
gboolean velmora_interface_dbus_remove_preset_name(gint video_channel, const gchar *caller_tag,
                                                   gint caller_number, const gchar *preset_name,
                                                   GError **error);
gboolean velmora_interface_dbus_set_preset_number(gint video_channel, const gchar *caller_tag,
                                                  gint caller_number, gint preset_number,
                                                  gboolean set_flag, GError **error);
gboolean velmora_interface_dbus_set_preset_name(gint video_channel, const gchar *caller_tag,
                                                gint caller_number, const gchar *preset_name,
                                                gboolean set_flag, GError **error);
gboolean velmora_interface_dbus_goto_preset_number(gboolean sync, gint video_channel,
                                                   const gchar *caller_tag, gint caller_number,
                                                   gint preset_number, gint goto_value,
                                                   PTZReplyCallback callback, gpointer user_data,
                                                   GError **error);
gboolean velmora_interface_dbus_goto_preset_name(gboolean sync, gint video_channel,
                                                 const gchar *caller_tag, gint caller_number,
                                                 const gchar *preset_name, gint goto_value,
                                                 PTZReplyCallback callback, gpointer user_data,
                                                 GError **error);
gboolean velmora_interface_dbus_goto_home(gboolean sync, gint video_channel,
                                          const gchar *caller_tag, gint caller_number,
                                          gint goto_value, PTZReplyCallback callback,
                                          gpointer user_data, GError **error);
gboolean velmora_interface_dbus_query_presets(gint video_channel, const gchar *caller_tag,
                                              gint caller_number, gboolean query_flag,
                                              gchar ***presets, guint16 *preset_count,
                                              GError **error);
gboolean velmora_interface_dbus_create_preset_name(gint video_channel, const gchar *caller_tag,
                                                   gint caller_number, const gchar *preset_name,
                                                   gint *new_preset_number, GError **error);

gboolean velmora_interface_dbus_add_user_group(const gchar *name, gboolean flag, gint value1,
                                               gint value2, gint value3, gint *user_group_index,
                                               GError **error);
gboolean velmora_interface_dbus_remove_user_group(gint user_group_index, GError **error);
/* The user-group proxy, made on first use; borrowed, the library keeps the reference. A
 * failed user-group call releases it, so use it only while no other thread makes one. */
GDBusProxy *get_user_group_dbus_proxy(GError **error);

guint velmora_interface_dbus_subscribe_event_ptz_moving(gint video_channel,
                                                        PTZEventCallback callback,
                                                        gpointer user_data, GError **error);
gboolean velmora_interface_dbus_unsubscribe_event(gint video_channel, guint subscription_id,
                                                  GError **error);
/* The channel of a subscription, or -1 with error set. */
gint velmora_interface_dbus_get_video_channel_from_event(guint subscription_id, GError **error);

/* Asks the Coordinator for the channel's socket path and descriptor and stores them; the
 * caller holds clientlock. */
gboolean get_server_socket_fd_and_path(GDBusConnection *connection, const gchar *bus_name,
                                       gint video_channel, GError **error);
void ptz_ss_user_data_destroy(gpointer data);

/* Synchronous send. On TRUE *reply holds a new byte array with the answer's payload,
 * released with g_array_free(reply, TRUE). Errors as for the socket commands above. A NULL
 * client, payload location, *payload or reply location is a calling mistake: FALSE with a
 * critical, nothing sent. */
gboolean velmora_interface_socket_execute(PtzSocketClient *client, gint command, GArray **payload,
                                          GArray **reply, GError **error);
/* Asynchronous send; takes over handler (released also on a calling mistake: a NULL client
 * or payload gives FALSE with a critical). Returns 1 when sent: the handler's callback then
 * runs exactly once, as for the socket commands above; otherwise the socket client's result
 * with the error "Failed to send command via socket", and the callback never runs. */
gint velmora_interface_socket_async_send(PtzSocketClient *client, gint command, GArray *payload,
                                         ReplyHandler *handler, GError **error);

gboolean velmora_interface_socket_move_ptz_ext(
    gboolean sync, gint video_channel, const gchar *caller_tag, gint caller_number, gint ext_value1,
    gint ext_value2, gint ext_value3, gint ext_value4, gint ext_value5, gint ext_value6,
    gint ext_value7, gint ext_value8, gint ext_value9, gint ext_value10, gint ext_value11,
    gint ext_value12, gint ext_value13, gint ext_value14, gint ext_value15, gint ext_value16,
    gint ext_value17, gint ext_value18, gint ext_value19, gint ext_value20, gint ext_value21,
    gint ext_value22, gint ext_value23, gint ext_value24, gint ext_value25, gint ext_value26,
    gint ext_value27, gint ext_value28, PTZReplyCallback callback, gpointer user_data,
    GError **error);
gboolean velmora_interface_socket_image(gboolean sync, gint video_channel, const gchar *caller_tag,
                                        gint caller_number, gint image_value1, gint image_value2,
                                        gint image_value3, gint image_value4,
                                        PTZReplyCallback callback, gpointer user_data,
                                        GError **error);
gboolean velmora_interface_socket_auxiliary(gboolean sync, gint video_channel,
                                            const gchar *caller_tag, gint caller_number,
                                            const gchar *auxiliary_string,
                                            PTZReplyCallback callback, gpointer user_data,
                                            GError **error);
gboolean velmora_interface_socket_osd_menu(gboolean sync, gint video_channel,
                                           const gchar *caller_tag, gint caller_number,
                                           gint osd_menu_value, PTZReplyCallback callback,
                                           gpointer user_data, GError **error);
gboolean velmora_interface_socket_queue(gboolean sync, gint video_channel, const gchar *caller_tag,
                                        gint caller_number, gint queue_value, gint *queue_reply1,
                                        gint *queue_reply2, gint *queue_reply3,
                                        PTZReplyCallback callback, gpointer user_data,
                                        GError **error);

G_END_DECLS

#endif /* VELMORA_H */
