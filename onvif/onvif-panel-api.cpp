/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The panel's JSON API (docs/panel.md, "The API"): the routes, the checks of every request
// and its body, and the typed library's asynchronous calls behind each endpoint. Every call
// completes in the thread that received its request (the _async calls complete on that
// thread's default context), so an ApiCall never crosses threads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "onvif-motion.h"
#include "onvif-panel-internal.h"

namespace onvif {

namespace {

// Requests enter through HandleApi, which matches path and method against kRoutes, then checks
// account level, CSRF token, body and Coordinator before it runs the handler. A handler checks its
// fields with CheckFields and starts an asynchronous camera call; the completion callback reclaims
// a small heap struct (Pending, Continuous, StopAll, PresetCall) and answers the ApiCall. Preset
// and tour requests take an extra step, listing the presets first and acting in OnPresetList.
// Panel::ChannelState, one per channel number, outlives single requests and carries the running
// tour and the preset label between them, so moves cancel the tour before they command the head.
constexpr guint kContinuousPollMs = 10;
constexpr guint kContinuousAnswerMs = 300;
// Counted in characters for 'name'. Tour stops are bounded in bytes instead, at four per
// character: 64 * 4 = 256, the longest UTF-8 form of a 64-character name.
constexpr gsize kMaxPresetName = 64;
constexpr guint kMaxTourStops = 32;
constexpr guint kMaxDwellMs = 600000;

// ---- Body checks ----------------------------------------------------------------------------

enum class Kind { kNumber, kInteger, kString, kBool, kStrings };

// One member a body may have. For kStrings, min and max bound the number of entries; for kBool
// they are not read.
struct Field {
  const char *name;
  Kind kind;
  double min = 0, max = 0;  // numbers: the range; strings: the length in characters
  bool required = false;
};

// Completes the sentence "'name' must be ..." in the 400 answers, so each text has to read on from
// there.
const char *KindText(Kind kind) {
  switch (kind) {
    case Kind::kNumber:
      return "a number";
    case Kind::kInteger:
      return "an integer";
    case Kind::kString:
      return "a string";
    case Kind::kBool:
      return "true or false";
    case Kind::kStrings:
      return "a list of strings";
  }
  return "";
}

std::string Range(double min, double max) { return JsonNumber(min) + ".." + JsonNumber(max); }

// Every member of the body must be one of fields, of its kind and within its range; the
// required ones must be there. On failure the call is answered (400) and false returned.
bool CheckFields(ApiCall *call, const std::vector<Field> &fields) {
  // HandleApi puts an empty object in place of a missing body, so this also works for a POST
  // without one. An empty fields list then means that the endpoint takes no members.
  JsonObject *body = call->body();
  // The list is owned here but the names in it belong to the body, hence the automatic free covers
  // the list alone.
  g_autoptr(GList) members = json_object_get_members(body);
  for (GList *m = members; m; m = m->next) {
    const char *name = static_cast<const char *>(m->data);
    const Field *field = nullptr;
    for (const Field &f : fields) {
      if (g_str_equal(f.name, name)) field = &f;
    }
    if (!field) {
      call->Fail(400, "unknown_field", std::string("Unknown field '") + name + "'");
      return false;
    }
    JsonNode *node = json_object_get_member(body, name);
    std::string bad = std::string("'") + name + "' must be " + KindText(field->kind);
    switch (field->kind) {
      case Kind::kNumber:
      case Kind::kInteger: {
        // A value type can be read only from a value node. Null, arrays and objects get
        // G_TYPE_NONE here and end as bad_type, so {"pan": null} is refused and not taken as an
        // absent field.
        GType type = JSON_NODE_HOLDS_VALUE(node) ? json_node_get_value_type(node) : G_TYPE_NONE;
        if (type != G_TYPE_INT64 && type != G_TYPE_DOUBLE) {
          call->Fail(400, "bad_type", bad);
          return false;
        }
        // Integers are converted, so 5 and 5.0 are the same from here on; for kInteger both pass
        // the floor test below while 5.5 fails it. The later casts to int or guint therefore drop
        // no fraction.
        double v = json_node_get_double(node);
        if (!std::isfinite(v)) {
          call->Fail(400, "not_finite", std::string("'") + name + "' must be a finite number");
          return false;
        }
        if (field->kind == Kind::kInteger && v != std::floor(v)) {
          call->Fail(400, "bad_type", bad);
          return false;
        }
        // The slack admits a value that rounding has pushed just past its limit: 1.0000000005
        // passes a range of -1..1. A handler that needs the strict range has to clamp, as
        // ContinuousMove does.
        if (v < field->min - 1e-9 || v > field->max + 1e-9) {
          call->Fail(400, "out_of_range",
                     std::string("'") + name + "' must be within " + Range(field->min, field->max));
          return false;
        }
        break;
      }
      case Kind::kBool:
        if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_BOOLEAN) {
          call->Fail(400, "bad_type", bad);
          return false;
        }
        break;
      case Kind::kString: {
        if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING) {
          call->Fail(400, "bad_type", bad);
          return false;
        }
        const char *s = json_node_get_string(node);
        // Length is in characters, not bytes: a two-byte letter counts as one.
        glong chars = g_utf8_strlen(s, -1);
        if (chars < field->min || chars > field->max) {
          call->Fail(400, "out_of_range",
                     std::string("'") + name + "' must be " + Range(field->min, field->max) +
                         " characters");
          return false;
        }
        break;
      }
      case Kind::kStrings: {
        if (!JSON_NODE_HOLDS_ARRAY(node)) {
          call->Fail(400, "bad_type", bad);
          return false;
        }
        JsonArray *array = json_node_get_array(node);
        guint n = json_array_get_length(array);
        if (n < field->min || n > field->max) {
          call->Fail(
              400, "out_of_range",
              std::string("'") + name + "' must hold " + Range(field->min, field->max) + " names");
          return false;
        }
        // The entries are checked here because the typed getters used later assume strings. One
        // bad entry, an empty name included, refuses the whole list.
        for (guint i = 0; i < n; i++) {
          JsonNode *item = json_array_get_element(array, i);
          if (!JSON_NODE_HOLDS_VALUE(item) || json_node_get_value_type(item) != G_TYPE_STRING ||
              g_utf8_strlen(json_node_get_string(item), -1) < 1 ||
              strlen(json_node_get_string(item)) > kMaxPresetName * 4) {
            call->Fail(400, "bad_type", bad);
            return false;
          }
        }
        break;
      }
    }
  }
  // Runs after the loop, so an unknown or malformed member is reported before a missing one.
  for (const Field &f : fields) {
    if (f.required && !json_object_has_member(body, f.name)) {
      call->Fail(400, "missing_field", std::string("'") + f.name + "' is required");
      return false;
    }
  }
  return true;
}

