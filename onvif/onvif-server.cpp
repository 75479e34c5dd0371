/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif-server.h"

#include <algorithm>
#include <cstring>

#include "onvif-operations.h"

namespace onvif {

namespace {

const char *const kServicePaths[] = {"/onvif/device_service", "/onvif/media_service",
                                     "/onvif/ptz_service"};
const char kRealm[] = "velmora-onvif";

bool IsServicePath(const char *path) {
  for (const char *p : kServicePaths) {
    if (g_str_equal(p, path)) return true;
  }
  return false;
}

// The request line's path and query, as HTTP Digest's uri names it.
std::string RequestTarget(SoupServerMessage *message) {
  GUri *uri = soup_server_message_get_uri(message);
  std::string target = g_uri_get_path(uri);
  if (g_uri_get_query(uri)) target += std::string("?") + g_uri_get_query(uri);
  return target;
}

std::string HostPort(GSocketAddress *address) {
  if (!G_IS_INET_SOCKET_ADDRESS(address)) return "127.0.0.1";
  auto *inet = G_INET_SOCKET_ADDRESS(address);
  g_autofree char *host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  guint port = g_inet_socket_address_get_port(inet);
  bool v6 =
      g_inet_address_get_family(g_inet_socket_address_get_address(inet)) == G_SOCKET_FAMILY_IPV6;
  g_autofree char *text = g_strdup_printf(v6 ? "[%s]:%u" : "%s:%u", host, port);
  return text;
}

}  // namespace

void SendSoap(SoupServerMessage *message, guint status, const std::string &body) {
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "application/soap+xml; charset=utf-8", SOUP_MEMORY_COPY,
                                   body.data(), body.size());
}

Call::Call(Server *server, SoupServerMessage *message, Request request)
    : server_(server),
      message_(SOUP_SERVER_MESSAGE(g_object_ref(message))),
      request_(std::move(request)) {
  finished_id_ = g_signal_connect(message_, "finished", G_CALLBACK(OnFinished), this);
}

Call::~Call() {
  if (message_) {
    g_signal_handler_disconnect(message_, finished_id_);
    g_object_unref(message_);
  }
}

void Call::OnFinished(SoupServerMessage *message, gpointer self) {
  // The client went away while the call was paused: the answer has nowhere to go.
  auto *call = static_cast<Call *>(self);
  g_signal_handler_disconnect(message, call->finished_id_);
  g_object_unref(call->message_);
  call->message_ = nullptr;
}

std::string Call::BaseUrl() const {
  if (!message_) return "http://127.0.0.1";
  return "http://" + HostPort(soup_server_message_get_local_address(message_));
}

void Call::Pause() {
  if (message_ && !paused_) {
    soup_server_message_pause(message_);
    paused_ = true;
  }
}

void Call::Send(guint status, const std::string &body) {
  if (message_) {
    SendSoap(message_, status, body);
    if (paused_) soup_server_message_unpause(message_);
  }
  delete this;
}

void Call::Answer(Reply &reply) { Send(200, reply.Finish()); }

void Call::Fail(const Fault &fault) { Send(fault.http_status, WriteFault(fault)); }

Server::Server(const ServerOptions &options)
    : options_(options),
      ws_security_(options.created_window_s),
      http_digest_(kRealm, options.created_window_s) {}

Server::~Server() {
  if (soup_) {
    soup_server_disconnect(soup_);
    g_object_unref(soup_);
  }
  channels_.clear();
  g_clear_object(&client_);
}

std::unique_ptr<Server> Server::Create(const ServerOptions &options, GError **error) {
  std::unique_ptr<Server> server(new Server(options));
  server->client_ = velmora_client_new(error);
  if (!server->client_) return nullptr;
  velmora_client_set_caller_tag(server->client_, "velmora-onvif");
  int n = velmora_client_get_n_channels(server->client_);
  for (int channel = 1; channel <= n; channel++) {
    VelmoraCamera *camera = velmora_client_get_camera(server->client_, channel, error);
    if (!camera) return nullptr;
    server->channels_.push_back(Channel{channel, camera});
  }
  server->soup_ = soup_server_new("server-header", "velmora-onvif ", nullptr);
  for (const char *path : kServicePaths) {
    soup_server_add_early_handler(server->soup_, path, OnEarly, server.get(), nullptr);
    soup_server_add_handler(server->soup_, path, OnRequest, server.get(), nullptr);
  }
  return server;
}

