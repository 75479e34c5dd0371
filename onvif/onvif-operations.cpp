/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The handlers: each reads its arguments from the parsed operation, calls the typed library
// (asynchronously, the message paused meanwhile) and writes its answer.
#include "onvif-operations.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "onvif-motion.h"
#include "onvif-server.h"

namespace onvif {

namespace {

// Implements the ONVIF device, media and PTZ actions and the table that maps a namespace and
// action name to a handler and the level it needs. A handler reads its arguments through small
// helpers that fail the call themselves, so it simply returns when one of them reports failure.
// Descriptions and status are answered at once; moves, stops and preset actions pause the call,
// start an asynchronous library call and answer from its callback. Whatever path is taken, a call
// is answered or failed once. The object passed as callback data owns the state of the operation
// until then.
const char kProfilePrefix[] = "profile_";
const char kSourcePrefix[] = "video_source_";
const char kSourceConfigPrefix[] = "video_source_config_";
const char kEncoderConfigPrefix[] = "video_encoder_config_";
const char kNodePrefix[] = "ptz_node_";
const char kConfigPrefix[] = "ptz_config_";
// A ContinuousMove is answered when the head is seen moving or its call ends, and at the
// latest after this long (the call itself runs on until its timeout or a stop).
const gint64 kContinuousAnswerMs = 250;
const guint kContinuousPollMs = 2;
// ONVIF names are at most 64 characters.
const gsize kMaxPresetName = 64;

// Tokens are derived from the channel number and not stored: channel 2 is profile_2, ptz_node_2
// and ptz_config_2. TokenArg hands the same prefix to the server to get back from a token to its
// channel, so changing a prefix invalidates tokens that clients have kept.
std::string Token(const char *prefix, int number) { return prefix + std::to_string(number); }

std::string DurationText(guint64 ms) {
  // Writes an XML Schema duration in seconds; %g drops trailing zeros, so 100 ms becomes PT0.1S
  // and 10000 ms becomes PT10S.
  g_autofree char *text = g_strdup_printf("PT%gS", static_cast<double>(ms) / 1000.0);
  return text;
}

// ---- Arguments --------------------------------------------------------------------------

// The channel of a required token argument, or a fault.
const Channel *TokenArg(Call *call, const char *element, const char *prefix, FaultKind missing) {
  // A missing element and an unknown token are different faults: the first is kInvalidArgs with
  // the element's name, the second the kind given by the caller, such as kNoProfile. On nullptr
  // the call has already been failed, and the caller must return without answering.
  xmlNode *node = Child(call->op(), nullptr, element);
  if (!node) {
    call->Fail(MakeFault(FaultKind::kInvalidArgs, std::string("Missing argument ") + element));
    return nullptr;
  }
  const Channel *channel = call->server()->ChannelFor(Text(node), prefix);
  if (!channel) call->Fail(MakeFault(missing));
  return channel;
}

const Channel *ProfileArg(Call *call) {
  return TokenArg(call, "ProfileToken", kProfilePrefix, FaultKind::kNoProfile);
}

// Needed where generic values are converted to or from the camera's own units. Until the server
// knows the limits there is nothing to scale with, so the call fails rather than guess a range.
bool LimitsArg(Call *call, const Channel &channel, Limits *limits) {
  if (call->server()->LimitsFor(channel, limits)) return true;
  call->Fail(MakeFault(FaultKind::kCameraFailed, "The camera's limits are not known yet"));
  return false;
}

// An attribute that must be a number (x, y), or a fault.
bool NumberAttr(Call *call, const xmlNode *node, const char *name, double *value) {
  // A missing attribute and one that is not a number end in the same fault, so a vector has to
  // carry every component that its handler asks for.
  auto text = Attribute(node, name);
  if (text && ParseDouble(*text, value)) return true;
  call->Fail(
      MakeFault(FaultKind::kInvalidArgVal, std::string("Attribute ") + name + " must be a number"));
  return false;
}

// The small tolerance accepts limits that lost a bit to decimal rounding: with a maximum of 1, a
// value of 1.0000000005 passes and 1.00001 does not. Handlers that need the exact bound clamp
// afterwards. NaN fails both comparisons and is out of range.
bool InRange(double v, double min, double max) { return v >= min - 1e-9 && v <= max + 1e-9; }

// The space of a vector element: absent means the generic one; the degree space only where
// the limits allow it.
bool SpaceArg(Call *call, const xmlNode *node, const char *generic, const char *degrees,
              const Limits &limits, bool *is_degrees) {
  auto space = Attribute(node, "space");
  *is_degrees = false;
  // An absent attribute counts as the generic space, so is_degrees has to be false before this
  // return.
  if (!space || *space == generic) return true;
  // degrees is null for zoom and for velocities, which have no degree space here. The test then
  // stops before it reads limits, and ContinuousMove relies on that.
  if (degrees && *space == degrees && DegreesAllowed(limits)) {
    *is_degrees = true;
    return true;
  }
  call->Fail(MakeFault(FaultKind::kNoSpace, "Space not supported: " + *space));
  return false;
}

// Speed: one percent for the whole move, the largest component given (the typed library
// moves all axes of a move at one speed). 0 when none is given: full speed, the default.
bool SpeedArg(Call *call, const xmlNode *parent, int *percent) {
  xmlNode *speed = Child(parent, nullptr, "Speed");
  *percent = 0;
  if (!speed) return true;
  // Starts below every accepted speed, so that a Speed element without PanTilt or Zoom can be told
  // from one that gives 0. With PanTilt x 0.2 and y 0.5 and Zoom x 0.3, the whole move runs at
  // 0.5.
  double highest = -1;
  struct {
    const char *element;
    const char *space;
    const char *attrs[2];
  } parts[] = {{"PanTilt", kPanTiltSpeedGeneric, {"x", "y"}},
               {"Zoom", kZoomSpeedGeneric, {"x", nullptr}}};
  for (const auto &part : parts) {
    xmlNode *node = Child(speed, kNsSchema, part.element);
    if (!node) continue;
    auto space = Attribute(node, "space");
    // Speeds have a single space per element, so any other name is refused; leaving the attribute
    // out is fine.
    if (space && *space != part.space) {
      call->Fail(MakeFault(FaultKind::kNoSpace, "Space not supported: " + *space));
      return false;
    }
    for (const char *attr : part.attrs) {
      if (!attr) continue;
      double v = 0;
      if (!NumberAttr(call, node, attr, &v)) return false;
      if (!InRange(v, 0, 1)) {
        call->Fail(MakeFault(FaultKind::kInvalidSpeed));
        return false;
      }
      highest = std::max(highest, v);
    }
  }
  if (highest >= 0) *percent = SpeedPercentFromGeneric(highest);
  return true;
}

// ---- Completions ------------------------------------------------------------------------

using Finish = gboolean (*)(VelmoraCamera *, GAsyncResult *, GError **);

// Carries what differs between calls that share OnDone: the finish function that belongs to the
// async function started, and the name of the response. Await allocates it and OnDone frees it.
struct Pending {
  Call *call;
  Finish finish;
  const char *response;  // the empty response element's name
};

// Takes ownership first, so the Pending is freed on the error path as well. The finish function
// must be the partner of the async call that was started, which is why the two are always written
// side by side.
void OnDone(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
  g_autoptr(GError) error = nullptr;
  if (!pending->finish(VELMORA_CAMERA(source), result, &error)) {
    pending->call->FailWith(error);
    return;
  }
  Reply reply;
  reply.Open("tptz", pending->response).Close();
  pending->call->Answer(reply);
}

// Starts an asynchronous call whose success is answered with an empty response element.
Pending *Await(Call *call, Finish finish, const char *response) {
  // Handlers call Await inside the argument list of the async call. Arguments are evaluated before
  // the call is made, so the message is already paused when the library starts work.
  call->Pause();
  return new Pending{call, finish, response};
}

// ---- Shared answer parts ----------------------------------------------------------------

void WriteVector2(Reply &r, const char *name, double x, double y, const char *space) {
  r.Open("tt", name).Attr("x", x).Attr("y", y).Attr("space", space).Close();
}
void WriteVector1(Reply &r, const char *name, double x, const char *space) {
  r.Open("tt", name).Attr("x", x).Attr("space", space).Close();
}

void WriteRange(Reply &r, const char *name, double min, double max) {
  r.Open("tt", name).Leaf("tt", "Min", min).Leaf("tt", "Max", max).Close();
}

void WriteSpace2(Reply &r, const char *element, const char *uri, double xmin, double xmax,
                 double ymin, double ymax) {
  r.Open("tt", element).Leaf("tt", "URI", uri);
  WriteRange(r, "XRange", xmin, xmax);
  WriteRange(r, "YRange", ymin, ymax);
  r.Close();
}

void WriteSpace1(Reply &r, const char *element, const char *uri, double min, double max) {
  r.Open("tt", element).Leaf("tt", "URI", uri);
  WriteRange(r, "XRange", min, max);
  r.Close();
}

// What the camera's driver offers; before its capabilities are read, everything.
struct Offer {
  // Computed once per description, so that the spaces, defaults and limits written for a channel
  // agree with each other. degrees is true only when the limits are known and allow that space.
  bool pan_tilt, zoom, absolute, relative, presets, degrees;
  Limits limits;
};

Offer OfferFor(const Server &server, const Channel &channel) {
  // Loaded into a local once, so that all the flags below come from one value even if another
  // thread stores new capabilities meanwhile.
  auto caps = static_cast<VelmoraMoveCapabilities>(channel.move_capabilities->load());
  if (caps == VELMORA_MOVE_CAPABILITIES_NONE) caps = static_cast<VelmoraMoveCapabilities>(0x3f);
  Offer o;
  // Pan and tilt are offered together: a camera with either one gets the PanTilt spaces, because
  // ONVIF describes the two as one vector.
  o.pan_tilt = caps & (VELMORA_MOVE_CAPABILITIES_PAN | VELMORA_MOVE_CAPABILITIES_TILT);
  o.zoom = caps & VELMORA_MOVE_CAPABILITIES_ZOOM;
  o.absolute = caps & VELMORA_MOVE_CAPABILITIES_ABSOLUTE;
  o.relative = caps & VELMORA_MOVE_CAPABILITIES_RELATIVE;
  o.presets = caps & VELMORA_MOVE_CAPABILITIES_PRESETS;
  // When this fails, degrees stays false, and the limits are then not read by WriteSpaces, which
  // uses them only for the degree spaces.
  bool known = server.LimitsFor(channel, &o.limits);
  o.degrees = known && DegreesAllowed(o.limits);
  return o;
}

// Lists what SpaceArg and SpeedArg accept, so the two sides have to change together. The generic
// space is written before the degree one of the same kind.
void WriteSpaces(Reply &r, const Offer &o) {
  const Limits &l = o.limits;
  if (o.absolute && o.pan_tilt) {
    WriteSpace2(r, "AbsolutePanTiltPositionSpace", kPanTiltPositionGeneric, -1, 1, -1, 1);
    if (o.degrees)
      WriteSpace2(r, "AbsolutePanTiltPositionSpace", kPanTiltPositionDegrees, l.pan_min, l.pan_max,
                  l.tilt_min, l.tilt_max);
  }
  if (o.absolute && o.zoom) WriteSpace1(r, "AbsoluteZoomPositionSpace", kZoomPositionGeneric, 0, 1);
  if (o.relative && o.pan_tilt) {
    WriteSpace2(r, "RelativePanTiltTranslationSpace", kPanTiltTranslationGeneric, -1, 1, -1, 1);
    // A translation may cross the whole range in either direction, so its limits are the span and
    // not the end points: pan from -170 to 170 gives -340 to 340. RelativeMove checks against the
    // same span.
    if (o.degrees)
      WriteSpace2(r, "RelativePanTiltTranslationSpace", kPanTiltTranslationDegrees,
                  -(l.pan_max - l.pan_min), l.pan_max - l.pan_min, -(l.tilt_max - l.tilt_min),
                  l.tilt_max - l.tilt_min);
  }
  if (o.relative && o.zoom)
    WriteSpace1(r, "RelativeZoomTranslationSpace", kZoomTranslationGeneric, -1, 1);
  // Continuous velocities and speeds depend on the axes alone; unlike absolute and relative moves,
  // they have no capability flag of their own.
  if (o.pan_tilt)
    WriteSpace2(r, "ContinuousPanTiltVelocitySpace", kPanTiltVelocityGeneric, -1, 1, -1, 1);
  if (o.zoom) WriteSpace1(r, "ContinuousZoomVelocitySpace", kZoomVelocityGeneric, -1, 1);
  if (o.pan_tilt) WriteSpace1(r, "PanTiltSpeedSpace", kPanTiltSpeedGeneric, 0, 1);
  if (o.zoom) WriteSpace1(r, "ZoomSpeedSpace", kZoomSpeedGeneric, 0, 1);
}

void WriteNode(Reply &r, const Server &server, const Channel &channel, const char *element) {
  Offer o = OfferFor(server, channel);
  // A fixed home position is announced here and enforced by SetHomePosition, which refuses every
  // attempt to change it.
  r.Open("tptz", element)
      .Attr("token", Token(kNodePrefix, channel.number).c_str())
      .Attr("FixedHomePosition", "true");
  r.Leaf("tt", "Name", ("PTZ " + std::to_string(channel.number)).c_str());
  r.Open("tt", "SupportedPTZSpaces");
  WriteSpaces(r, o);
  r.Close();
  // A camera without presets reports 0 here, which tells a client not to offer them.
  r.Leaf("tt", "MaximumNumberOfPresets", static_cast<long>(o.presets ? server.max_presets() : 0));
  r.Leaf("tt", "HomeSupported", true);
  r.Close();
}

void WriteConfiguration(Reply &r, const Server &server, const Channel &channel, const char *prefix,
                        const char *element) {
  // Used in two places that need different names: as tt:PTZConfiguration inside a profile and as
  // tptz:PTZConfiguration in the PTZ service's own answers. That is why the namespace prefix is a
  // parameter.
  Offer o = OfferFor(server, channel);
  r.Open(prefix, element).Attr("token", Token(kConfigPrefix, channel.number).c_str());
  r.Leaf("tt", "Name", ("PTZ " + std::to_string(channel.number)).c_str());
  r.Leaf("tt", "UseCount", 1L);
  r.Leaf("tt", "NodeToken", Token(kNodePrefix, channel.number).c_str());
  // The schema spells this element "Pant".
  if (o.absolute && o.pan_tilt)
    r.Leaf("tt", "DefaultAbsolutePantTiltPositionSpace", kPanTiltPositionGeneric);
  if (o.absolute && o.zoom) r.Leaf("tt", "DefaultAbsoluteZoomPositionSpace", kZoomPositionGeneric);
  if (o.relative && o.pan_tilt)
    r.Leaf("tt", "DefaultRelativePanTiltTranslationSpace", kPanTiltTranslationGeneric);
  if (o.relative && o.zoom)
    r.Leaf("tt", "DefaultRelativeZoomTranslationSpace", kZoomTranslationGeneric);
  if (o.pan_tilt) r.Leaf("tt", "DefaultContinuousPanTiltVelocitySpace", kPanTiltVelocityGeneric);
  if (o.zoom) r.Leaf("tt", "DefaultContinuousZoomVelocitySpace", kZoomVelocityGeneric);
  // Full speed on the axes offered, which matches SpeedArg: a move without a Speed element runs at
  // full speed.
  r.Open("tt", "DefaultPTZSpeed");
  if (o.pan_tilt) WriteVector2(r, "PanTilt", 1, 1, kPanTiltSpeedGeneric);
  if (o.zoom) WriteVector1(r, "Zoom", 1, kZoomSpeedGeneric);
  r.Close();
  // The same option that ContinuousMove falls back to when a request has no Timeout, so what is
  // announced is what happens.
  r.Leaf("tt", "DefaultPTZTimeout", DurationText(server.options().default_timeout_ms).c_str());
  if (o.pan_tilt) {
    r.Open("tt", "PanTiltLimits");
    WriteSpace2(r, "Range", kPanTiltPositionGeneric, -1, 1, -1, 1);
    r.Close();
  }
  if (o.zoom) {
    r.Open("tt", "ZoomLimits");
    WriteSpace1(r, "Range", kZoomPositionGeneric, 0, 1);
    r.Close();
  }
  r.Close();
}

// One fixed profile per channel. Its parts share the channel's number: profile_3 holds
// video_source_config_3, which points at video_source_3, and ptz_config_3, which points at
// ptz_node_3. GetVideoSources has to list the same source tokens.
void WriteProfile(Reply &r, const Server &server, const Channel &channel, const char *element) {
  r.Open("trt", element)
      .Attr("token", Token(kProfilePrefix, channel.number).c_str())
      .Attr("fixed", "true");
  r.Leaf("tt", "Name", ("Channel " + std::to_string(channel.number)).c_str());
  r.Open("tt", "VideoSourceConfiguration")
      .Attr("token", Token(kSourceConfigPrefix, channel.number).c_str());
  r.Leaf("tt", "Name", ("Video source " + std::to_string(channel.number)).c_str());
  r.Leaf("tt", "UseCount", 1L);
  r.Leaf("tt", "SourceToken", Token(kSourcePrefix, channel.number).c_str());
  // Nominal bounds, kept equal to the resolution that GetVideoSources reports, so that the
  // configuration covers the whole source.
  r.Open("tt", "Bounds")
      .Attr("x", "0")
      .Attr("y", "0")
      .Attr("width", "1920")
      .Attr("height", "1080")
      .Close();
  r.Close();
  // A nominal encoder: common clients refuse a profile without one. No stream is served
  // (GetStreamUri is not supported), and the values describe none.
  r.Open("tt", "VideoEncoderConfiguration")
      .Attr("token", Token(kEncoderConfigPrefix, channel.number).c_str());
  r.Leaf("tt", "Name", ("No stream " + std::to_string(channel.number)).c_str());
  r.Leaf("tt", "UseCount", 1L);
  r.Leaf("tt", "Encoding", "H264");
  r.Open("tt", "Resolution").Leaf("tt", "Width", 1920L).Leaf("tt", "Height", 1080L).Close();
  r.Leaf("tt", "Quality", 0.0);
  r.Open("tt", "Multicast");
  r.Open("tt", "Address").Leaf("tt", "Type", "IPv4").Leaf("tt", "IPv4Address", "0.0.0.0").Close();
  r.Leaf("tt", "Port", 0L).Leaf("tt", "TTL", 0L).Leaf("tt", "AutoStart", false);
  r.Close();
  r.Leaf("tt", "SessionTimeout", "PT0S");
  r.Close();
  // Embedded so that a client which knows only the profile also finds its PTZ configuration,
  // without another request.
  WriteConfiguration(r, server, channel, "tt", "PTZConfiguration");
  r.Close();
}

// ---- Device service ---------------------------------------------------------------------

void GetSystemDateAndTime(Call *call) {
  // The one action open without an account: a UsernameToken has to carry a creation time close to
  // this host's clock, so a client must be able to read that clock first. All fields come from one
  // reading, or an answer around midnight could join the old day to the new hour.
  g_autoptr(GDateTime) now = g_date_time_new_now_utc();
  Reply r;
  r.Open("tds", "GetSystemDateAndTimeResponse").Open("tds", "SystemDateAndTime");
  r.Leaf("tt", "DateTimeType", "NTP").Leaf("tt", "DaylightSavings", false);
  r.Open("tt", "TimeZone").Leaf("tt", "TZ", "UTC0").Close();
  r.Open("tt", "UTCDateTime").Open("tt", "Time");
  r.Leaf("tt", "Hour", static_cast<long>(g_date_time_get_hour(now)));
  r.Leaf("tt", "Minute", static_cast<long>(g_date_time_get_minute(now)));
  r.Leaf("tt", "Second", static_cast<long>(g_date_time_get_second(now)));
  // Closes Time and opens Date beside it; the schema puts them in this order.
  r.Close().Open("tt", "Date");
  r.Leaf("tt", "Year", static_cast<long>(g_date_time_get_year(now)));
  r.Leaf("tt", "Month", static_cast<long>(g_date_time_get_month(now)));
  r.Leaf("tt", "Day", static_cast<long>(g_date_time_get_day_of_month(now)));
  r.Close().Close();
  call->Answer(r);
}

void GetCapabilities(Call *call) {
  std::string base = call->BaseUrl();
  Reply r;
  r.Open("tds", "GetCapabilitiesResponse").Open("tds", "Capabilities");
  r.Open("tt", "Device").Leaf("tt", "XAddr", (base + "/onvif/device_service").c_str()).Close();
  r.Open("tt", "Media").Leaf("tt", "XAddr", (base + "/onvif/media_service").c_str());
  // All three are false because the service describes cameras for control and serves no stream.
  r.Open("tt", "StreamingCapabilities")
      .Leaf("tt", "RTPMulticast", false)
      .Leaf("tt", "RTP_TCP", false)
      .Leaf("tt", "RTP_RTSP_TCP", false)
      .Close()
      .Close();
  r.Open("tt", "PTZ").Leaf("tt", "XAddr", (base + "/onvif/ptz_service").c_str()).Close();
  call->Answer(r);
}

void GetServices(Call *call) {
  bool capabilities = false;
  // The result is not checked, since no fault is raised over this argument; capabilities are left
  // out unless it turns the flag on.
  ParseBoolean(Text(Child(call->op(), nullptr, "IncludeCapability")), &capabilities);
  std::string base = call->BaseUrl();
  int profiles = static_cast<int>(call->server()->channels().size());
  Reply r;
  r.Open("tds", "GetServicesResponse");
  struct {
    const char *ns;
    const char *path;
  } services[] = {{kNsDevice, "/onvif/device_service"},
                  {kNsMedia, "/onvif/media_service"},
                  {kNsPtz, "/onvif/ptz_service"}};
  for (const auto &s : services) {
    r.Open("tds", "Service").Leaf("tds", "Namespace", s.ns);
    r.Leaf("tds", "XAddr", (base + s.path).c_str());
    if (capabilities) {
      r.Open("tds", "Capabilities");
      // Compares pointers, not text, so the rows of the table above must hold these constants
      // themselves and not a copy of their text.
      if (s.ns == kNsDevice) {
        r.Open("tds", "Capabilities");
        r.Open("tds", "Network").Close();
        r.Open("tds", "Security").Attr("UsernameToken", "true").Attr("HttpDigest", "true").Close();
        r.Open("tds", "System").Close();
        r.Close();
      } else if (s.ns == kNsMedia) {
        r.Open("trt", "Capabilities");
        r.Open("trt", "ProfileCapabilities")
            .Attr("MaximumNumberOfProfiles", std::to_string(profiles).c_str())
            .Close();
        r.Open("trt", "StreamingCapabilities").Close();
        r.Close();
      } else {
        r.Open("tptz", "Capabilities").Close();
      }
      r.Close();
    }
    r.Open("tds", "Version").Leaf("tt", "Major", 2L).Leaf("tt", "Minor", 60L).Close();
    r.Close();
  }
  call->Answer(r);
}

void GetDeviceInformation(Call *call) {
  Reply r;
  r.Open("tds", "GetDeviceInformationResponse");
  r.Leaf("tds", "Manufacturer", "Velmora");
  r.Leaf("tds", "Model", "velmora-onvif");
  r.Leaf("tds", "FirmwareVersion", VELMORA_ONVIF_VERSION);
  r.Leaf("tds", "SerialNumber", g_get_host_name());
  r.Leaf("tds", "HardwareId", "velmora-ptz");
  call->Answer(r);
}

void GetScopes(Call *call) {
  Reply r;
  r.Open("tds", "GetScopesResponse");
  for (const char *scope : {"onvif://www.onvif.org/type/ptz", "onvif://www.onvif.org/name/velmora",
                            "onvif://www.onvif.org/hardware/velmora-onvif"}) {
    r.Open("tds", "Scopes").Leaf("tt", "ScopeDef", "Fixed").Leaf("tt", "ScopeItem", scope).Close();
  }
  call->Answer(r);
}

// ---- Media service ----------------------------------------------------------------------

void GetProfiles(Call *call) {
  Reply r;
  r.Open("trt", "GetProfilesResponse");
  for (const Channel &channel : call->server()->channels())
    WriteProfile(r, *call->server(), channel, "Profiles");
  call->Answer(r);
}

void GetProfile(Call *call) {
  const Channel *channel = ProfileArg(call);
  if (!channel) return;
  Reply r;
  r.Open("trt", "GetProfileResponse");
  WriteProfile(r, *call->server(), *channel, "Profile");
  call->Answer(r);
}

void GetVideoSources(Call *call) {
  Reply r;
  r.Open("trt", "GetVideoSourcesResponse");
  // One source per channel, with nominal values; the token is the one the channel's profile refers
  // to.
  for (const Channel &channel : call->server()->channels()) {
    r.Open("trt", "VideoSources").Attr("token", Token(kSourcePrefix, channel.number).c_str());
    r.Leaf("tt", "Framerate", 25.0);
    r.Open("tt", "Resolution").Leaf("tt", "Width", 1920L).Leaf("tt", "Height", 1080L).Close();
    r.Close();
  }
  call->Answer(r);
}

// ---- PTZ service: description -----------------------------------------------------------

void GetNodes(Call *call) {
  Reply r;
  r.Open("tptz", "GetNodesResponse");
  for (const Channel &channel : call->server()->channels())
    WriteNode(r, *call->server(), channel, "PTZNode");
  call->Answer(r);
}

void GetNode(Call *call) {
  const Channel *channel = TokenArg(call, "NodeToken", kNodePrefix, FaultKind::kNoEntity);
  if (!channel) return;
  Reply r;
  r.Open("tptz", "GetNodeResponse");
  WriteNode(r, *call->server(), *channel, "PTZNode");
  call->Answer(r);
}

void GetConfigurations(Call *call) {
  Reply r;
  r.Open("tptz", "GetConfigurationsResponse");
  for (const Channel &channel : call->server()->channels())
    WriteConfiguration(r, *call->server(), channel, "tptz", "PTZConfiguration");
  call->Answer(r);
}

void GetConfiguration(Call *call) {
  const Channel *channel =
      TokenArg(call, "PTZConfigurationToken", kConfigPrefix, FaultKind::kNoConfig);
  if (!channel) return;
  Reply r;
  r.Open("tptz", "GetConfigurationResponse");
  WriteConfiguration(r, *call->server(), *channel, "tptz", "PTZConfiguration");
  call->Answer(r);
}

void GetConfigurationOptions(Call *call) {
  const Channel *channel =
      TokenArg(call, "ConfigurationToken", kConfigPrefix, FaultKind::kNoConfig);
  if (!channel) return;
  // The longest timeout is configurable, so it is read from the server's options instead of being
  // written as a constant.
  const ServerOptions &options = call->server()->options();
  Reply r;
  r.Open("tptz", "GetConfigurationOptionsResponse").Open("tptz", "PTZConfigurationOptions");
  r.Open("tt", "Spaces");
  WriteSpaces(r, OfferFor(*call->server(), *channel));
  r.Close();
  // These are the bounds that ContinuousMove checks. The lower one is the number 100 in both
  // places, so a change here needs the same change there.
  r.Open("tt", "PTZTimeout")
      .Leaf("tt", "Min", DurationText(100).c_str())
      .Leaf("tt", "Max", DurationText(options.max_timeout_ms).c_str())
      .Close();
  call->Answer(r);
}

void GetStatus(Call *call) {
  const Channel *channel = ProfileArg(call);
  if (!channel) return;
  Limits limits;
  // Checked before the position is read, because the cached values are in the camera's units and
  // cannot be turned into generic ones without the limits.
  if (!LimitsArg(call, *channel, &limits)) return;
  gdouble pan = 0, tilt = 0, zoom = 1;
  gboolean moving = FALSE;
  g_autoptr(GError) error = nullptr;
  // Reads the status cache directly instead of asking the camera, so the call is answered here
  // without being paused.
  if (!velmora_camera_read_position(channel->camera, &pan, &tilt, &zoom, &moving, &error)) {
    call->FailWith(error);
    return;
  }
  g_autoptr(GDateTime) now = g_date_time_new_now_utc();
  g_autofree char *utc = g_date_time_format_iso8601(now);
  // There is one moving flag for the whole head, so PanTilt and Zoom report the same state even
  // when only one of them moves.
  const char *state = moving ? "MOVING" : "IDLE";
  Reply r;
  r.Open("tptz", "GetStatusResponse").Open("tptz", "PTZStatus");
  r.Open("tt", "Position");
  WriteVector2(r, "PanTilt", PanToGeneric(limits, pan), TiltToGeneric(limits, tilt),
               kPanTiltPositionGeneric);
  WriteVector1(r, "Zoom", ZoomToGeneric(limits, zoom), kZoomPositionGeneric);
  r.Close();
  r.Open("tt", "MoveStatus").Leaf("tt", "PanTilt", state).Leaf("tt", "Zoom", state).Close();
  r.Leaf("tt", "UtcTime", utc);
  call->Answer(r);
}

// ---- PTZ service: moves -----------------------------------------------------------------

void AbsoluteMove(Call *call) {
  const Channel *channel = ProfileArg(call);
  if (!channel) return;
  Limits limits;
  if (!LimitsArg(call, *channel, &limits)) return;
  xmlNode *position = Child(call->op(), nullptr, "Position");
  if (!position) {
    call->Fail(MakeFault(FaultKind::kInvalidArgs, "Missing argument Position"));
    return;
  }
  // Collects the axes the request names; the values of the others are placeholders. Every argument
  // is checked before the library is called, so a refused request moves nothing, even if its first
  // vector was valid.
  int axes = VELMORA_AXES_NONE;
  double pan = 0, tilt = 0, zoom = 1;
  if (xmlNode *pt = Child(position, kNsSchema, "PanTilt")) {
    bool degrees = false;
    double x = 0, y = 0;
    // The order matters: the space is settled first and decides how x and y are read below. Each
    // helper has already failed the call when it returns false.
    if (!SpaceArg(call, pt, kPanTiltPositionGeneric, kPanTiltPositionDegrees, limits, &degrees) ||
        !NumberAttr(call, pt, "x", &x) || !NumberAttr(call, pt, "y", &y))
      return;
    // Degrees are held against the camera's own limits, generic values against -1 to 1.
    bool ok = degrees ? InRange(x, limits.pan_min, limits.pan_max) &&
                            InRange(y, limits.tilt_min, limits.tilt_max)
                      : InRange(x, -1, 1) && InRange(y, -1, 1);
    if (!ok) {
      call->Fail(MakeFault(FaultKind::kInvalidPosition));
      return;
    }
    // The clamp removes what the tolerance of InRange let through, so that 1.0000000005 converts
    // as exactly 1 and cannot land beyond the limit.
    pan = degrees ? x : PanFromGeneric(limits, std::clamp(x, -1.0, 1.0));
    tilt = degrees ? y : TiltFromGeneric(limits, std::clamp(y, -1.0, 1.0));
    axes |= VELMORA_AXES_PAN | VELMORA_AXES_TILT;
  }
  if (xmlNode *z = Child(position, kNsSchema, "Zoom")) {
    bool degrees = false;
    double x = 0;
    if (!SpaceArg(call, z, kZoomPositionGeneric, nullptr, limits, &degrees) ||
        !NumberAttr(call, z, "x", &x))
      return;
    if (!InRange(x, 0, 1)) {
      call->Fail(MakeFault(FaultKind::kInvalidPosition));
      return;
    }
    zoom = ZoomFromGeneric(limits, std::clamp(x, 0.0, 1.0));
    axes |= VELMORA_AXES_ZOOM;
  }
  int speed = 0;
  // Comes before the test for an empty move, so an invalid Speed is refused even when there is
  // nothing to move.
  if (!SpeedArg(call, call->op(), &speed)) return;
  // A Position with neither vector is a move of nothing: it is answered as a success, and the
  // camera is not called.
  if (axes == VELMORA_AXES_NONE) {
    Reply r;
    r.Open("tptz", "AbsoluteMoveResponse").Close();
    call->Answer(r);
    return;
  }
  // Answered when the library's call ends. No cancellable is passed, unlike in ContinuousMove, so
  // a stopping worker does not cancel this call.
  velmora_camera_move_to_async(channel->camera, static_cast<VelmoraAxes>(axes), pan, tilt, zoom,
                               speed, nullptr, OnDone,
                               Await(call, velmora_camera_move_to_finish, "AbsoluteMoveResponse"));
}

void RelativeMove(Call *call) {
  const Channel *channel = ProfileArg(call);
  if (!channel) return;
  Limits limits;
  if (!LimitsArg(call, *channel, &limits)) return;
  xmlNode *translation = Child(call->op(), nullptr, "Translation");
  if (!translation) {
    call->Fail(MakeFault(FaultKind::kInvalidArgs, "Missing argument Translation"));
    return;
  }
  int axes = VELMORA_AXES_NONE;
  double pan = 0, tilt = 0, zoom = 0;
  if (xmlNode *pt = Child(translation, kNsSchema, "PanTilt")) {
    bool degrees = false;
    double x = 0, y = 0;
    if (!SpaceArg(call, pt, kPanTiltTranslationGeneric, kPanTiltTranslationDegrees, limits,
                  &degrees) ||
        !NumberAttr(call, pt, "x", &x) || !NumberAttr(call, pt, "y", &y))
      return;
    // The longest step that can make sense runs from one limit to the other: with pan from -170 to
    // 170 a step of 340 degrees is accepted and 341 is refused. Where the head stands now is not
    // looked at here.
    double pan_span = limits.pan_max - limits.pan_min,
           tilt_span = limits.tilt_max - limits.tilt_min;
    bool ok = degrees ? InRange(x, -pan_span, pan_span) && InRange(y, -tilt_span, tilt_span)
                      : InRange(x, -1, 1) && InRange(y, -1, 1);
    if (!ok) {
      call->Fail(MakeFault(FaultKind::kInvalidTranslation));
      return;
    }
    // Degrees are passed on as they are; generic steps are scaled by the limits, since -1 to 1
    // stands for a share of the range and not for an angle.
    pan = degrees ? x : PanStepFromGeneric(limits, x);
    tilt = degrees ? y : TiltStepFromGeneric(limits, y);
    axes |= VELMORA_AXES_PAN | VELMORA_AXES_TILT;
  }
  if (xmlNode *z = Child(translation, kNsSchema, "Zoom")) {
    bool degrees = false;
    double x = 0;
    if (!SpaceArg(call, z, kZoomTranslationGeneric, nullptr, limits, &degrees) ||
        !NumberAttr(call, z, "x", &x))
      return;
    if (!InRange(x, -1, 1)) {
      call->Fail(MakeFault(FaultKind::kInvalidTranslation));
      return;
    }
    zoom = ZoomStepFromGeneric(limits, x);
    axes |= VELMORA_AXES_ZOOM;
  }
  int speed = 0;
  if (!SpeedArg(call, call->op(), &speed)) return;
  // As in AbsoluteMove, an empty Translation succeeds without reaching the camera.
  if (axes == VELMORA_AXES_NONE) {
    Reply r;
    r.Open("tptz", "RelativeMoveResponse").Close();
    call->Answer(r);
    return;
  }
  velmora_camera_move_by_async(channel->camera, static_cast<VelmoraAxes>(axes), pan, tilt, zoom,
                               speed, nullptr, OnDone,
                               Await(call, velmora_camera_move_by_finish, "RelativeMoveResponse"));
}

// A ContinuousMove in flight: answered once, by whichever comes first of its call ending, the
// head starting, or kContinuousAnswerMs. Freed when it is answered and its call has ended;
// until then its worker is held, and the worker's stop cancels the call (which stops the
// head, as the Coordinator would when the daemon leaves the bus).
struct Continuous {
  Call *call;  // nullptr once answered
  // Held from ContinuousMove until ReleaseIfDone, so the context that runs the timer and the
  // completion outlives this object.
  Worker *worker;
  // An own reference, given back in ReleaseIfDone.
  VelmoraCamera *camera;
  // An own reference to the poll timer; null once the call is answered.
  GSource *timer = nullptr;
  // In the monotonic clock, so a change of the wall clock neither shortens nor prolongs the wait.
  gint64 deadline_us = 0;
  // Set when the library's call has completed, whether or not the client was answered before that.
  bool ended = false;
};

void ReleaseIfDone(Continuous *c) {
  // Both ends have to be reached, in either order. If the head starts after 40 ms, the timer
  // answers and the object waits for the call's end; if the camera refuses after 20 ms, the
  // completion answers and frees at once. Callers must not touch c afterwards.
  if (c->call || !c->ended) return;
  // Copied out because c is deleted before the release. The release comes last: once the hold is
  // gone the worker may end, and nothing here may still depend on it.
  Worker *worker = c->worker;
  g_object_unref(c->camera);
  delete c;
  worker->Release();
}

void AnswerContinuous(Continuous *c, const GError *error) {
  // The first caller wins and later ones do nothing, which keeps the client's answer single.
  if (!c->call) return;
  if (error) {
    c->call->FailWith(error);
  } else {
    Reply r;
    r.Open("tptz", "ContinuousMoveResponse").Close();
    c->call->Answer(r);
  }
  c->call = nullptr;
  // Destroyed together with the answer, so it cannot fire later on an object that the completion
  // has freed. This also runs inside the timer's own callback, which GLib allows because it keeps
  // the source alive during dispatch.
  if (c->timer) {
    g_source_destroy(c->timer);
    g_source_unref(c->timer);
    c->timer = nullptr;
  }
}

// Until the deadline, the status cache is looked at every kContinuousPollMs: its "moving"
// shows the start as soon as the Coordinator writes it. (The camera's motion-started signal
// is emitted in the client's thread, not in the worker's that serves this call.)
gboolean OnContinuousTimer(gpointer data) {
  auto *c = static_cast<Continuous *>(data);
  // True as soon as the head moves or the deadline has passed; a head already at its limit
  // therefore still gets a normal answer after 250 ms.
  if (!ContinuousAnswerDue(c->camera, c->deadline_us)) return G_SOURCE_CONTINUE;
  AnswerContinuous(c, nullptr);
  // The timer does not outlive the library's call, since the completion destroys it, so from here
  // the object normally lives on until OnContinuousDone.
  ReleaseIfDone(c);
  return G_SOURCE_REMOVE;
}

void OnContinuousDone(GObject *source, GAsyncResult *result, gpointer data) {
  auto *c = static_cast<Continuous *>(data);
  g_autoptr(GError) error = nullptr;
  gboolean ok = velmora_camera_move_continuous_finish(VELMORA_CAMERA(source), result, &error);
  // Set before ReleaseIfDone, which frees nothing without it.
  c->ended = true;
  if (c->call) {
    // Still unanswered, so the client learns the real outcome: a refusal within the first moments
    // becomes a fault and not a success.
    AnswerContinuous(c, ok ? nullptr : error);
  } else if (!ok && !g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED)) {
    // Answered already; a failure after that can only be logged.
    g_message("ContinuousMove on channel %d: %s", velmora_camera_get_channel(c->camera),
              error->message);
  }
  ReleaseIfDone(c);
}

void ContinuousMove(Call *call) {
  const Channel *channel = ProfileArg(call);
  if (!channel) return;
  xmlNode *velocity = Child(call->op(), nullptr, "Velocity");
  if (!velocity) {
    call->Fail(MakeFault(FaultKind::kInvalidArgs, "Missing argument Velocity"));
    return;
  }
  // Not filled in, and not needed: velocities are relative to full speed, and SpaceArg does not
  // read the limits when no degree space is given. The move therefore works before the limits are
  // known.
  Limits limits;
  // An axis the request leaves out keeps velocity 0: a Velocity with only Zoom 0.5 moves the zoom
  // alone, and an empty Velocity counts as a stop.
  double pan = 0, tilt = 0, zoom = 0;
  if (xmlNode *pt = Child(velocity, kNsSchema, "PanTilt")) {
    bool degrees = false;
    if (!SpaceArg(call, pt, kPanTiltVelocityGeneric, nullptr, limits, &degrees) ||
        !NumberAttr(call, pt, "x", &pan) || !NumberAttr(call, pt, "y", &tilt))
      return;
  }
  if (xmlNode *z = Child(velocity, kNsSchema, "Zoom")) {
    bool degrees = false;
    if (!SpaceArg(call, z, kZoomVelocityGeneric, nullptr, limits, &degrees) ||
        !NumberAttr(call, z, "x", &zoom))
      return;
  }
  // Checks both vectors together; an axis that was not given is 0 and passes.
  if (!InRange(pan, -1, 1) || !InRange(tilt, -1, 1) || !InRange(zoom, -1, 1)) {
    call->Fail(MakeFault(FaultKind::kInvalidVelocity));
    return;
  }
  const ServerOptions &options = call->server()->options();
  // Applies when no Timeout is given; ReadConfig has made sure that a configured default is not
  // above the maximum.
  guint64 timeout = options.default_timeout_ms;
  if (xmlNode *t = Child(call->op(), nullptr, "Timeout")) {
    // Works in milliseconds: PT0.05S is 50 and too short, PT5S is 5000 and passes if the maximum
    // allows it. A value out of range is refused, not shortened, so the client knows how long the
    // head will run.
    if (!ParseDuration(Text(t), &timeout) || timeout < 100 || timeout > options.max_timeout_ms) {
      call->Fail(MakeFault(FaultKind::kTimeoutNotSupported));
      return;
    }
  }
  // Compared exactly, so even a very small velocity counts as a move.
  if (pan == 0 && tilt == 0 && zoom == 0) {
    // A zero velocity stops every axis; answered when the stop is.
    velmora_camera_stop_async(channel->camera, nullptr, OnDone,
                              Await(call, velmora_camera_stop_finish, "ContinuousMoveResponse"));
    return;
  }
  // From here on the call is answered by AnswerContinuous, either from the timer or from the
  // completion.
  call->Pause();
  Worker *worker = call->worker();
  // Paired with the Release in ReleaseIfDone; it has to be taken before the object that depends on
  // it exists.
  worker->Hold();
  auto *c = new Continuous{call, worker, VELMORA_CAMERA(g_object_ref(channel->camera))};
  // The constant is in milliseconds and the clock in microseconds: 250 becomes 250000, which
  // leaves room for about 125 looks at the cache.
  c->deadline_us = g_get_monotonic_time() + kContinuousAnswerMs * 1000;
  // On the worker's context, where the call completes too.
  c->timer = g_timeout_source_new(kContinuousPollMs);
  // No destroy function is given, because ReleaseIfDone frees c and not the source; the timer goes
  // away long before the call ends.
  g_source_set_callback(c->timer, OnContinuousTimer, c, nullptr);
  // The timer and the completion then run in one thread, so the fields of Continuous need no lock.
  g_source_attach(c->timer, worker->context());
  // The Coordinator itself stops the head when the timeout runs out.
  velmora_camera_move_continuous_async(channel->camera, std::clamp(pan, -1.0, 1.0),
                                       std::clamp(tilt, -1.0, 1.0), std::clamp(zoom, -1.0, 1.0),
                                       static_cast<guint>(timeout), worker->stopping(),
                                       OnContinuousDone, c);
}

void Stop(Call *call) {
  const Channel *channel = ProfileArg(call);
  if (!channel) return;
  // A missing flag means yes, so a Stop without flags stops everything, and PanTilt set to false
  // stops the zoom alone.
  bool pan_tilt = true, zoom = true;
  for (auto [name, flag] :
       {std::pair<const char *, bool *>{"PanTilt", &pan_tilt}, {"Zoom", &zoom}}) {
    if (xmlNode *node = Child(call->op(), nullptr, name)) {
      // ParseBoolean writes into the flag itself, so an element that is present replaces the
      // default; one that cannot be read refuses the whole request and stops nothing.
      if (!ParseBoolean(Text(node), flag)) {
        call->Fail(MakeFault(FaultKind::kInvalidArgVal, std::string(name) + " must be a boolean"));
        return;
      }
    }
  }
  // Both turned off leaves nothing to stop; that is a valid request and succeeds without a call to
  // the camera.
  if (!pan_tilt && !zoom) {
    Reply r;
    r.Open("tptz", "StopResponse").Close();
    call->Answer(r);
    return;
  }
  int axes = (pan_tilt ? VELMORA_AXES_PAN | VELMORA_AXES_TILT : 0) | (zoom ? VELMORA_AXES_ZOOM : 0);
  velmora_camera_stop_axes_async(channel->camera, static_cast<VelmoraAxes>(axes), nullptr, OnDone,
                                 Await(call, velmora_camera_stop_axes_finish, "StopResponse"));
}

void GotoHomePosition(Call *call) {
  const Channel *channel = ProfileArg(call);
  if (!channel) return;
  int speed = 0;
  // Speed is the sole option here; the target is the camera's own home, so no limits are needed.
  if (!SpeedArg(call, call->op(), &speed)) return;
  velmora_camera_go_home_async(
      channel->camera, speed, nullptr, OnDone,
      Await(call, velmora_camera_go_home_finish, "GotoHomePositionResponse"));
}

void SetHomePosition(Call *call) {
  // The profile is checked first, so an unknown token is reported as such and not as a fixed home.
  if (!ProfileArg(call)) return;
  call->Fail(MakeFault(FaultKind::kCannotOverwriteHome));
}

// ---- PTZ service: presets ---------------------------------------------------------------
// A preset's token is its name: the Coordinator keys presets by name, and their numbers are
// not always known to a client.

enum class PresetOp { kList, kSet, kRemove, kGoto };

// State of one preset operation across its asynchronous steps. It is the callback data of
// whichever step is running, and the callback takes it over; exactly one step holds it at a time.
struct PresetCall {
  Call *call;
  const Channel *channel;
  PresetOp op;
  // Empty for kSet when a new preset is to be created.
  std::string token;  // kSet with a token, kRemove, kGoto
  std::string name;   // kSet: the new preset's name, empty for a generated one
  int speed = 0;
};

// Ends the operations that work on an existing preset. The three finish functions share one
// signature, so the switch only chooses the function and the response name; a listing was already
// answered in OnPresetList.
void OnPresetStep(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<PresetCall> p(static_cast<PresetCall *>(data));
  g_autoptr(GError) error = nullptr;
  auto *camera = VELMORA_CAMERA(source);
  Finish finish = nullptr;
  const char *response = nullptr;
  switch (p->op) {
    case PresetOp::kSet:
      finish = velmora_camera_set_preset_finish;
      response = "SetPresetResponse";
      break;
    case PresetOp::kRemove:
      finish = velmora_camera_remove_preset_finish;
      response = "RemovePresetResponse";
      break;
    case PresetOp::kGoto:
      finish = velmora_camera_goto_preset_finish;
      response = "GotoPresetResponse";
      break;
    case PresetOp::kList:
      break;
  }
  if (!finish(camera, result, &error)) {
    p->call->FailWith(error);
    return;
  }
  Reply r;
  r.Open("tptz", response);
  // SetPreset has to return a token; overwriting keeps the name, so it is the token the client
  // sent.
  if (p->op == PresetOp::kSet) r.Leaf("tptz", "PresetToken", p->token.c_str());
  r.Close();
  p->call->Answer(r);
}

void OnPresetCreated(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<PresetCall> p(static_cast<PresetCall *>(data));
  g_autoptr(GError) error = nullptr;
  // Creating returns the preset and not a boolean, which is why it has a callback apart from
  // OnPresetStep. The token sent back is the name the preset really has.
  g_autoptr(VelmoraPreset) preset =
      velmora_camera_create_preset_finish(VELMORA_CAMERA(source), result, &error);
  if (!preset) {
    p->call->FailWith(error);
    return;
  }
  Reply r;
  r.Open("tptz", "SetPresetResponse").Leaf("tptz", "PresetToken", velmora_preset_get_name(preset));
  p->call->Answer(r);
}

void OnPresetList(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<PresetCall> p(static_cast<PresetCall *>(data));
  auto *camera = VELMORA_CAMERA(source);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GPtrArray) presets = velmora_camera_list_presets_finish(camera, result, &error);
  if (!presets) {
    p->call->FailWith(error);
    return;
  }
  // Names are copied into a set for quick lookups by the checks below, and they stay valid apart
  // from the array, which is freed on return.
  std::set<std::string> names;
  for (guint i = 0; i < presets->len; i++)
    names.insert(velmora_preset_get_name(VELMORA_PRESET(g_ptr_array_index(presets, i))));