// Tells presence only. The type is known to be right once CheckFields has passed, which is why it
// comes before the readers below.
bool Has(ApiCall *call, const char *name) { return json_object_has_member(call->body(), name); }

// The fallback stands for an absent member; a member given as 0 is returned as 0. Callers that
// must tell the two apart use Has, as GivenAxes does.
double Number(ApiCall *call, const char *name, double fallback) {
  return Has(call, name) ? json_object_get_double_member(call->body(), name) : fallback;
}

// Absent gives an empty string. PresetArg relies on this: it demands at least one character in a
// given name, so empty can only mean "by number".
std::string String(ApiCall *call, const char *name) {
  return Has(call, name) ? json_object_get_string_member(call->body(), name) : std::string();
}

// Fetches the channel's ranges for a move, or answers 503 and returns false, after which the
// caller must just return. The type is written onvif::Limits because this function hides the plain
// name.
bool Limits(ApiCall *call, onvif::Limits *limits) {
  if (call->panel()->server()->LimitsFor(*call->channel(), limits)) return true;
  call->Fail(503, "no_limits",
             "The camera's limits are not known yet (the status cache has none for channel " +
                 std::to_string(call->channel()->number) + ")");
  return false;
}

Panel::ChannelState *State(ApiCall *call) {
  return call->panel()->StateFor(call->channel()->number);
}

// ---- Completions ----------------------------------------------------------------------------

using Finish = gboolean (*)(VelmoraCamera *, GAsyncResult *, GError **);

// What OnDone needs to end a plain camera call: the request to answer and the finish function
// paired with the _async function that was started. A mismatched pair would misread the result.
struct Pending {
  ApiCall *call;
  Finish finish;
};

void OnDone(GObject *source, GAsyncResult *result, gpointer data) {
  // Takes back the struct that Await allocated, so it is freed on both ways out.
  std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
  g_autoptr(GError) error = nullptr;
  if (!pending->finish(VELMORA_CAMERA(source), result, &error)) {
    pending->call->FailWith(error);
    return;
  }
  pending->call->Ok();
}

// Used as the user data argument of an _async call. Arguments are evaluated before the function is
// entered, so the request is already paused when the camera call starts. OnDone has to be the
// callback, since it frees the result.
Pending *Await(ApiCall *call, Finish finish) {
  call->Pause();
  return new Pending{call, finish};
}

// ---- Reads ----------------------------------------------------------------------------------

std::string LimitsJson(const onvif::Limits &l) {
  return "{\"pan_min\":" + JsonNumber(l.pan_min) + ",\"pan_max\":" + JsonNumber(l.pan_max) +
         ",\"tilt_min\":" + JsonNumber(l.tilt_min) + ",\"tilt_max\":" + JsonNumber(l.tilt_max) +
         ",\"zoom_min\":" + JsonNumber(l.zoom_min) + ",\"zoom_max\":" + JsonNumber(l.zoom_max) +
         "}";
}

// Gives the page the token that its POSTs must carry. As a GET it needs no token itself, so it can
// be the first request of a session.
void GetSession(ApiCall *call) {
  call->Ok("{\"user\":" + JsonString(call->user()) +
           ",\"level\":" + JsonString(LevelName(call->level())) +
           ",\"csrf_token\":" + JsonString(call->panel()->CsrfToken(call->user())) +
           ",\"move_timeout_ms\":" + std::to_string(call->panel()->options().move_timeout_ms) +
           "}");
}

void GetChannels(ApiCall *call) {
  Panel *panel = call->panel();
  std::string out = "{\"max_presets\":" + std::to_string(panel->max_presets()) +
                    ",\"move_timeout_ms\":" + std::to_string(panel->options().move_timeout_ms) +
                    ",\"channels\":[";
  bool first = true;
  for (const Channel &channel : panel->server()->channels()) {
    onvif::Limits limits;
    // Unknown limits become null for that channel and do not fail the request, unlike in the
    // moves, which cannot check their ranges without them.
    bool known = panel->server()->LimitsFor(channel, &limits);
    out += std::string(first ? "" : ",") + "{\"channel\":" + std::to_string(channel.number) +
           ",\"limits\":" + (known ? LimitsJson(limits) : "null") + "}";
    first = false;
  }
  call->Ok(out + "]}");
}

