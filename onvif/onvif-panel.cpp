/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif-panel.h"

#include <errno.h>
#include <sys/random.h>

#include <cmath>
#include <cstring>

#include "onvif-panel-internal.h"

namespace onvif {

namespace {

// No 'unsafe-inline' is listed, so scripts and styles have to come from served files; code written
// inline in a page would not run.
const char kCsp[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// The status of still heads goes out this often; moving ones at every tick that changed.
constexpr guint kTickMs = 50;
// 20 ticks of 50 ms make one second, counted separately by each Watcher.
constexpr guint kStillEveryTicks = 20;

// Returns a string literal, so StaticFile may keep the pointer. The match is case-sensitive;
// nullptr means the extension is not served, and ServedName relies on that.
const char *TypeFor(const std::string &name) {
  static const struct {
    const char *ext, *type;
  } kTypes[] = {{".html", "text/html; charset=utf-8"},
                {".css", "text/css; charset=utf-8"},
                {".js", "text/javascript; charset=utf-8"},
                {".svg", "image/svg+xml"},
                {".png", "image/png"},
                {".ico", "image/x-icon"}};
  for (const auto &t : kTypes) {
    if (g_str_has_suffix(name.c_str(), t.ext)) return t.type;
  }
  return nullptr;
}

// A file name the panel serves: lower-case letters, digits and '-', one dot, a known
// extension. Nothing else is ever looked up, so no path can leave the folder.
bool ServedName(const std::string &name) {
  // Without the leading-dot test a bare ".html" would pass, since it has one dot and a known
  // extension.
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  int dots = 0;
  for (char c : name) {
    if (c == '.') {
      dots++;
    } else if (!(g_ascii_islower(c) || g_ascii_isdigit(c) || c == '-')) {
      return false;
    }
  }
  // Exactly one dot: "app.js" passes, while "app.min.js" and "readme" do not.
  return dots == 1 && TypeFor(name) != nullptr;
}

// Replaces rather than appends, so a message that already carries these headers ends up with one
// value of each.
void SetCommonHeaders(SoupServerMessage *message) {
  SoupMessageHeaders *h = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(h, "X-Frame-Options", "DENY");
  soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
}

void SendText(SoupServerMessage *message, guint status, const char *text) {
  SetCommonHeaders(message);
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text,
                                   strlen(text));
}

// An Origin header, when there is one, must name this server as the request reached it:
// "http://" and the Host header. A request of another site's page is refused whatever its
// credentials.
bool SameOrigin(SoupServerMessage *message, bool required) {
  SoupMessageHeaders *h = soup_server_message_get_request_headers(message);
  const char *origin = soup_message_headers_get_one(h, "Origin");
  if (!origin) return !required;
  const char *host = soup_message_headers_get_one(h, "Host");
  if (!host || !*host) return false;
  return std::string(origin) == std::string("http://") + host;
}

// Two lower-case digits per byte, high half first: 0xa3 becomes "a3", and a 32-byte digest gives
// 64 characters.
std::string Hex(const guint8 *data, gsize len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (gsize i = 0; i < len; i++) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// ---- The WebSocket: status and motion events ---------------------------------------------

struct Last {
  // False until the first read, which forces a first status frame and keeps that read from being
  // taken for a start or stop.
  bool known = false;
  bool ok = false;
  double pan = 0, tilt = 0, zoom = 0, hfov = 0, vfov = 0;
  bool moving = false;
  std::string preset;
  bool touring = false;
};

// One open WebSocket, in the thread that accepted it: a timer reads every channel's status
// each tick and sends what changed.
struct Watcher {
  // Created by OnWebsocket and deleted by OnWatchClosed. ws is a reference of its own; panel is
  // borrowed and must outlive the connection.
  Panel *panel;
  SoupWebsocketConnection *ws;
  GSource *timer = nullptr;
  gulong closed_id = 0;
  guint tick = 0;
  std::vector<Last> last;
};

// A tick can still fire while the closing handshake is under way, and libsoup accepts text only on
// an open connection, so such a frame is dropped.
void SendFrame(Watcher *w, const std::string &text) {
  if (soup_websocket_connection_get_state(w->ws) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_send_text(w->ws, text.c_str());
}

// For each channel, reads the cached status, compares it with the previous tick's and sends up to
// two frames: an event when motion started or stopped, then the status if something changed or the
// periodic one is due. A failed read is sent as an error instead of a position.
gboolean OnWatchTick(gpointer data) {
  auto *w = static_cast<Watcher *>(data);
  w->tick++;
  bool still_due = w->tick % kStillEveryTicks == 0;
  const std::vector<Channel> &channels = w->panel->server()->channels();
  for (size_t i = 0; i < channels.size(); i++) {
    const Channel &channel = channels[i];
    Last now;
    now.known = true;
    g_autoptr(GError) error = nullptr;
    g_autoptr(VelmoraStatus) status = velmora_camera_get_status(channel.camera, &error);
    Panel::ChannelState *state = w->panel->StateFor(channel.number);
    if (status) {
      now.ok = true;
      now.pan = status->pan;
      now.tilt = status->tilt;
      now.zoom = status->zoom;
      now.hfov = status->horizontal_fov;
      now.vfov = status->vertical_fov;
      // Motion counts only while the Coordinator runs, so a status left at "moving" does not show
      // a travelling head after it has gone; the page then gets a "stopped" event.
      now.moving = velmora_status_get_moving(status) && w->panel->coordinator_running();
      // The preset's phase is shared by all watchers of the channel, so whichever tick reads first
      // advances it and the others see the result.
      now.preset = state->Observe(status);
    }
    now.touring = state->touring();
    Last &before = w->last[i];
    bool changed = !before.known || now.ok != before.ok || now.pan != before.pan ||
                   now.tilt != before.tilt || now.zoom != before.zoom ||
                   now.moving != before.moving || now.preset != before.preset ||
                   now.touring != before.touring;
    // Both neighbouring reads must have succeeded. A failed read leaves moving at false, and
    // without the ok tests it would be announced as a stop. A change hidden behind a failed read
    // therefore shows only in the status frame.
    if (before.known && now.ok && before.ok && now.moving != before.moving) {
      std::string event =
          std::string("{\"type\":\"event\",\"channel\":") + std::to_string(channel.number) +
          ",\"event\":\"" + (now.moving ? "started" : "stopped") +
          "\",\"pan\":" + JsonNumber(now.pan) + ",\"tilt\":" + JsonNumber(now.tilt) +
          ",\"zoom\":" + JsonNumber(now.zoom) +
          ",\"time_ms\":" + std::to_string(g_get_real_time() / 1000) + "}";
      SendFrame(w, event);
    }
    // Unchanged channels are repeated on ticks 20, 40, 60 and so on; the first tick sends because
    // known is still false.
    if (changed || still_due) {
      std::string frame =
          std::string("{\"type\":\"status\",\"channel\":") + std::to_string(channel.number);
      if (now.ok) {
        frame +=
            ",\"pan\":" + JsonNumber(now.pan) + ",\"tilt\":" + JsonNumber(now.tilt) +
            ",\"zoom\":" + JsonNumber(now.zoom) + ",\"hfov\":" + JsonNumber(now.hfov) +
            ",\"vfov\":" + JsonNumber(now.vfov) + ",\"moving\":" + (now.moving ? "true" : "false") +
            ",\"preset\":" + (now.preset.empty() ? std::string("null") : JsonString(now.preset));
      } else {
        // The GError is released at the end of each loop pass; its text is copied into the frame
        // here.
        frame += ",\"error\":" + JsonString(error ? error->message : "no status");
      }
      frame += std::string(",\"touring\":") + (now.touring ? "true" : "false") +
               ",\"coordinator_running\":" + (w->panel->coordinator_running() ? "true" : "false") +
               "}";
      SendFrame(w, frame);
    }
    // Stored even when nothing was sent, so every comparison is between two successive ticks.
    before = now;
  }
  // Keeps the timer running; it ends only through OnWatchClosed. The direct call from OnWebsocket
  // ignores this value.
  return G_SOURCE_CONTINUE;
}

// The timer goes first so that no tick can run on a deleted Watcher. The signal is disconnected
// while the connection is still held, and only then are the reference and the Watcher given up.
void OnWatchClosed(SoupWebsocketConnection *, gpointer data) {
  auto *w = static_cast<Watcher *>(data);
  DropTimer(&w->timer);
  g_signal_handler_disconnect(w->ws, w->closed_id);
  g_object_unref(w->ws);
  delete w;
}

void OnWebsocket(SoupServer *, SoupServerMessage *, const char *, SoupWebsocketConnection *ws,
                 gpointer data) {
  auto *w = new Watcher();
  w->panel = static_cast<Panel *>(data);
  // The reference keeps the connection alive after this handler returns; OnWatchClosed gives it
  // back.
  w->ws = SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws));
  // One entry per channel, sized once: OnWatchTick indexes it by position, so the channel list
  // must not grow while a socket is open.
  w->last.resize(w->panel->server()->channels().size());
  // The page learns of a dead connection within a few seconds.
  soup_websocket_connection_set_keepalive_interval(ws, 5);
  w->closed_id = g_signal_connect(ws, "closed", G_CALLBACK(OnWatchClosed), w);
  // The page gets every channel's status at once instead of after the first interval. The "closed"
  // handler is already connected by then.
  OnWatchTick(w);
  w->timer = AddTimer(kTickMs, OnWatchTick, w);
}

// ---- Handlers ----------------------------------------------------------------------------

struct Routes {
  // The handshake goes through the checks of every API request first; a request that
  // passes them is left without a status for the WebSocket handler to answer.
  static void OnEvents(SoupServer *, SoupServerMessage *message, const char *, GHashTable *,
                       gpointer data) {
    auto *panel = static_cast<Panel *>(data);
    Level level = Level::kAnonymous;
    std::string user;
    // On false CheckDigest must have set the refusal itself, because a message left without a
    // status would go on to the WebSocket handler.
    if (!panel->server()->CheckDigest(message, &level, &user)) return;
    // Browsers send Origin with every WebSocket handshake, so a missing one is refused here,
    // unlike in OnApi.
    if (!SameOrigin(message, true)) {
      SendJson(message, SOUP_STATUS_FORBIDDEN,
               JsonError("cross_origin", "The WebSocket must be opened by this server's page"));
      return;
    }
    // Relies on Level's values rising with the rights they give.
    if (level < Level::kUser) {
      SendJson(message, SOUP_STATUS_FORBIDDEN,
               JsonError("not_authorised", "The status needs an account of level User"));
    }
  }

