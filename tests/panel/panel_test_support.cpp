/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "panel_test_support.h"

#include <json-glib/json-glib.h>

#include <cmath>

namespace {

// Blocking helpers that let a test drive an HTTP API, a WebSocket and a simulator on D-Bus from
// plain sequential code. Each HTTP request goes through one send routine, which picks the session
// by user name and copies status, body and headers into a plain answer; a POST first obtains a
// token through the same route. The WebSocket side runs its own main context, so frames are
// handled only while one of its methods iterates that context. Simulator helpers share one bus
// connection and unpack the reply variants. The JSON readers at the end also supply the token
// lookup.
struct Credentials {
  std::string user, password;
};

// Declines when libsoup reports that the credentials were already refused, so the 401 becomes the
// final answer instead of another round. data points to a local of the sending function, which
// must stay in scope until the exchange ends.
gboolean OnAuthenticate(SoupMessage *, SoupAuth *auth, gboolean retrying, gpointer data) {
  auto *c = static_cast<Credentials *>(data);
  if (retrying || c->user.empty()) return FALSE;
  soup_auth_authenticate(auth, c->user.c_str(), c->password.c_str());
  return TRUE;
}

// Connects on the first call and keeps that connection for the whole process, so the bus address
// must be in place before any helper here runs.
GDBusConnection *Bus() {
  static GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  return bus;
}

// Takes over a floating args; null means a call without arguments. The caller owns the reply,
// which is null after a failure or 5 seconds without an answer.
GVariant *Control(const char *method, GVariant *args) {
  g_autoptr(GError) error = nullptr;
  GVariant *reply =
      g_dbus_connection_call_sync(Bus(), "com.tavoro.PTZ.Coordinator", "/org/velmora/Simulator",
                                  "org.velmora.Simulator.Control", method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) g_printerr("simulator control %s: %s\n", method, error->message);
  return reply;
}

// Returns a copy because the parser owns the tree and is released on return. The caller unrefs it;
// null covers invalid JSON, a root that is not an object and an absent key.
JsonNode *Member(const std::string &json, const std::string &key) {
  g_autoptr(JsonParser) parser = json_parser_new();
  if (!json_parser_load_from_data(parser, json.c_str(), -1, nullptr)) return nullptr;
  JsonNode *root = json_parser_get_root(parser);
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return nullptr;
  JsonNode *node = json_object_get_member(json_node_get_object(root), key.c_str());
  return node ? json_node_copy(node) : nullptr;
}

}  // namespace

PanelClient::PanelClient(std::string base) : base_(std::move(base)) {}

PanelClient::~PanelClient() {
  for (auto &[user, session] : sessions_) g_object_unref(session);
}

SoupSession *PanelClient::SessionFor(const std::string &user) {
  // A reference into the map: the first lookup inserts a null slot, and the assignment below fills
  // it. The map keeps ownership, so callers don't unref the result.
  SoupSession *&session = sessions_[user];
  if (!session)
    session = soup_session_new_with_options("timeout", 10, "proxy-resolver", nullptr, nullptr);
  return session;
}