void GetStatus(ApiCall *call) {
  Panel *panel = call->panel();
  std::string out = std::string("{\"coordinator_running\":") +
                    (panel->coordinator_running() ? "true" : "false") + ",\"channels\":[";
  bool first = true;
  for (const Channel &channel : panel->server()->channels()) {
    g_autoptr(GError) error = nullptr;
    // A camera without a status yields an 'error' member in its own entry; the other channels are
    // still reported and the answer stays a success.
    g_autoptr(VelmoraStatus) status = velmora_camera_get_status(channel.camera, &error);
    Panel::ChannelState *state = panel->StateFor(channel.number);
    out += std::string(first ? "" : ",") + "{\"channel\":" + std::to_string(channel.number);
    first = false;
    if (status) {
      // Reading the status also feeds it to the channel's state, which returns the preset name to
      // show; empty is sent as null.
      std::string preset = state->Observe(status);
      out +=
          ",\"pan\":" + JsonNumber(status->pan) + ",\"tilt\":" + JsonNumber(status->tilt) +
          ",\"zoom\":" + JsonNumber(status->zoom) +
          ",\"hfov\":" + JsonNumber(status->horizontal_fov) +
          ",\"vfov\":" + JsonNumber(status->vertical_fov) + ",\"moving\":" +
          (velmora_status_get_moving(status) && panel->coordinator_running() ? "true" : "false") +
          ",\"preset\":" + (preset.empty() ? std::string("null") : JsonString(preset));
    } else {
      out += ",\"error\":" + JsonString(error->message);
    }
    out += std::string(",\"touring\":") + (state->touring() ? "true" : "false") + "}";
  }
  call->Ok(out + "]}");
}

// ---- Moves ----------------------------------------------------------------------------------

// The speed field: 1..100 percent of the axis speeds; absent: full speed.
const Field kSpeed{"speed", Kind::kInteger, 1, 100};

// The axes a move names (pan, tilt, zoom); 0, with the call failed, when it names none.
int GivenAxes(ApiCall *call) {
  // Presence decides, not value: {"pan": 0} names the pan axis, and {"pan": 0, "zoom": 2} gives
  // VELMORA_AXES_PAN | VELMORA_AXES_ZOOM. A body with 'speed' alone gives 0 and is refused.
  int axes = (Has(call, "pan") ? VELMORA_AXES_PAN : 0) |
             (Has(call, "tilt") ? VELMORA_AXES_TILT : 0) |
             (Has(call, "zoom") ? VELMORA_AXES_ZOOM : 0);
  if (!axes) call->Fail(400, "missing_field", "Give at least one of 'pan', 'tilt' and 'zoom'");
  return axes;
}

void AbsoluteMove(ApiCall *call) {
  onvif::Limits l;
  // Has to come first, as the accepted ranges in the field list are the camera's own limits.
  if (!Limits(call, &l)) return;
  if (!CheckFields(call, {{"pan", Kind::kNumber, l.pan_min, l.pan_max},
                          {"tilt", Kind::kNumber, l.tilt_min, l.tilt_max},
                          {"zoom", Kind::kNumber, l.zoom_min, l.zoom_max},
                          kSpeed}))
    return;
  int axes = GivenAxes(call);
  if (!axes) return;
  // 0 is outside the accepted 1..100, so it can stand for "no speed given".
  int speed = static_cast<int>(Number(call, "speed", 0));
  // Placed after the last check, so a refused request leaves a running tour alone. Without the
  // cancel, the tour would send the head on to its next stop after this move.
  State(call)->CancelTour();
  State(call)->ClearPreset();
  // An axis the request did not name still needs an argument; its value here is a filler, and the
  // axes mask tells which ones count.
  velmora_camera_move_to_async(call->channel()->camera, static_cast<VelmoraAxes>(axes),
                               Number(call, "pan", 0), Number(call, "tilt", 0),
                               Number(call, "zoom", l.zoom_min), speed, nullptr, OnDone,
                               Await(call, velmora_camera_move_to_finish));
}

void RelativeMove(ApiCall *call) {
  onvif::Limits l;
  if (!Limits(call, &l)) return;
  // A step can be at most the whole travel, in either direction: limits of -170..170 give a span
  // of 340 and accept -340..340. The target itself is not checked here, since the start position
  // is not known at this point.
  double pan_span = l.pan_max - l.pan_min, tilt_span = l.tilt_max - l.tilt_min,
         zoom_span = l.zoom_max - l.zoom_min;
  if (!CheckFields(call, {{"pan", Kind::kNumber, -pan_span, pan_span},
                          {"tilt", Kind::kNumber, -tilt_span, tilt_span},
                          {"zoom", Kind::kNumber, -zoom_span, zoom_span},
                          kSpeed}))
    return;
  int axes = GivenAxes(call);
  if (!axes) return;
  State(call)->CancelTour();
  State(call)->ClearPreset();
  velmora_camera_move_by_async(call->channel()->camera, static_cast<VelmoraAxes>(axes),
                               Number(call, "pan", 0), Number(call, "tilt", 0),
                               Number(call, "zoom", 0), static_cast<int>(Number(call, "speed", 0)),
                               nullptr, OnDone, Await(call, velmora_camera_move_by_finish));
}