  static void OnApiEarly(SoupServer *, SoupServerMessage *message, const char *, GHashTable *,
                         gpointer) {
    // Too large a body is refused from its headers; a chunked one is checked when read.
    SoupMessageHeaders *h = soup_server_message_get_request_headers(message);
    // A declared length of 4096 still passes and 4097 is refused.
    if (soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH &&
        soup_message_headers_get_content_length(h) > static_cast<goffset>(kMaxApiBody)) {
      // Whatever still arrives of the refused body is discarded instead of collected in memory,
      // and the connection is closed after the answer so it is not reused behind an unread body.
      soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
      soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection",
                                   "close");
      SendJson(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
               JsonError("too_large", "A request body is at most 4096 bytes"));
    }
  }

  static void OnApi(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                    gpointer data) {
    // A status already set means OnApiEarly has answered; going on would overwrite its refusal.
    if (soup_server_message_get_status(message) != SOUP_STATUS_NONE) return;
    auto *panel = static_cast<Panel *>(data);
    // Checked before the account, so a cross-site request is turned away without its credentials
    // being looked at.
    if (!SameOrigin(message, false)) {
      SendJson(message, SOUP_STATUS_FORBIDDEN,
               JsonError("cross_origin", "Requests from another site's page are refused"));
      return;
    }
    Level level = Level::kAnonymous;
    std::string user;
    if (!panel->server()->CheckDigest(message, &level, &user)) {
      SetCommonHeaders(message);
      return;
    }
    std::string rest = path;
    // "/api/status" becomes "status"; "/api" alone becomes an empty path, which HandleApi has to
    // answer as well.
    rest = g_str_has_prefix(path, "/api/") ? rest.substr(5) : std::string();
    HandleApi(panel, message, rest, user, level);
  }