bool Server::Listen(GError **error) {
  g_autoptr(GSocketConnectable) connectable =
      g_network_address_parse(options_.listen.c_str(), 8080, error);
  if (!connectable) return false;
  auto *network = G_NETWORK_ADDRESS(connectable);
  g_autoptr(GInetAddress) inet =
      g_inet_address_new_from_string(g_network_address_get_hostname(network));
  if (!inet) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "listen address '%s' must be a numeric IP address and port",
                options_.listen.c_str());
    return false;
  }
  g_autoptr(GSocketAddress) address =
      g_inet_socket_address_new(inet, g_network_address_get_port(network));
  // Our own socket for a listen backlog that takes many clients connecting at once (GSocket's
  // default is 10).
  g_autoptr(GSocket) socket = g_socket_new(g_inet_address_get_family(inet), G_SOCKET_TYPE_STREAM,
                                           G_SOCKET_PROTOCOL_TCP, error);
  if (!socket) return false;
  g_socket_set_listen_backlog(socket, 256);
  if (!g_socket_bind(socket, address, TRUE, error) || !g_socket_listen(socket, error)) return false;
  if (!soup_server_listen_socket(soup_, socket, static_cast<SoupServerListenOptions>(0), error))
    return false;
  g_autoptr(GSocketAddress) bound = g_socket_get_local_address(socket, error);
  if (!bound) return false;
  guint port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_autofree char *host = g_inet_address_to_string(inet);
  g_autofree char *url =
      g_strdup_printf(g_inet_address_get_family(inet) == G_SOCKET_FAMILY_IPV6 ? "http://[%s]:%u%s"
                                                                              : "http://%s:%u%s",
                      host, port, kServicePaths[0]);
  device_url_ = url;
  return true;
}

const Channel *Server::ChannelFor(const std::string &token, const char *prefix) const {
  size_t len = strlen(prefix);
  if (token.compare(0, len, prefix) != 0 || token.size() == len || token.size() > len + 4)
    return nullptr;
  std::string digits = token.substr(len);
  if (digits[0] == '0') return nullptr;
  int number = 0;
  for (char c : digits) {
    if (!g_ascii_isdigit(c)) return nullptr;
    number = number * 10 + (c - '0');
  }
  for (const Channel &channel : channels_) {
    if (channel.number == number) return &channel;
  }
  return nullptr;
}

bool Server::LimitsFor(const Channel &channel, Limits *limits) const {
  Limits l;
  if (!velmora_camera_get_limits(channel.camera, &l.pan_min, &l.pan_max, &l.tilt_min, &l.tilt_max,
                                 &l.zoom_min, &l.zoom_max))
    return false;
  *limits = l;
  return true;
}

void Server::SendFault(SoupServerMessage *message, const Fault &fault) {
  if (fault.http_status == 401) {
    soup_message_headers_replace(soup_server_message_get_response_headers(message),
                                 "WWW-Authenticate",
                                 http_digest_.Challenge(false, g_get_monotonic_time()).c_str());
  }
  SendSoap(message, fault.http_status, WriteFault(fault));
}

void Server::OnEarly(SoupServer *, SoupServerMessage *message, const char *, GHashTable *,
                     gpointer self) {
  // Refused from the headers alone. libsoup skips the body of a refused request when the
  // client asked "Expect: 100-continue"; otherwise it reads the body, and it is dropped as it
  // comes instead of held, so a refused request costs no memory.
  auto *server = static_cast<Server *>(self);
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(message);
  SoupMessageHeaders *response = soup_server_message_get_response_headers(message);
  bool refused = true;
  if (!g_str_equal(soup_server_message_get_method(message), "POST")) {
    soup_message_headers_replace(response, "Allow", "POST");
    soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
  } else if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) {
    soup_server_message_set_status(message, SOUP_STATUS_LENGTH_REQUIRED, nullptr);
  } else if (soup_message_headers_get_content_length(headers) >
             static_cast<goffset>(kMaxRequestBytes)) {
    server->SendFault(message, MakeFault(FaultKind::kTooLarge));
  } else {
    refused = false;
  }
  if (refused) {
    soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
    soup_message_headers_replace(response, "Connection", "close");
  }
}

void Server::OnRequest(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                       gpointer self) {
  static_cast<Server *>(self)->Handle(message, path);
}

void Server::RefreshAccounts() {
  g_autoptr(GError) error = nullptr;
  if (!accounts_.Refresh(options_.accounts_path, &error)) {
    if (accounts_problem_ != error->message) g_warning("%s", error->message);
    accounts_problem_ = error->message;
  } else {
    accounts_problem_.clear();
  }
}

void Server::AddRoutes(RouteInstaller installer) {
  installer(soup_);
  route_installers_.push_back(std::move(installer));
}