// A continuous move on its way: answered once, when the status cache shows the head moving,
// when the call ends (a failure, or a bound that ran out before that), or after
// kContinuousAnswerMs; freed when answered and its call has ended. The bound goes to the
// Coordinator in the move itself, so the head stops when it runs out whatever becomes of
// the page or of this daemon.
struct Continuous {
  ApiCall *call;  // nullptr once answered
  VelmoraCamera *camera;
  guint timeout_ms;
  GSource *timer = nullptr;
  gint64 deadline_us = 0;
  bool ended = false;
};

// Two events end a Continuous, the answer to the page and the end of the camera call, and they
// come in either order. Whichever handler runs second frees it, so callers must not touch c
// afterwards.
void ReleaseIfDone(Continuous *c) {
  if (c->call || !c->ended) return;
  g_object_unref(c->camera);
  delete c;
}

// Answers at most once: call is cleared afterwards and a second run returns at the top. The poll
// timer goes with it, as it has nothing left to wait for.
void AnswerContinuous(Continuous *c, const GError *error) {
  if (!c->call) return;
  if (error) {
    c->call->FailWith(error);
  } else {
    c->call->Ok("{\"timeout_ms\":" + std::to_string(c->timeout_ms) + "}");
  }
  c->call = nullptr;
  DropTimer(&c->timer);
}

gboolean OnContinuousPoll(gpointer data) {
  auto *c = static_cast<Continuous *>(data);
  if (!ContinuousAnswerDue(c->camera, c->deadline_us)) return G_SOURCE_CONTINUE;
  // AnswerContinuous destroys this source; its reference is dropped there.
  AnswerContinuous(c, nullptr);
  // Frees nothing while the camera call still runs: c is the user data of OnContinuousDone, which
  // releases it later.
  ReleaseIfDone(c);
  return G_SOURCE_REMOVE;
}

void OnContinuousDone(GObject *source, GAsyncResult *result, gpointer data) {
  auto *c = static_cast<Continuous *>(data);
  g_autoptr(GError) error = nullptr;
  gboolean ok = velmora_camera_move_continuous_finish(VELMORA_CAMERA(source), result, &error);
  // Set before ReleaseIfDone, which would otherwise leave c allocated with no callback left to
  // free it.
  c->ended = true;
  // With the page still waiting, the result is its answer, and a bound that ran out counts as
  // success. Once it has been answered, a failure can only be logged; a cancelled move is left out
  // of the log.
  if (c->call) {
    AnswerContinuous(c, ok ? nullptr : error);
  } else if (!ok && !g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED)) {
    g_message("panel: continuous move on channel %d: %s", velmora_camera_get_channel(c->camera),
              error->message);
  }
  ReleaseIfDone(c);
}

void StopChannel(ApiCall *call);

void ContinuousMove(ApiCall *call) {
  if (!CheckFields(call, {{"pan", Kind::kNumber, -1, 1},
                          {"tilt", Kind::kNumber, -1, 1},
                          {"zoom", Kind::kNumber, -1, 1},
                          {"timeout_ms", Kind::kInteger, 100, PanelOptions::kMaxMoveTimeoutMs}}))
    return;
  double pan = Number(call, "pan", 0), tilt = Number(call, "tilt", 0),
         zoom = Number(call, "zoom", 0);
  // An absent axis counts as 0, so {} and {"pan": 0} are both stops. That path ignores timeout_ms
  // and leaves the preset label as it is.
  if (pan == 0 && tilt == 0 && zoom == 0) {
    StopChannel(call);
    return;
  }
  // Absent, the panel's configured bound applies. There is no way to ask for an unbounded move.
  guint timeout =
      static_cast<guint>(Number(call, "timeout_ms", call->panel()->options().move_timeout_ms));
  State(call)->CancelTour();
  State(call)->ClearPreset();
  call->Pause();
  // The struct holds its own reference to the camera because it lives on after the page has its
  // answer, until the move ends.
  auto *c = new Continuous{call, VELMORA_CAMERA(g_object_ref(call->channel()->camera)), timeout};
  // The monotonic clock counts microseconds, so 300 ms is added as 300000. Changes of the system
  // time do not shift the deadline.
  c->deadline_us = g_get_monotonic_time() + kContinuousAnswerMs * 1000;
  velmora_camera_move_continuous_async(c->camera, std::clamp(pan, -1.0, 1.0),
                                       std::clamp(tilt, -1.0, 1.0), std::clamp(zoom, -1.0, 1.0),
                                       timeout, nullptr, OnContinuousDone, c);
  // Looks every 10 ms, about 30 times at most before the 300 ms deadline.
  if (c->call) c->timer = AddTimer(kContinuousPollMs, OnContinuousPoll, c);
}

// Stops one camera on the typed library's stop path (never queued behind its other calls),
// after ending its tour.
void StopChannel(ApiCall *call) {
  // Ends the tour before the stop goes out; in the other order the tour could start its next leg
  // after the head had stopped.
  State(call)->CancelTour();
  velmora_camera_stop_async(call->channel()->camera, nullptr, OnDone,
                            Await(call, velmora_camera_stop_finish));
}

void StopOne(ApiCall *call) {
  // A stop takes no members, so a body such as {"pan": 0} is refused with 400 and sends nothing.
  if (CheckFields(call, {})) StopChannel(call);
}