  static void OnPanel(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                      gpointer data) {
    auto *panel = static_cast<Panel *>(data);
    const char *method = soup_server_message_get_method(message);
    if (!g_str_equal(method, "GET") && !g_str_equal(method, "HEAD")) {
      soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow",
                                   "GET, HEAD");
      SendText(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "Only GET and HEAD\n");
      return;
    }
    Level level = Level::kAnonymous;
    std::string user;
    if (!panel->server()->CheckDigest(message, &level, &user)) {
      SetCommonHeaders(message);
      return;
    }
    // The page's relative links resolve only below "/panel/". The redirect also protects the
    // pointer arithmetic below: "/panel" is shorter than the prefix skipped there, and the result
    // would point past the end of the string.
    if (g_str_equal(path, "/panel")) {
      soup_server_message_set_redirect(message, SOUP_STATUS_MOVED_PERMANENTLY, "/panel/");
      return;
    }
    std::string name = path + strlen("/panel/");
    if (name.empty()) name = "index.html";
    const Panel::StaticFile *file = ServedName(name) ? panel->FindFile(name) : nullptr;
    // With no folder configured nothing was loaded, so every name ends here and the text tells
    // that case from a wrong name.
    if (!file) {
      SendText(message, SOUP_STATUS_NOT_FOUND,
               panel->options().dir.empty() ? "The panel is not installed\n" : "Not found\n");
      return;
    }
    SetCommonHeaders(message);
    SoupMessageHeaders *h = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(h, "Content-Security-Policy", kCsp);
    // Small files, revalidated each time: an upgraded daemon's page is never mixed with an
    // old one's modules.
    soup_message_headers_replace(h, "Cache-Control", "no-cache");
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    gsize len = 0;
    const void *bytes = g_bytes_get_data(file->bytes, &len);
    // The bytes belong to files_, so the message gets its own copy and does not depend on how long
    // the Panel lives.
    soup_server_message_set_response(message, file->type, SOUP_MEMORY_COPY,
                                     static_cast<const char *>(bytes), len);
  }
};

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------------