  if (p->op == PresetOp::kList) {
    Reply r;
    r.Open("tptz", "GetPresetsResponse");
    for (guint i = 0; i < presets->len; i++) {
      const char *name = velmora_preset_get_name(VELMORA_PRESET(g_ptr_array_index(presets, i)));
      r.Open("tptz", "Preset").Attr("token", name).Leaf("tt", "Name", name).Close();
    }
    p->call->Answer(r);
    return;
  }
  // Covers removing, going to and overwriting a preset. When a new one is created the token is
  // empty and the test is skipped.
  if (!p->token.empty() && !names.count(p->token)) {
    p->call->Fail(MakeFault(FaultKind::kNoToken));
    return;
  }
  // Ownership passes to the next callback here, so from this point a path that fails without
  // starting one has to delete next itself.
  PresetCall *next = p.release();
  switch (next->op) {
    case PresetOp::kSet:
      // Overwriting does not add a preset, so it leaves before the name and the maximum are
      // checked.
      if (!next->token.empty()) {
        velmora_camera_set_preset_async(camera, 0, next->token.c_str(), TRUE, nullptr, OnPresetStep,
                                        next);
        return;
      }
      if (next->name.empty()) {
        // Takes the lowest free number: with "Preset 1" and "Preset 3" in use, the new one is
        // "Preset 2". The set is finite, so a free name is found.
        for (int k = 1; next->name.empty(); k++) {
          std::string candidate = "Preset " + std::to_string(k);
          if (!names.count(candidate)) next->name = candidate;
        }
      } else if (names.count(next->name)) {
        next->call->Fail(MakeFault(FaultKind::kPresetExist));
        delete next;
        return;
      }
      // Reached only for a new preset. At the maximum the request is refused before the camera is
      // asked.
      if (static_cast<gint>(names.size()) >= next->call->server()->max_presets()) {
        next->call->Fail(MakeFault(FaultKind::kTooManyPresets));
        delete next;
        return;
      }
      velmora_camera_create_preset_async(camera, next->name.c_str(), nullptr, OnPresetCreated,
                                         next);
      return;
    case PresetOp::kRemove:
      velmora_camera_remove_preset_async(camera, 0, next->token.c_str(), nullptr, OnPresetStep,
                                         next);
      return;
    case PresetOp::kGoto:
      velmora_camera_goto_preset_async(camera, 0, next->token.c_str(), next->speed, nullptr,
                                       OnPresetStep, next);
      return;
    case PresetOp::kList:
      break;
  }
}