// Every channel's stop is sent at once; answered when all are, with the first failure.
struct StopAll {
  // Shared by the callbacks of all the stops and freed by the last one.
  ApiCall *call;
  int waiting;
  GError *error = nullptr;
};

void OnStopAllDone(GObject *source, GAsyncResult *result, gpointer data) {
  auto *s = static_cast<StopAll *>(data);
  g_autoptr(GError) error = nullptr;
  // Keeps the first failure by taking it out of the local error; later ones are freed at the end
  // of their callback. A failure does not end the wait for the other cameras.
  if (!velmora_camera_stop_finish(VELMORA_CAMERA(source), result, &error) && !s->error)
    s->error = g_steal_pointer(&error);
  // With three channels waiting goes 3, 2, 1, 0, and only the callback that reaches 0 goes on to
  // answer.
  if (--s->waiting > 0) return;
  if (s->error) {
    s->call->FailWith(s->error);
    g_error_free(s->error);
  } else {
    s->call->Ok();
  }
  delete s;
}

void StopEverything(ApiCall *call) {
  if (!CheckFields(call, {})) return;
  const std::vector<Channel> &channels = call->panel()->server()->channels();
  // Without channels no callback would ever come, so the request has to be answered here.
  if (channels.empty()) {
    call->Ok();
    return;
  }
  call->Pause();
  // The count is complete before the first stop is sent, so no early completion can bring it to 0
  // while others are still to be sent.
  auto *s = new StopAll{call, static_cast<int>(channels.size())};
  for (const Channel &channel : channels) {
    call->panel()->StateFor(channel.number)->CancelTour();
    velmora_camera_stop_async(channel.camera, nullptr, OnStopAllDone, s);
  }
}

void GoHome(ApiCall *call) {
  if (!CheckFields(call, {kSpeed})) return;
  // Same order as in the other moves: the tour ends first, and the label goes because the head is
  // leaving the preset.
  State(call)->CancelTour();
  State(call)->ClearPreset();
  velmora_camera_go_home_async(call->channel()->camera, static_cast<int>(Number(call, "speed", 0)),
                               nullptr, OnDone, Await(call, velmora_camera_go_home_finish));
}

// ---- Presets --------------------------------------------------------------------------------
// The Coordinator keys presets by name; a number is known only sometimes (docs/velmora-glib.md,
// "Presets and their numbers"). Every operation by name lists the presets first, so an unknown
// name is a clear 404 instead of the Coordinator's refusal.

enum class PresetAction { kList, kSave, kGoto, kRemove, kTour };

// Carries one preset or tour request through its steps. It holds copies of the arguments, so the
// callbacks do not go back to the body. Exactly one owner exists at a time: the handler, then
// OnPresetList, then OnPresetStep if a second camera call is made.
struct PresetCall {
  PresetCall(ApiCall *c, PresetAction a) : call(c), action(a) {}
  ApiCall *call;
  PresetAction action;
  std::string name;  // empty: by number
  // 1 up to the preset maximum when chosen by number, 0 when chosen by name, and -1 once
  // OnPresetList has decided to create a new preset.
  int number = 0;
  int speed = 0;
  std::vector<std::string> stops;  // kTour
  guint dwell_ms = 0;
  bool loop = false;
};

void OnPresetStep(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<PresetCall> p(static_cast<PresetCall *>(data));
  auto *camera = VELMORA_CAMERA(source);
  g_autoptr(GError) error = nullptr;
  bool ok = false;
  switch (p->action) {
    case PresetAction::kSave:
      // The mark tells which of two camera calls was started for a save, and so which finish
      // function fits. Only creation answers with the name and number, as the page has not seen
      // the new preset yet.
      if (p->number == -1) {
        g_autoptr(VelmoraPreset) preset =
            velmora_camera_create_preset_finish(camera, result, &error);
        ok = preset != nullptr;
        if (ok) {
          p->call->Ok("{\"name\":" + JsonString(velmora_preset_get_name(preset)) +
                      ",\"number\":" + std::to_string(velmora_preset_get_number(preset)) + "}");
          return;
        }
      } else {
        ok = velmora_camera_set_preset_finish(camera, result, &error);
      }
      break;
    case PresetAction::kRemove:
      ok = velmora_camera_remove_preset_finish(camera, result, &error);
      break;
    case PresetAction::kGoto:
      ok = velmora_camera_goto_preset_finish(camera, result, &error);
      break;
    // Lists and tours never get here: OnPresetList answers them itself.
    default:
      break;
  }
  if (!ok) {
    p->call->FailWith(error);
    return;
  }
  p->call->Ok();
}

// Outlives the request that started the tour. It owns one reference to the cancellable; the state
// pointer is borrowed and must stay valid until OnTourDone has run.
struct TourRun {
  Panel::ChannelState *state;
  GCancellable *cancellable;
  int channel;
};

void OnTourDone(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<TourRun> run(static_cast<TourRun *>(data));
  g_autoptr(GError) error = nullptr;
  if (!velmora_tour_run_finish(VELMORA_TOUR(source), result, &error) &&
      !g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_CANCELLED))
    g_message("panel: the tour of channel %d ended: %s", run->channel, error->message);
  {
    velmora::MutexLocker lock(run->state->mutex);
    // By now a newer tour may have put its own cancellable in the slot. Clearing it
    // unconditionally would leave that tour with nothing to cancel it by, so only this run's own
    // entry is removed, under the lock.
    if (run->state->tour == run->cancellable) g_clear_object(&run->state->tour);
  }
  g_object_unref(run->cancellable);
}