GSource *AddTimer(guint ms, GSourceFunc fn, gpointer data) {
  // g_timeout_add would attach to the global default context and run fn in another thread than the
  // caller's. The returned reference belongs to the caller, in addition to the context's own, and
  // is given back with DropTimer.
  GSource *source = g_timeout_source_new(ms);
  g_source_set_callback(source, fn, data, nullptr);
  g_source_attach(source, g_main_context_get_thread_default());
  return source;
}

// Destroying detaches the source from its context, so fn is not called again; the unref then
// returns AddTimer's reference. Clearing the pointer makes a second call harmless.
void DropTimer(GSource **source) {
  if (!*source) return;
  g_source_destroy(*source);
  g_source_unref(*source);
  *source = nullptr;
}

void SendJson(SoupServerMessage *message, guint status, const std::string &json) {
  SetCommonHeaders(message);
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Cache-Control",
                               "no-store");
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, json.data(),
                                   json.size());
}

// The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass through unchanged; as
// signed values they could be negative and fall under the control-character test.
std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          char buf[8];
          g_snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// g_ascii_formatd writes a decimal point whatever the locale; a comma would be invalid JSON. Four
// decimals are kept, and NaN and infinities become null because JSON has no form for them.
std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(buf, sizeof buf, "%.4f", value);
  // Trailing zeros and a bare dot are left out: 45.0000 -> 45.
  std::string s = buf;
  // The zeros stop at the dot, so those of the whole part survive: "100.0000" becomes "100." and
  // then "100", and "12.5000" becomes "12.5".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A tiny negative value rounds to "-0.0000", which the trimming has turned into "-0".
  if (s == "-0") s = "0";
  return s;
}

std::string JsonError(const char *code, const std::string &message) {
  return std::string("{\"error\":") + JsonString(code) + ",\"message\":" + JsonString(message) +
         "}";
}

// ---- ChannelState --------------------------------------------------------------------------