// Every preset operation lists the presets first, to check its token or name.
void StartPreset(Call *call, const Channel *channel, PresetOp op, std::string token,
                 std::string name = std::string(), int speed = 0) {
  // Paused once for the whole operation; the listing and the step after it belong to the same
  // call, and the last of them answers.
  call->Pause();
  velmora_camera_list_presets_async(
      channel->camera, nullptr, OnPresetList,
      new PresetCall{call, channel, op, std::move(token), std::move(name), speed});
}

// A required PresetToken argument, or a fault.
bool PresetTokenArg(Call *call, std::string *token) {
  xmlNode *node = Child(call->op(), nullptr, "PresetToken");
  *token = Text(node);
  // An element that is there but empty counts as missing. That matters to OnPresetList, which
  // skips its lookup for an empty token.
  if (node && !token->empty()) return true;
  call->Fail(MakeFault(FaultKind::kInvalidArgs, "Missing argument PresetToken"));
  return false;
}

void GetPresets(Call *call) {
  const Channel *channel = ProfileArg(call);
  if (channel) StartPreset(call, channel, PresetOp::kList, std::string());
}

void SetPreset(Call *call) {
  const Channel *channel = ProfileArg(call);
  if (!channel) return;
  xmlNode *name_node = Child(call->op(), nullptr, "PresetName");
  xmlNode *token_node = Child(call->op(), nullptr, "PresetToken");
  // A missing element reads as empty text, so the checks below need no test for null.
  std::string name = Text(name_node), token = Text(token_node);
  if (name.size() > kMaxPresetName || !g_utf8_validate(name.data(), name.size(), nullptr)) {
    call->Fail(MakeFault(FaultKind::kInvalidArgVal, "PresetName must be 1..64 characters"));
    return;
  }
  // The token is the name, so sending both is fine only when they are equal. A token alone or an
  // equal pair overwrites, a name alone creates, and neither creates a preset with a generated
  // name.
  if (!token.empty() && !name.empty() && name != token) {
    call->Fail(MakeFault(FaultKind::kInvalidArgVal, "A preset's name cannot be changed"));
    return;
  }
  StartPreset(call, channel, PresetOp::kSet, token, name);
}