void StartTour(PresetCall *p) {
  ApiCall *call = p->call;
  Panel::ChannelState *state = State(call);
  state->CancelTour();
  state->ClearPreset();
  g_autoptr(VelmoraTour) tour = velmora_tour_new();
  // Stops are given by name, with 0 as the number.
  for (const std::string &name : p->stops) velmora_tour_add_preset(tour, 0, name.c_str());
  // The values are read according to each property's type, with no check by the compiler, so the
  // C++ types must agree with the properties. The list has to end in nullptr.
  g_object_set(tour, "dwell-ms", p->dwell_ms, "speed", p->speed, "loop", p->loop, nullptr);
  GCancellable *cancellable = g_cancellable_new();
  {
    velmora::MutexLocker lock(state->mutex);
    // A second reference, for the channel state; the first one travels in TourRun. The slot is
    // overwritten without a release, which relies on CancelTour having emptied it above.
    state->tour = G_CANCELLABLE(g_object_ref(cancellable));
  }
  velmora_tour_run_async(tour, call->channel()->camera, cancellable, OnTourDone,
                         new TourRun{state, cancellable, call->channel()->number});
  // Answered when the tour starts, not when it ends. A later failure shows up in the log only.
  call->Ok("{\"stops\":" + std::to_string(p->stops.size()) + "}");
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
  // Exact, case-sensitive match on the names just listed.
  auto known = [&](const std::string &name) {
    for (guint i = 0; i < presets->len; i++) {
      if (name == velmora_preset_get_name(VELMORA_PRESET(g_ptr_array_index(presets, i))))
        return true;
    }
    return false;
  };
  ApiCall *call = p->call;
  switch (p->action) {
    case PresetAction::kList: {
      std::string out = "{\"presets\":[";
      for (guint i = 0; i < presets->len; i++) {
        auto *preset = VELMORA_PRESET(g_ptr_array_index(presets, i));
        // A preset whose number is not known is listed with null.
        int number = velmora_preset_get_number(preset);
        out += std::string(i ? "," : "") +
               "{\"name\":" + JsonString(velmora_preset_get_name(preset)) +
               ",\"number\":" + (number > 0 ? std::to_string(number) : "null") +
               ",\"set\":" + (velmora_preset_get_is_set(preset) ? "true" : "false") + "}";
      }
      call->Ok(out + "]}");
      return;
    }
    case PresetAction::kTour:
      // All stops are looked up before StartTour cancels anything, so one unknown name leaves the
      // present tour running.
      for (const std::string &name : p->stops) {
        if (!known(name)) {
          call->Fail(404, "unknown_preset",
                     "No preset named '" + name + "' on channel " +
                         std::to_string(call->channel()->number));
          return;
        }
      }
      // Ownership stays here: StartTour copies what the run needs, and the PresetCall is freed on
      // return.
      StartTour(p.get());
      return;
    case PresetAction::kSave:
      // A save has three cases: an unknown name creates a preset, a known name overwrites it, and
      // a number sets that number with no name given.
      if (!p->name.empty() && !known(p->name)) {
        p->number = -1;  // a new preset
        PresetCall *raw = p.release();
        velmora_camera_create_preset_async(camera, raw->name.c_str(), nullptr, OnPresetStep, raw);
      } else {
        velmora_camera_set_preset_async(camera, p->number,
                                        p->name.empty() ? nullptr : p->name.c_str(), TRUE, nullptr,
                                        OnPresetStep, p.get());
        // Released only after the call. Inside the argument list, where the order of evaluation is
        // open, a release could come before p->number and p->name are read and leave them a null
        // pointer.
        p.release();
      }
      return;
    case PresetAction::kGoto:
    case PresetAction::kRemove:
      // Only names are looked up. A number goes to the camera call as it is, and any refusal comes
      // back through OnPresetStep.
      if (!p->name.empty() && !known(p->name)) {
        call->Fail(404, "unknown_preset",
                   "No preset named '" + p->name + "' on channel " +
                       std::to_string(call->channel()->number));
        return;
      }
      if (p->action == PresetAction::kGoto) {
        Panel::ChannelState *state = State(call);
        state->CancelTour();
        // Gives the channel state the label to report for this preset: the name, or for number 3
        // the text "Preset 3". It replaces the ClearPreset of the other moves.
        state->ArmPreset(p->name.empty() ? "Preset " + std::to_string(p->number) : p->name);
        velmora_camera_goto_preset_async(camera, p->number,
                                         p->name.empty() ? nullptr : p->name.c_str(), p->speed,
                                         nullptr, OnPresetStep, p.get());
      } else {
        velmora_camera_remove_preset_async(camera, p->number,
                                           p->name.empty() ? nullptr : p->name.c_str(), nullptr,
                                           OnPresetStep, p.get());
      }
      p.release();
      return;
  }
}

// Takes over p. The request is paused first, as its answer comes from OnPresetList or a later
// callback.
void StartPresetCall(PresetCall *p) {
  p->call->Pause();
  velmora_camera_list_presets_async(p->call->channel()->camera, nullptr, OnPresetList, p);
}