Panel::ChannelState::~ChannelState() {
  // Only the reference is dropped; a tour still running is not cancelled by this.
  velmora::MutexLocker lock(mutex);
  g_clear_object(&tour);
}

// The reference is taken out under the lock but cancelled outside it: g_cancellable_cancel runs
// its "cancelled" handlers in this thread, and one that took the same mutex would deadlock. Of two
// concurrent calls only one gets the pointer, and touring() is false from then on.
void Panel::ChannelState::CancelTour() {
  GCancellable *cancellable = nullptr;
  {
    velmora::MutexLocker lock(mutex);
    cancellable = tour;
    tour = nullptr;
  }
  if (cancellable) {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
  }
}

bool Panel::ChannelState::touring() {
  velmora::MutexLocker lock(mutex);
  return tour != nullptr;
}

void Panel::ChannelState::ArmPreset(const std::string &name) {
  velmora::MutexLocker lock(mutex);
  phase = Phase::kGoing;
  preset = name;
  // The start of the one-second grace in Observe. The clock is monotonic, so setting the system
  // time cannot shorten or stretch it.
  armed_us = g_get_monotonic_time();
}

void Panel::ChannelState::ClearPreset() {
  velmora::MutexLocker lock(mutex);
  phase = Phase::kNone;
  preset.clear();
}

// A usual goto runs kGoing, then kMoving at the first moving read, then kArrived at the first
// still one, and the name is returned from that read on. While the head travels the result is "",
// so no preset is shown before it is reached.
std::string Panel::ChannelState::Observe(const VelmoraStatus *status) {
  velmora::MutexLocker lock(mutex);
  bool moving = velmora_status_get_moving(status);
  switch (phase) {
    case Phase::kNone:
      return std::string();
    case Phase::kGoing:
      // A head already at the preset never starts: after a second it is taken as arrived.
      if (moving) {
        phase = Phase::kMoving;
      } else if (g_get_monotonic_time() - armed_us > G_USEC_PER_SEC) {
        // This read still returns ""; the name follows from the next one, if the head has kept its
        // place.
        phase = Phase::kArrived;
        at_pan = status->pan, at_tilt = status->tilt, at_zoom = status->zoom;
      }
      return std::string();
    case Phase::kMoving:
      if (!moving) {
        phase = Phase::kArrived;
        at_pan = status->pan, at_tilt = status->tilt, at_zoom = status->zoom;
        return preset;
      }
      return std::string();
    case Phase::kArrived:
      // Compared with the position at arrival, not with the previous read, so slow drift adds up.
      // With at_pan 45.00, a read of 45.005 keeps the preset and 45.02 forgets it, even if no
      // motion was ever reported.
      if (moving || std::fabs(status->pan - at_pan) > 0.01 ||
          std::fabs(status->tilt - at_tilt) > 0.01 || std::fabs(status->zoom - at_zoom) > 0.01) {
        phase = Phase::kNone;
        preset.clear();
        return std::string();
      }
      return preset;
  }
  return std::string();
}

// ---- ApiCall -------------------------------------------------------------------------------

ApiCall::ApiCall(Panel *panel, SoupServerMessage *message, const Channel *channel, std::string user,
                 Level level)
    : panel_(panel),
      message_(SOUP_SERVER_MESSAGE(g_object_ref(message))),
      channel_(channel),
      user_(std::move(user)),
      level_(level) {
  // The handler holds a bare pointer to this object, so the destructor has to disconnect it if the
  // message has not finished first.
  finished_id_ = g_signal_connect(message_, "finished", G_CALLBACK(OnFinished), this);
}

// message_ is nullptr if OnFinished ran, which has already disconnected the handler and dropped
// the reference.
ApiCall::~ApiCall() {
  if (message_) {
    g_signal_handler_disconnect(message_, finished_id_);
    g_object_unref(message_);
  }
  if (root_) json_node_unref(root_);
}

// The root must hold an object. body_ is borrowed from root_ and lives as long as it does; call
// this at most once, as an earlier root is not released.
void ApiCall::set_body(JsonNode *root) {
  root_ = json_node_ref(root);
  body_ = json_node_get_object(root_);
}