HttpAnswer PanelClient::Send(const Request &request) {
  HttpAnswer answer;
  std::string url = base_ + request.path;
  g_autoptr(SoupMessage) message = soup_message_new(request.method.c_str(), url.c_str());
  if (!message) {
    // A path libsoup will not parse; the caller sends it raw instead.
    return answer;
  }
  SoupMessageHeaders *h = soup_message_get_request_headers(message);
  // Replacing rather than appending means that the last of two entries with the same name wins.
  for (const auto &[name, value] : request.headers)
    soup_message_headers_replace(h, name.c_str(), value.c_str());
  // A POST gets a body even when it is empty, so it still carries a Content-Length of 0; other
  // methods get one only when there is something to send.
  if (request.method == "POST" || !request.body.empty()) {
    g_autoptr(GBytes) bytes = g_bytes_new(request.body.data(), request.body.size());
    soup_message_set_request_body_from_bytes(
        message, request.body.empty() ? nullptr : request.content_type.c_str(), bytes);
  }
  Credentials credentials{request.user, request.password};
  g_signal_connect(message, "authenticate", G_CALLBACK(OnAuthenticate), &credentials);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) body =
      soup_session_send_and_read(SessionFor(request.user), message, nullptr, &error);
  // Read even when the send failed: without any response the status is 0, which tells a transport
  // failure from an HTTP error.
  answer.status = soup_message_get_status(message);
  if (body) {
    gsize len = 0;
    const char *data = static_cast<const char *>(g_bytes_get_data(body, &len));
    answer.body.assign(data ? data : "", len);
  }
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_message_get_response_headers(message));
  const char *name, *value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    g_autofree char *lower = g_ascii_strdown(name, -1);
    // Names are lowered because the lookup in HttpAnswer is exact. A header that occurs twice
    // keeps its last value.
    answer.headers[lower] = value;
  }
  return answer;
}

// The password matters only on a user's first call; later calls return the stored token without a
// request.
std::string PanelClient::Token(const std::string &user, const std::string &password) {
  auto it = tokens_.find(user);
  if (it != tokens_.end()) return it->second;
  // The braces fill Request in declaration order, here and in Post and Get, so reordering its
  // string fields would silently swap values.
  HttpAnswer a = Send({"GET", "/api/session", "", "", user, password, {}});
  std::string token = JsonStringOf(a.body, "csrf_token");
  tokens_[user] = token;
  return token;
}

HttpAnswer PanelClient::Post(const std::string &path, const std::string &body,
                             const std::string &user, const std::string &password) {
  return Send({"POST",
               path,
               body,
               "application/json",
               user,
               password,
               {{"Origin", origin()}, {"X-CSRF-Token", Token(user, password)}}});
}

HttpAnswer PanelClient::Get(const std::string &path, const std::string &user,
                            const std::string &password) {
  return Send({"GET", path, "", "", user, password, {}});
}

EventsSocket::EventsSocket() : context_(g_main_context_new()) {}