bool Server::CheckDigest(SoupServerMessage *message, Level *level, std::string *user) {
  RefreshAccounts();
  SoupMessageHeaders *response = soup_server_message_get_response_headers(message);
  if (accounts_.empty()) {
    static const char kText[] = "No account is set up: add one with 'velmora-onvif adduser NAME'\n";
    soup_server_message_set_status(message, SOUP_STATUS_FORBIDDEN, nullptr);
    soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC,
                                     kText, sizeof kText - 1);
    return false;
  }
  gint64 now_mono = g_get_monotonic_time();
  const char *authorization = soup_message_headers_get_one(
      soup_server_message_get_request_headers(message), "Authorization");
  AuthResult result = AuthResult::kMissing;
  if (authorization) {
    result = http_digest_.Check(accounts_, authorization, soup_server_message_get_method(message),
                                RequestTarget(message), now_mono, level, user);
  }
  if (result == AuthResult::kOk) return true;
  static const char kText[] = "Not authorized\n";
  soup_server_message_set_status(message, SOUP_STATUS_UNAUTHORIZED, nullptr);
  soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC, kText,
                                   sizeof kText - 1);
  soup_message_headers_replace(
      response, "WWW-Authenticate",
      http_digest_.Challenge(result == AuthResult::kStale, now_mono).c_str());
  return false;
}

bool Server::Authenticate(SoupServerMessage *message, const char *path, const Request &request,
                          Level *level, Fault *fault) {
  RefreshAccounts();
  if (accounts_.empty()) {
    *fault = MakeFault(FaultKind::kNoAccount,
                       accounts_problem_.empty()
                           ? std::string()
                           : "The accounts file is not usable; the service's log says why");
    return false;
  }
  gint64 now_mono = g_get_monotonic_time();
  const char *authorization = soup_message_headers_get_one(
      soup_server_message_get_request_headers(message), "Authorization");
  if (!request.token && !authorization) {
    *fault = MakeFault(FaultKind::kNotAuthenticated);
    return false;
  }
  // Each proof that is present must hold; with both, the lower level of the two applies.
  Level granted = Level::kAdministrator;
  if (request.token) {
    Level ws = Level::kAnonymous;
    AuthResult result =
        ws_security_.Check(accounts_, *request.token, g_get_real_time(), now_mono, &ws);
    if (result != AuthResult::kOk) {
      *fault = MakeFault(FaultKind::kNotAuthenticated,
                         result == AuthResult::kStale      ? "Sender not Authorized: stale Created"
                         : result == AuthResult::kReplayed ? "Sender not Authorized: nonce replayed"
                                                           : std::string());
      return false;
    }
    granted = std::min(granted, ws);
  }
  if (authorization) {
    Level digest = Level::kAnonymous;
    AuthResult result =
        http_digest_.Check(accounts_, authorization, soup_server_message_get_method(message),
                           RequestTarget(message), now_mono, &digest);
    if (result != AuthResult::kOk) {
      *fault = MakeFault(FaultKind::kNotAuthenticated, result == AuthResult::kReplayed
                                                           ? "Sender not Authorized: nonce replayed"
                                                           : std::string());
      if (result == AuthResult::kStale) {
        // The right password on an old nonce: a fresh challenge marked stale.
        SendSoap(message, 401, WriteFault(*fault));
        soup_message_headers_replace(soup_server_message_get_response_headers(message),
                                     "WWW-Authenticate",
                                     http_digest_.Challenge(true, now_mono).c_str());
        fault->http_status = 0;
      }
      return false;
    }
    granted = std::min(granted, digest);
  }
  (void)path;
  *level = granted;
  return true;
}

void Server::Handle(SoupServerMessage *message, const char *path) {
  if (soup_server_message_get_status(message) != SOUP_STATUS_NONE || !IsServicePath(path)) {
    if (soup_server_message_get_status(message) == SOUP_STATUS_NONE)
      soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  SoupMessageBody *body = soup_server_message_get_request_body(message);
  g_autoptr(GBytes) bytes = soup_message_body_flatten(body);
  gsize length = 0;
  auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &length));
  Request request;
  Fault fault = MakeFault(FaultKind::kWellFormed);
  // An empty body without credentials is a client asking for the HTTP Digest challenge
  // (curl --digest sends one first).
  if (length == 0 && !soup_message_headers_get_one(soup_server_message_get_request_headers(message),
                                                   "Authorization")) {
    SendFault(message, MakeFault(FaultKind::kNotAuthenticated));
    return;
  }
  if (!ParseRequest(data ? data : "", length, &request, &fault)) {
    SendFault(message, fault);
    return;
  }
  const Operation *operation = FindOperation(request.ns, request.action);
  Level level = Level::kAnonymous;
  if (!operation || operation->level != Level::kAnonymous) {
    if (!Authenticate(message, path, request, &level, &fault)) {
      if (fault.http_status != 0) SendFault(message, fault);
      return;
    }
  }
  if (!operation) {
    SendFault(message, MakeFault(FaultKind::kActionNotSupported,
                                 "Optional Action Not Implemented: " + request.action));
    return;
  }
  if (level < operation->level) {
    SendFault(message, MakeFault(FaultKind::kNotAuthorized,
                                 std::string("Sender not Authorized: ") + operation->action +
                                     " needs an account of level " + LevelName(operation->level)));
    return;
  }
  operation->handler(new Call(this, message, std::move(request)));
}

}  // namespace onvif