// The call itself is not deleted, since an operation under way may still point to it. With
// message_ cleared, the later Send skips the answer and just frees the call.
void ApiCall::OnFinished(SoupServerMessage *message, gpointer self) {
  auto *call = static_cast<ApiCall *>(self);
  g_signal_handler_disconnect(message, call->finished_id_);
  g_object_unref(call->message_);
  call->message_ = nullptr;
}

// paused_ keeps a repeated call from pausing twice, because Send unpauses once.
void ApiCall::Pause() {
  if (message_ && !paused_) {
    soup_server_message_pause(message_);
    paused_ = true;
  }
}

// The response is complete before unpausing, which lets libsoup write it out. The object must come
// from new, and neither it nor its members may be touched after Send, Ok, Fail or FailWith.
void ApiCall::Send(guint status, const std::string &json) {
  if (message_) {
    SendJson(message_, status, json);
    if (paused_) soup_server_message_unpause(message_);
  }
  delete this;
}

void ApiCall::Fail(guint status, const char *code, const std::string &message) {
  Send(status, JsonError(code, message));
}

void ApiCall::FailWith(const GError *error) {
  // Error codes mean something only within their domain, so a foreign error is not looked up in
  // the table; a null one is answered with a 500 too.
  if (!error || error->domain != VELMORA_CLIENT_ERROR) {
    Fail(500, "failed", error ? error->message : "failed");
    return;
  }
  // The typed library's codes as HTTP statuses and words; the Coordinator's own text follows.
  static const struct {
    int code;
    guint status;
    const char *key, *prefix;
  } kMap[] = {
      {VELMORA_CLIENT_ERROR_NOT_RUNNING, 503, "not_running", "The Coordinator is not running: "},
      {VELMORA_CLIENT_ERROR_REFUSED, 409, "refused", "Refused by the Coordinator: "},
      {VELMORA_CLIENT_ERROR_OUT_OF_RANGE, 400, "out_of_range", ""},
      {VELMORA_CLIENT_ERROR_NOT_SUPPORTED, 409, "not_supported", ""},
      {VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL, 404, "unknown_channel", ""},
      {VELMORA_CLIENT_ERROR_TIMED_OUT, 504, "timed_out", ""},
      {VELMORA_CLIENT_ERROR_CANCELLED, 409, "cancelled", ""},
      {VELMORA_CLIENT_ERROR_CONNECTION_LOST, 502, "connection_lost", ""},
  };
  for (const auto &m : kMap) {
    if (error->code == m.code) {
      // Fail has deleted this object, so the loop must be left at once.
      Fail(m.status, m.key, std::string(m.prefix) + error->message);
      return;
    }
  }
  Fail(500, "failed", error->message);
}

// ---- Panel ---------------------------------------------------------------------------------

Panel::Panel(Server *server, const PanelOptions &options) : server_(server), options_(options) {
  // The key is drawn anew for each Panel, so tokens handed out before a restart no longer match. A
  // short read counts as failure, and g_error ends the process rather than run with a partly
  // filled key.
  if (getrandom(key_, sizeof key_, 0) != static_cast<ssize_t>(sizeof key_))
    g_error("no random bytes for the panel's CSRF key: %s", g_strerror(errno));
}

Panel::~Panel() {
  // The client is held until here: the server, which made it, goes first.
  if (running_id_) g_signal_handler_disconnect(client_, running_id_);
  // If Create failed while loading files, client_ is still null and running_id_ 0, and both steps
  // do nothing.
  g_clear_object(&client_);
  for (auto &[name, file] : files_) g_bytes_unref(file.bytes);
}