void RemovePreset(Call *call) {
  const Channel *channel = ProfileArg(call);
  std::string token;
  // The chain stops at the first argument that fails, which has already answered the call; going
  // on would answer it twice.
  if (channel && PresetTokenArg(call, &token)) StartPreset(call, channel, PresetOp::kRemove, token);
}

void GotoPreset(Call *call) {
  const Channel *channel = ProfileArg(call);
  std::string token;
  int speed = 0;
  // The speed is read before anything starts and travels in the PresetCall until the listing has
  // confirmed the token.
  if (channel && PresetTokenArg(call, &token) && SpeedArg(call, call->op(), &speed))
    StartPreset(call, channel, PresetOp::kGoto, token, std::string(), speed);
}

// ---- The table ----------------------------------------------------------------------------

const Operation kOperations[] = {
    {kNsDevice, "GetSystemDateAndTime", Level::kAnonymous, GetSystemDateAndTime},
    {kNsDevice, "GetCapabilities", Level::kUser, GetCapabilities},
    {kNsDevice, "GetServices", Level::kUser, GetServices},
    {kNsDevice, "GetDeviceInformation", Level::kUser, GetDeviceInformation},
    {kNsDevice, "GetScopes", Level::kUser, GetScopes},
    {kNsMedia, "GetProfiles", Level::kUser, GetProfiles},
    {kNsMedia, "GetProfile", Level::kUser, GetProfile},
    {kNsMedia, "GetVideoSources", Level::kUser, GetVideoSources},
    {kNsPtz, "GetNodes", Level::kUser, GetNodes},
    {kNsPtz, "GetNode", Level::kUser, GetNode},
    {kNsPtz, "GetConfigurations", Level::kUser, GetConfigurations},
    {kNsPtz, "GetConfiguration", Level::kUser, GetConfiguration},
    {kNsPtz, "GetConfigurationOptions", Level::kUser, GetConfigurationOptions},
    {kNsPtz, "GetStatus", Level::kUser, GetStatus},
    {kNsPtz, "GetPresets", Level::kUser, GetPresets},
    {kNsPtz, "AbsoluteMove", Level::kOperator, AbsoluteMove},
    {kNsPtz, "RelativeMove", Level::kOperator, RelativeMove},
    {kNsPtz, "ContinuousMove", Level::kOperator, ContinuousMove},
    {kNsPtz, "Stop", Level::kOperator, Stop},
    {kNsPtz, "GotoHomePosition", Level::kOperator, GotoHomePosition},
    {kNsPtz, "SetHomePosition", Level::kOperator, SetHomePosition},
    {kNsPtz, "SetPreset", Level::kOperator, SetPreset},
    {kNsPtz, "RemovePreset", Level::kOperator, RemovePreset},
    {kNsPtz, "GotoPreset", Level::kOperator, GotoPreset},
};

}  // namespace

// Both parts must match exactly, since an action name means something only within its service's
// namespace. The result points into the constant table and stays valid for the life of the
// process; nullptr means the action is not served.
const Operation *FindOperation(const std::string &ns, const std::string &action) {
  for (const Operation &operation : kOperations) {
    if (ns == operation.ns && action == operation.action) return &operation;
  }
  return nullptr;
}

}  // namespace onvif