// {"name": ...} or {"number": ...}, exactly one.
bool PresetArg(ApiCall *call, PresetCall *p, std::initializer_list<Field> more) {
  int max = call->panel()->max_presets();
  // The upper bound is kept at 1 or more so that the range is never empty. With a maximum of 0,
  // number 1 gets past CheckFields and meets the clearer message below.
  std::vector<Field> fields = {
      {"name", Kind::kString, 1, kMaxPresetName},
      {"number", Kind::kInteger, 1, static_cast<double>(std::max(max, 1))}};
  fields.insert(fields.end(), more);
  if (!CheckFields(call, fields)) return false;
  // Equal means both or neither; either way the target would be unclear.
  if (Has(call, "name") == Has(call, "number")) {
    call->Fail(400, "missing_field", "Give either 'name' or 'number'");
    return false;
  }
  if (Has(call, "number") && max < 1) {
    call->Fail(400, "out_of_range", "The cameras have no preset numbers (MaxPresets is 0)");
    return false;
  }
  p->name = String(call, "name");
  p->number = static_cast<int>(Number(call, "number", 0));
  return true;
}

void ListPresets(ApiCall *call) { StartPresetCall(new PresetCall(call, PresetAction::kList)); }

void SavePreset(ApiCall *call) {
  auto p = std::make_unique<PresetCall>(call, PresetAction::kSave);
  // If the check fails the call has been answered already and the unique_ptr frees the struct;
  // otherwise ownership passes on.
  if (PresetArg(call, p.get(), {})) StartPresetCall(p.release());
}

void GotoPreset(ApiCall *call) {
  auto p = std::make_unique<PresetCall>(call, PresetAction::kGoto);
  if (!PresetArg(call, p.get(), {kSpeed})) return;
  p->speed = static_cast<int>(Number(call, "speed", 0));
  StartPresetCall(p.release());
}

void RemovePreset(ApiCall *call) {
  auto p = std::make_unique<PresetCall>(call, PresetAction::kRemove);
  if (PresetArg(call, p.get(), {})) StartPresetCall(p.release());
}

void StartTourCall(ApiCall *call) {
  if (!CheckFields(call, {{"presets", Kind::kStrings, 1, kMaxTourStops, true},
                          {"dwell_ms", Kind::kInteger, 0, kMaxDwellMs},
                          kSpeed,
                          {"loop", Kind::kBool}}))
    return;
  auto p = std::make_unique<PresetCall>(call, PresetAction::kTour);
  // CheckFields has made sure that the array is there, with 1 to 32 non-empty strings, so the
  // reads below need no checks.
  JsonArray *array = json_object_get_array_member(call->body(), "presets");
  for (guint i = 0; i < json_array_get_length(array); i++)
    p->stops.push_back(json_array_get_string_element(array, i));
  // Defaults to one second at each stop; 0 is accepted as given.
  p->dwell_ms = static_cast<guint>(Number(call, "dwell_ms", 1000));
  p->speed = static_cast<int>(Number(call, "speed", 0));
  p->loop = Has(call, "loop") && json_object_get_boolean_member(call->body(), "loop");
  StartPresetCall(p.release());
}

void StopTour(ApiCall *call) {
  if (!CheckFields(call, {})) return;
  // Also succeeds when no tour is running. The head is sent no stop by this handler; that is what
  // 'stop' does.
  State(call)->CancelTour();
  call->Ok();
}

// ---- Routing --------------------------------------------------------------------------------

struct Route {
  // One endpoint. The pair of per_channel and path picks it, so "stop" can exist both for the
  // whole panel and for one channel.
  const char *method;
  const char *path;  // below /api/ ("channels/N/..." below the channel)
  bool per_channel;
  Level level;
  void (*handler)(ApiCall *);
};

// Every kOperator route here is a POST, and HandleApi asks for the CSRF token on POST only. A new
// route that changes something has to be a POST too, or it would run without that check.
const Route kRoutes[] = {
    {"GET", "session", false, Level::kUser, GetSession},
    {"GET", "status", false, Level::kUser, GetStatus},
    {"GET", "channels", false, Level::kUser, GetChannels},
    {"POST", "stop", false, Level::kOperator, StopEverything},
    {"POST", "absolute", true, Level::kOperator, AbsoluteMove},
    {"POST", "relative", true, Level::kOperator, RelativeMove},
    {"POST", "continuous", true, Level::kOperator, ContinuousMove},
    {"POST", "stop", true, Level::kOperator, StopOne},
    {"POST", "home", true, Level::kOperator, GoHome},
    {"GET", "presets", true, Level::kUser, ListPresets},
    {"POST", "presets", true, Level::kOperator, SavePreset},
    {"POST", "presets/goto", true, Level::kOperator, GotoPreset},
    {"POST", "presets/remove", true, Level::kOperator, RemovePreset},
    {"POST", "tour", true, Level::kOperator, StartTourCall},
    {"POST", "tour/stop", true, Level::kOperator, StopTour},
};

// "N/rest": the channel number N (1..999, no leading zero) and rest.
bool SplitChannel(const std::string &path, int *number, std::string *rest) {
  // Without a slash the whole path is the number: "7" gives 7 and an empty rest, which matches no
  // route. "12/tour/stop" gives 12 and "tour/stop".
  size_t slash = path.find('/');
  std::string digits = path.substr(0, slash);
  // Three digits at most keep std::stoi below from overflowing, and the digit test keeps it from
  // throwing. Refusing "07" leaves one spelling for each channel.
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return false;
  for (char c : digits) {
    if (!g_ascii_isdigit(c)) return false;
  }
  *number = std::stoi(digits);
  *rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  return true;
}

}  // namespace