// On failure returns nullptr with error set, and the half-built Panel frees the files read so far.
// An empty folder option is not an error: the API then works without the page.
std::unique_ptr<Panel> Panel::Create(Server *server, const PanelOptions &options, GError **error) {
  std::unique_ptr<Panel> panel(new Panel(server, options));
  if (!options.dir.empty() && !panel->LoadFiles(error)) return nullptr;
  panel->max_presets_ = velmora_client_get_max_presets(server->client());
  // The signal connected below reports only later changes, so the present value has to be read
  // here.
  panel->coordinator_running_ = velmora_client_get_coordinator_running(server->client());
  panel->client_ = VELMORA_CLIENT(g_object_ref(server->client()));
  panel->running_id_ = g_signal_connect(server->client(), "notify::coordinator-running",
                                        G_CALLBACK(OnRunningChanged), panel.get());
  // One state per channel, in the server's order, which StateFor relies on. Each is allocated
  // separately because it holds a mutex and is handed out by pointer.
  for (size_t i = 0; i < server->channels().size(); i++)
    panel->states_.push_back(std::make_unique<ChannelState>());
  return panel;
}

void Panel::OnRunningChanged(GObject *client, GParamSpec *, gpointer self) {
  static_cast<Panel *>(self)->coordinator_running_ =
      velmora_client_get_coordinator_running(VELMORA_CLIENT(client));
}

// Reads the whole folder into memory once, so requests never touch the disk and a file changed
// later is not seen by this Panel. Names that cannot be served are skipped, but a servable file
// that cannot be read fails the load.
bool Panel::LoadFiles(GError **error) {
  g_autoptr(GDir) dir = g_dir_open(options_.dir.c_str(), 0, error);
  if (!dir) return false;
  while (const char *name = g_dir_read_name(dir)) {
    if (!ServedName(name)) continue;
    g_autofree char *path = g_build_filename(options_.dir.c_str(), name, nullptr);
    // The regular-file test follows symbolic links, so links need the second test to be left out.
    if (!g_file_test(path, G_FILE_TEST_IS_REGULAR) || g_file_test(path, G_FILE_TEST_IS_SYMLINK))
      continue;
    char *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path, &data, &len, error)) return false;
    // The GBytes takes over data without copying and is released in ~Panel. TypeFor cannot return
    // nullptr here, because ServedName has checked the extension.
    files_[name] = StaticFile{g_bytes_new_take(data, len), TypeFor(name)};
  }
  if (!files_.count("index.html")) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOENT, "%s has no index.html",
                options_.dir.c_str());
    return false;
  }
  return true;
}

const Panel::StaticFile *Panel::FindFile(const std::string &name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

// Channel numbers start at 1: channel 1 is states_[0], while 0 and numbers past the last give
// nullptr. The Panel keeps ownership.
Panel::ChannelState *Panel::StateFor(int channel) const {
  if (channel < 1 || static_cast<size_t>(channel) > states_.size()) return nullptr;
  return states_[channel - 1].get();
}

// An HMAC-SHA256 over a fixed purpose text and the user name. The same user gets the same token as
// long as this Panel lives, so none has to be stored, and another user's token differs. The
// purpose is hashed without its terminating zero.
std::string Panel::CsrfToken(const std::string &user) const {
  g_autoptr(GHmac) hmac = g_hmac_new(G_CHECKSUM_SHA256, key_, sizeof key_);
  static const char kPurpose[] = "velmora-panel-csrf\n";
  g_hmac_update(hmac, reinterpret_cast<const guchar *>(kPurpose), sizeof kPurpose - 1);
  g_hmac_update(hmac, reinterpret_cast<const guchar *>(user.data()), user.size());
  guint8 digest[32];
  // Passed in as the buffer's size and returned as the digest's length.
  gsize len = sizeof digest;
  g_hmac_get_digest(hmac, digest, &len);
  return Hex(digest, len);
}

// The handlers keep a bare pointer to this Panel, so it must outlive their use by the server.
// "/api/events" has its own handler, which takes precedence over "/api"; libsoup tries the
// WebSocket handler after it, and only if no status was set.
void Panel::Install(SoupServer *soup) {
  soup_server_add_handler(soup, "/panel", Routes::OnPanel, this, nullptr);
  soup_server_add_early_handler(soup, "/api", Routes::OnApiEarly, this, nullptr);
  soup_server_add_handler(soup, "/api", Routes::OnApi, this, nullptr);
  soup_server_add_handler(soup, "/api/events", Routes::OnEvents, this, nullptr);
  soup_server_add_websocket_handler(soup, "/api/events", nullptr, nullptr, OnWebsocket, this,
                                    nullptr);
}

}  // namespace onvif