EventsSocket::~EventsSocket() {
  g_main_context_push_thread_default(context_);
  if (ws_) {
    soup_websocket_connection_close(ws_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    // Lets the closing handshake finish before the connection is released. The limit counts
    // iterations, not time.
    for (int i = 0;
         i < 100 && soup_websocket_connection_get_state(ws_) != SOUP_WEBSOCKET_STATE_CLOSED; i++)
      g_main_context_iteration(context_, TRUE);
    g_object_unref(ws_);
  }
  g_clear_object(&session_);
  // Dispatches what releasing the session left ready, while the context still exists.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

// The time is taken when the handler runs: a frame that arrives between two Pump calls is stamped
// during the second.
void EventsSocket::OnMessage(SoupWebsocketConnection *, gint, GBytes *message, gpointer self) {
  gsize len = 0;
  const char *data = static_cast<const char *>(g_bytes_get_data(message, &len));
  static_cast<EventsSocket *>(self)->frames_.push_back(
      {g_get_monotonic_time(), std::string(data, len)});
}

namespace {
// done is separate from ws because a failed handshake also ends the wait, with ws still null.
struct Connecting {
  bool done = false;
  SoupWebsocketConnection *ws = nullptr;
};
void OnConnected(GObject *source, GAsyncResult *result, gpointer data) {
  auto *c = static_cast<Connecting *>(data);
  c->ws = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, nullptr);
  c->done = true;
}
}  // namespace

bool EventsSocket::Open(const std::string &base, const std::string &user,
                        const std::string &password, const char *origin, guint *status) {
  // The session's asynchronous work attaches to the thread-default context, so this must come
  // before the session is created, and the pop after the wait.
  g_main_context_push_thread_default(context_);
  session_ = soup_session_new_with_options("timeout", 10, "proxy-resolver", nullptr, nullptr);
  std::string url = base + "/api/events";
  g_autoptr(SoupMessage) message = soup_message_new("GET", url.c_str());
  Credentials credentials{user, password};
  g_signal_connect(message, "authenticate", G_CALLBACK(OnAuthenticate), &credentials);
  Connecting c;
  soup_session_websocket_connect_async(session_, message, origin, nullptr, G_PRIORITY_DEFAULT,
                                       nullptr, OnConnected, &c);
  while (!c.done) g_main_context_iteration(context_, TRUE);
  *status = soup_message_get_status(message);
  // The credentials are about to go out of scope, so the handler must not outlive this call.
  g_signal_handlers_disconnect_by_data(message, &credentials);
  ws_ = c.ws;
  // No frame is missed by connecting only now, since the context has not been iterated since the
  // handshake completed.
  if (ws_) g_signal_connect(ws_, "message", G_CALLBACK(OnMessage), this);
  g_main_context_pop_thread_default(context_);
  return ws_ != nullptr;
}

void EventsSocket::Pump(guint ms) {
  g_main_context_push_thread_default(context_);
  gint64 end = g_get_monotonic_time() + ms * 1000;
  // Without this tick a blocking iteration on a silent socket would never return to check the end
  // time. With it, Pump(200) ends a few milliseconds after 200 at the latest, unless a handler
  // runs long.
  GSource *timer = g_timeout_source_new(5);
  g_source_set_callback(
      timer, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(timer, context_);
  while (g_get_monotonic_time() < end) g_main_context_iteration(context_, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context_);
}

SimHead SimPosition(int channel) {
  SimHead head;
  g_autoptr(GVariant) reply = Control("GetPosition", g_variant_new("(i)", channel));
  if (reply) {
    // The "b" format writes a gboolean, which is wider than bool, so it can't go straight into
    // head.moving.
    gboolean moving = FALSE;
    g_variant_get(reply, "(dddb)", &head.pan, &head.tilt, &head.zoom, &moving);
    head.moving = moving;
  }
  return head;
}

void SimControl(const char *method, GVariant *args) {
  g_autoptr(GVariant) reply = Control(method, args);
}

std::vector<std::string> SimCalls() {
  std::vector<std::string> names;
  g_autoptr(GVariant) reply = Control("GetCalls", nullptr);
  if (!reply) return names;
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply, "(a(ssv))", &iter);
  const char *path, *member;
  GVariant *args;
  // The loop frees args on each step and the strings are borrowed from the reply, so names are
  // copied and the loop has to run to its end.
  while (g_variant_iter_loop(iter, "(&s&sv)", &path, &member, &args)) {
    std::string name = member;
    // A "MovePTZ" whose pan mode is 3 is a stop (docs/protocol.md, the motion convention).
    if (name == "MovePTZ" && g_variant_is_of_type(args, G_VARIANT_TYPE_TUPLE) &&
        g_variant_n_children(args) > 3) {
      g_autoptr(GVariant) mode = g_variant_get_child_value(args, 3);
      // The type is checked first because g_variant_get_int32 accepts nothing but an int32.
      if (g_variant_is_of_type(mode, G_VARIANT_TYPE_INT32) && g_variant_get_int32(mode) == 3)
        name = "MovePTZ(stop)";
    }
    names.push_back(name);
  }
  return names;
}

// An integer member is converted, so 5 gives 5.0. NaN keeps an absent or null member apart from a
// real 0.
double JsonNumberOf(const std::string &json, const std::string &key) {
  JsonNode *node = Member(json, key);
  double v = NAN;
  if (node && JSON_NODE_HOLDS_VALUE(node)) v = json_node_get_double(node);
  if (node) json_node_unref(node);
  return v;
}

// Numbers are not converted: {"a": 5} gives an empty string for "a", just as a missing key does.
std::string JsonStringOf(const std::string &json, const std::string &key) {
  JsonNode *node = Member(json, key);
  std::string s;
  if (node && JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_STRING)
    s = json_node_get_string(node);
  if (node) json_node_unref(node);
  return s;
}