void HandleApi(Panel *panel, SoupServerMessage *message, const std::string &path,
               const std::string &user, Level level) {
  const char *method = soup_server_message_get_method(message);
  bool per_channel = false;
  std::string action = path;
  const Channel *channel = nullptr;
  if (g_str_has_prefix(path.c_str(), "channels/")) {
    int number = 0;
    std::string rest;
    // 9 is the length of "channels/", so "channels/2/presets/goto" is split from "2/presets/goto"
    // on.
    if (!SplitChannel(path.substr(9), &number, &rest)) {
      SendJson(message, 404, JsonError("not_found", "No such API path: /api/" + path));
      return;
    }
    for (const Channel &c : panel->server()->channels()) {
      // Points into the server's own list. Callbacks still read the channel after this function
      // has returned, so that list must not change while calls are under way.
      if (c.number == number) channel = &c;
    }
    if (!channel) {
      SendJson(message, 404,
               JsonError("unknown_channel", "There is no channel " + std::to_string(number)));
      return;
    }
    per_channel = true;
    action = rest;
  }
  const Route *route = nullptr;
  std::string allow;
  for (const Route &r : kRoutes) {
    if (r.per_channel != per_channel || action != r.path) continue;
    // Collects the methods of each route with this path. Empty afterwards means an unknown path
    // (404); filled but without a match means a wrong method (405), and "channels/1/presets" then
    // lists "GET, POST".
    allow += std::string(allow.empty() ? "" : ", ") + r.method;
    if (g_str_equal(r.method, method)) route = &r;
  }
  if (allow.empty()) {
    SendJson(message, 404, JsonError("not_found", "No such API path: /api/" + path));
    return;
  }
  if (!route) {
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow",
                                 allow.c_str());
    SendJson(message, 405,
             JsonError("method_not_allowed", "/api/" + path + " takes " + allow + " only"));
    return;
  }
  // Relies on the levels being ordered from fewer rights to more.
  if (level < route->level) {
    SendJson(message, 403,
             JsonError("not_authorised", std::string("Not authorised: this needs an account of "
                                                     "level ") +
                                             LevelName(route->level) + "; '" + user + "' is " +
                                             LevelName(level)));
    return;
  }
  // From here on answers go through the call instead of SendJson. Nothing in this code deletes it
  // or uses it after Ok, Fail or FailWith, and each path has to end in exactly one of them.
  auto *call = new ApiCall(panel, message, channel, user, level);
  g_autoptr(JsonNode) root = nullptr;
  if (g_str_equal(method, "POST")) {
    SoupMessageHeaders *h = soup_server_message_get_request_headers(message);
    const char *token = soup_message_headers_get_one(h, "X-CSRF-Token");
    // Checked before the body is looked at. The expected token is derived for the signed-in user,
    // so one issued to another account does not fit unless the two are equal.
    if (!token || !ConstantTimeEqual(token, panel->CsrfToken(user))) {
      call->Fail(403, "csrf",
                 "The request lacks this session's CSRF token (GET /api/session gives it; send "
                 "it as X-CSRF-Token)");
      return;
    }
    g_autoptr(GBytes) bytes =
        soup_message_body_flatten(soup_server_message_get_request_body(message));
    gsize len = 0;
    const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &len));
    // The size is checked before parsing, so the parser never sees more than the limit.
    if (len > kMaxApiBody) {
      call->Fail(413, "too_large", "A request body is at most 4096 bytes");
      return;
    }
    if (len > 0) {
      // Gives the bare type without its parameters, so "application/json; charset=utf-8" is
      // accepted; null when the header is missing.
      const char *type = soup_message_headers_get_content_type(h, nullptr);
      if (!type || !g_str_equal(type, "application/json")) {
        call->Fail(415, "bad_content_type", "The body must be application/json");
        return;
      }
      g_autoptr(JsonParser) parser = json_parser_new_immutable();
      g_autoptr(GError) error = nullptr;
      if (!json_parser_load_from_data(parser, data, static_cast<gssize>(len), &error)) {
        call->Fail(400, "bad_json", std::string("The body is not JSON: ") + error->message);
        return;
      }
      JsonNode *parsed = json_parser_get_root(parser);
      if (!parsed || !JSON_NODE_HOLDS_OBJECT(parsed)) {
        call->Fail(400, "bad_json", "The body must be a JSON object");
        return;
      }
      // The parser is freed at the end of this block, so the root needs a reference of its own to
      // last beyond it.
      root = json_node_ref(parsed);
    }
  }
  // A GET or an empty POST gets an empty object, so handlers can read the body without a null
  // check. The node takes its own reference to the object.
  if (!root) {
    root = json_node_new(JSON_NODE_OBJECT);
    g_autoptr(JsonObject) empty = json_object_new();
    json_node_set_object(root, empty);
  }
  call->set_body(root);
  // Reads are served without the Coordinator, from what is at hand; anything above kUser would
  // have to command it and is refused up front with a plain reason.
  if (route->level > Level::kUser && !panel->coordinator_running()) {
    call->Fail(503, "not_running", "The Coordinator is not running");
    return;
  }
  route->handler(call);
}

}  // namespace onvif
