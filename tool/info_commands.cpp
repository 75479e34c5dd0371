// SPDX-License-Identifier: LGPL-2.1-or-later
// velmoractl: the verbs that read: counts, status, limits, moving, caps.
#include <velmora.h>

#include "velmoractl.h"

namespace vctl {

int CmdCounts(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, false, &rc)) return rc;
  Report r;
  r.Int("channels", velmora_client_get_n_channels(ctx.client));
  r.Int("max_presets", velmora_client_get_max_presets(ctx.client));
  r.String("config", velmora_client_get_config_path(ctx.client));
  r.Bool("config_missing", velmora_client_get_config_missing(ctx.client));
  r.Print(ctx.json);
  return kExitOk;
}

// Every field of the status cache entry. The camera object carries only pan, tilt, zoom and
// motion, so this read goes to the C library, which the client has initialised.
int CmdStatus(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, true, &rc)) return rc;
  g_autoptr(GError) error = nullptr;
  g_autofree PTZStatus *s = nullptr;
  if (!velmora_get_ptz_status(ctx.channel, &s, &error))
    return FailAbi(ctx, "cannot read the position status", error,
                   "the status cache holds no position", true, kStatusCacheAdvice);
  WarnIfStale(ctx);
  Report r;
  r.Int("channel", ctx.channel);
  r.Double("pan_deg", s->pan_deg, 2);
  r.Int("pan_status", s->pan_status);
  r.Double("tilt_deg", s->tilt_deg, 2);
  r.Int("tilt_status", s->tilt_status);
  r.Int("zoom_orvex", s->zoom_orvex);
  r.Int("zoom_status", s->zoom_status);
  r.Double("zoom_mag", s->zoom_mag, 2);
  r.Double("zoom_hfov", s->zoom_hfov, 2);
  r.Double("zoom_vfov", s->zoom_vfov, 2);
  r.Int("iris_orvex", s->iris_orvex);
  r.Int("iris_status", s->iris_status);
  r.Int("focus_orvex", s->focus_orvex);
  r.Int("focus_status", s->focus_status);
  r.Int("brightness_orvex", s->brightness_orvex);
  r.Int("brightness_status", s->brightness_status);
  r.Int("update_rate", s->update_rate);
  r.Ints("time_val", {s->time_val[0], s->time_val[1]});
  r.Print(ctx.json);
  return kExitOk;
}

// The limits as the status cache holds them, pan and tilt also in degrees and zoom as a ratio
// (the cache has hundredths of each). The status cache reads use the C library alone, which
// the client has initialised, so they work without the system bus. JSON keeps the raw pan,
// tilt and zoom limits under their old names as well.
int CmdLimits(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, true, &rc)) return rc;
  g_autoptr(GError) error = nullptr;
  g_autofree PTZLimits *l = nullptr;
  if (!velmora_get_ptz_limits(ctx.channel, &l, &error))
    return FailAbi(ctx, "cannot read the limits", error, "the status cache holds no limits", true,
                   kStatusCacheAdvice);
  WarnIfStale(ctx);
  Report r;
  r.Int("channel", ctx.channel);
  r.Double("min_pan_deg", l->min_pan / 100.0, 2);
  r.Double("max_pan_deg", l->max_pan / 100.0, 2);
  r.Double("min_tilt_deg", l->min_tilt / 100.0, 2);
  r.Double("max_tilt_deg", l->max_tilt / 100.0, 2);
  r.Double("min_zoom_ratio", l->min_zoom / 100.0, 2);
  r.Double("max_zoom_ratio", l->max_zoom / 100.0, 2);
  r.Int("min_pan", l->min_pan, true);
  r.Int("max_pan", l->max_pan, true);
  r.Int("min_tilt", l->min_tilt, true);
  r.Int("max_tilt", l->max_tilt, true);
  r.Int("min_zoom", l->min_zoom, true);
  r.Int("max_zoom", l->max_zoom, true);
  r.Int("min_iris", l->min_iris);
  r.Int("max_iris", l->max_iris);
  r.Int("min_focus", l->min_focus);
  r.Int("max_focus", l->max_focus);
  r.Int("min_brightness", l->min_brightness);
  r.Int("max_brightness", l->max_brightness);
  r.Int("min_field_angle", l->min_field_angle);
  r.Int("max_field_angle", l->max_field_angle);
  r.Print(ctx.json);
  return kExitOk;
}

int CmdMoving(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, true, &rc)) return rc;
  g_autoptr(GError) error = nullptr;
  gboolean moving = FALSE;
  if (!velmora_is_ptz_moving(ctx.channel, &moving, &error))
    return FailAbi(ctx, "cannot read the moving state", error, "the status cache holds no position",
                   true, kStatusCacheAdvice);
  WarnIfStale(ctx);
  Report r;
  r.Int("channel", ctx.channel);
  r.Bool("moving", moving != FALSE);
  r.Print(ctx.json);
  return kExitOk;
}

int CmdCaps(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, true, &rc)) return rc;
  g_autoptr(GError) error = nullptr;
  if (!velmora_camera_refresh_capabilities_sync(ctx.camera, ctx.timeout_ms(), nullptr, &error))
    return Fail(ctx, "cannot read the driver capabilities", error);
  Report r;
  r.Int("channel", ctx.channel);
  r.Flags("move_capabilities", VELMORA_TYPE_MOVE_CAPABILITIES,
          velmora_camera_get_move_capabilities(ctx.camera));
  r.Flags("extra_capabilities", VELMORA_TYPE_EXTRA_CAPABILITIES,
          velmora_camera_get_extra_capabilities(ctx.camera));
  r.Print(ctx.json);
  return kExitOk;
}

}  // namespace vctl
