/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif-server.h"

#include <errno.h>
#include <glib/gstdio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

// bind(2) with SO_REUSEADDR, and SO_REUSEPORT when several sockets share the address.
// (g_socket_bind() clears SO_REUSEPORT on a TCP socket.)
bool BindShared(GSocket *socket, GSocketAddress *address, bool shared, GError **error) {
  if (!g_socket_set_option(socket, SOL_SOCKET, SO_REUSEADDR, 1, error)) return false;
  if (shared && !g_socket_set_option(socket, SOL_SOCKET, SO_REUSEPORT, 1, error)) return false;
  struct sockaddr_storage native;
  gssize length = g_socket_address_get_native_size(address);
  if (length < 0 || !g_socket_address_to_native(address, &native, sizeof native, error))
    return false;
  if (bind(g_socket_get_fd(socket), reinterpret_cast<struct sockaddr *>(&native),
           static_cast<socklen_t>(length)) != 0) {
    int saved = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "Error binding to address %s: %s",
                HostPort(address).c_str(), g_strerror(saved));
    return false;
  }
  return true;
}

// A listener for the SoupServer that never accepts: libsoup keeps a connection alive after a
// request only while its server has a listener, and the worker accepts its connections
// itself (Worker::OnAccept). A loopback socket that stops listening at once (shutdown(2)).
bool AddInertListener(SoupServer *soup, GMainContext *context, GError **error) {
  g_autoptr(GSocket) socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
  if (!socket) return false;
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  g_autoptr(GSocketAddress) address = g_inet_socket_address_new(loopback, 0);
  if (!g_socket_bind(socket, address, FALSE, error) || !g_socket_listen(socket, error))
    return false;
  g_main_context_push_thread_default(context);
  gboolean listening =
      soup_server_listen_socket(soup, socket, static_cast<SoupServerListenOptions>(0), error);
  g_main_context_pop_thread_default(context);
  if (!listening) return false;
  if (shutdown(g_socket_get_fd(socket), SHUT_RDWR) != 0) {
    int saved = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "shutdown: %s", g_strerror(saved));
    return false;
  }
  return true;
}

void OnCapabilities(VelmoraCamera *camera, GParamSpec *, gpointer data) {
  static_cast<std::shared_ptr<std::atomic<guint>> *>(data)->get()->store(
      static_cast<guint>(velmora_camera_get_move_capabilities(camera)));
}

void DropCapabilities(gpointer data, GClosure *) {
  delete static_cast<std::shared_ptr<std::atomic<guint>> *>(data);
}

// In the client's thread: the camera's limits into the cell the workers read.
void CopyLimits(VelmoraCamera *camera, LimitsCell *cell) {
  Limits l;
  bool known = velmora_camera_get_limits(camera, &l.pan_min, &l.pan_max, &l.tilt_min, &l.tilt_max,
                                         &l.zoom_min, &l.zoom_max);
  velmora::MutexLocker locker(cell->mutex);
  cell->limits = l;
  cell->known = known;
}

void OnLimits(VelmoraCamera *camera, GParamSpec *pspec, gpointer data) {
  // Only the limit properties (pan-min ... zoom-max) change the copy.
  if (!g_str_has_suffix(pspec->name, "-min") && !g_str_has_suffix(pspec->name, "-max")) return;
  CopyLimits(camera, static_cast<std::shared_ptr<LimitsCell> *>(data)->get());
}

void DropLimits(gpointer data, GClosure *) {
  delete static_cast<std::shared_ptr<LimitsCell> *>(data);
}

}  // namespace

guint DefaultWorkers() { return std::clamp<guint>(g_get_num_processors(), 1, kDefaultMaxWorkers); }

void SendSoap(SoupServerMessage *message, guint status, const std::string &body) {
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "application/soap+xml; charset=utf-8", SOUP_MEMORY_COPY,
                                   body.data(), body.size());
}

Call::Call(Server *server, Worker *worker, SoupServerMessage *message, Request request)
    : server_(server),
      worker_(worker),
      message_(SOUP_SERVER_MESSAGE(g_object_ref(message))),
      request_(std::move(request)) {
  worker_->Hold();
}

Call::~Call() {
  if (message_) {
    if (finished_id_) g_signal_handler_disconnect(message_, finished_id_);
    g_object_unref(message_);
  }
  worker_->Release();
}

void Call::OnFinished(SoupServerMessage *message, gpointer self) {
  // The client went away while the call was paused: the answer has nowhere to go.
  auto *call = static_cast<Call *>(self);
  g_signal_handler_disconnect(message, call->finished_id_);
  call->finished_id_ = 0;
  g_object_unref(call->message_);
  call->message_ = nullptr;
}

std::string Call::BaseUrl() const {
  if (!message_) return "http://127.0.0.1";
  return "http://" + HostPort(soup_server_message_get_local_address(message_));
}

void Call::Pause() {
  if (message_ && !paused_) {
    // Only a paused call can outlive its message; one answered in its handler needs no watch
    // (and the signal's connection takes GObject's process-wide signal lock).
    finished_id_ = g_signal_connect(message_, "finished", G_CALLBACK(OnFinished), this);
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

Worker::Worker(Server *server, guint index)
    : server_(server),
      index_(index),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)),
      stopping_(g_cancellable_new()) {
  // Made with its context thread-default, as it will run.
  g_main_context_push_thread_default(context_);
  soup_ = soup_server_new("server-header", "velmora-onvif ", nullptr);
  for (const char *path : kServicePaths) {
    soup_server_add_early_handler(soup_, path, Server::OnEarly, this, nullptr);
    soup_server_add_handler(soup_, path, Server::OnRequest, this, nullptr);
  }
  g_signal_connect(soup_, "request-started", G_CALLBACK(OnRequestStarted), this);
  g_signal_connect(soup_, "request-finished", G_CALLBACK(OnRequestEnded), this);
  g_signal_connect(soup_, "request-aborted", G_CALLBACK(OnRequestEnded), this);
  g_main_context_pop_thread_default(context_);
}

Worker::~Worker() {
  // The thread has ended (Server::Stop); what is left goes with the context.
  g_main_context_push_thread_default(context_);
  for (GSource *source : {accept_source_, accept_again_}) {
    if (source) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }
  // The records of connections that outlived the loop go with the server's streams.
  g_clear_object(&soup_);
  while (!connections_.empty()) Forget(connections_.begin()->second);
  g_clear_object(&socket_);
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_object_unref(stopping_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Connections are accepted here and handed to the SoupServer as streams, rather than through
// soup_server_listen_socket(): libsoup 3.2's listener keeps a reference to every socket it
// accepts, so each one leaks when it closes. (The SoupServer still has a listener, an inert one:
// it keeps connections alive between requests only while it has one.)
gboolean Worker::OnAccept(GSocket *, GIOCondition, gpointer self) {
  auto *worker = static_cast<Worker *>(self);
  for (;;) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSocket) client = g_socket_accept(worker->socket_, nullptr, &error);
    if (!client) {
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return G_SOURCE_CONTINUE;
      // Out of descriptors, say: accepting pauses for a while rather than spinning.
      g_message("accepting a connection: %s", error->message);
      g_source_destroy(worker->accept_source_);
      g_source_unref(worker->accept_source_);
      worker->accept_source_ = nullptr;
      worker->accept_again_ = g_timeout_source_new(100);
      g_source_set_callback(
          worker->accept_again_,
          [](gpointer data) -> gboolean {
            auto *w = static_cast<Worker *>(data);
            g_source_unref(w->accept_again_);
            w->accept_again_ = nullptr;
            w->accept_source_ = g_socket_create_source(w->socket_, G_IO_IN, nullptr);
            g_source_set_callback(w->accept_source_, G_SOURCE_FUNC(Worker::OnAccept), w, nullptr);
            g_source_attach(w->accept_source_, w->context_);
            return G_SOURCE_REMOVE;
          },
          worker, nullptr);
      g_source_attach(worker->accept_again_, worker->context_);
      return G_SOURCE_REMOVE;
    }
    g_socket_set_option(client, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
    g_autoptr(GSocketConnection) connection = g_socket_connection_factory_create_connection(client);
    g_autoptr(GSocketAddress) local = g_socket_get_local_address(client, nullptr);
    g_autoptr(GSocketAddress) remote = g_socket_get_remote_address(client, nullptr);
    if (!local || !remote) continue;  // gone already
    // Tracked first: the server may read a request that is there already while it accepts.
    worker->Track(client, connection, remote);
    if (!soup_server_accept_iostream(worker->soup_, G_IO_STREAM(connection), local, remote,
                                     &error)) {
      g_message("accepting a connection: %s", error->message);
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    }
  }
}

// A connection the worker accepted. libsoup 3.2 never closes a connection whose client closes
// it between requests (it stops reading and keeps it, in CLOSE-WAIT with its descriptor, until
// the server disconnects): the worker watches each one, and closes it when the client has
// closed and no request is on its way on it. What libsoup keeps of it (a couple of KiB) stays
// until the server goes.
struct Worker::Connection {
  Worker *worker;
  GSocket *socket;            // owned by stream
  GSocketConnection *stream;  // a weak reference: libsoup owns it
  GSocketAddress *key;        // a reference
  int requests = 0;           // started and not ended
  GSource *watch = nullptr;
};

void Worker::Track(GSocket *socket, GSocketConnection *stream, GSocketAddress *remote) {
  auto *connection = new Connection{this, socket, stream, G_SOCKET_ADDRESS(g_object_ref(remote))};
  // The record holds its key, so no two records share one.
  connections_.emplace(connection->key, connection);
  g_object_weak_ref(G_OBJECT(stream), OnStreamGone, connection);
  Watch(connection);
}

void Worker::Watch(Connection *connection) {
  // Below the default priority: libsoup's own reading of the socket comes first.
  connection->watch = g_socket_create_source(
      connection->socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_priority(connection->watch, G_PRIORITY_LOW);
  g_source_set_callback(connection->watch, G_SOURCE_FUNC(OnReadable), connection, nullptr);
  g_source_attach(connection->watch, connection->worker->context_);
}

// Drops the worker's record (not the connection).
void Worker::Forget(Connection *connection) {
  if (connection->watch) {
    g_source_destroy(connection->watch);
    g_source_unref(connection->watch);
  }
  if (connection->stream)
    g_object_weak_unref(G_OBJECT(connection->stream), OnStreamGone, connection);
  auto it = connection->worker->connections_.find(connection->key);
  if (it != connection->worker->connections_.end() && it->second == connection)
    connection->worker->connections_.erase(it);
  g_object_unref(connection->key);
  delete connection;
}

void Worker::OnStreamGone(gpointer data, GObject *) {
  auto *connection = static_cast<Connection *>(data);
  connection->stream = nullptr;
  Forget(connection);
}

gboolean Worker::OnReadable(GSocket *, GIOCondition, gpointer data) {
  auto *connection = static_cast<Connection *>(data);
  if (g_socket_is_closed(connection->socket)) {
    g_source_unref(connection->watch);
    connection->watch = nullptr;
    Forget(connection);
    return G_SOURCE_REMOVE;
  }
  char byte;
  ssize_t n = recv(g_socket_get_fd(connection->socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n <= 0 && connection->requests == 0) {
    // The client has gone and nothing is on its way: the descriptor is closed now.
    g_io_stream_close(G_IO_STREAM(connection->stream), nullptr, nullptr);
    g_source_unref(connection->watch);
    connection->watch = nullptr;
    Forget(connection);
    return G_SOURCE_REMOVE;
  }
  // A request arriving (libsoup reads it) or on its way: looked at again in a while, rather
  // than each time the socket is readable meanwhile.
  g_source_unref(connection->watch);
  connection->watch = g_timeout_source_new(100);
  g_source_set_callback(connection->watch, OnWatchAgain, connection, nullptr);
  g_source_attach(connection->watch, connection->worker->context_);
  return G_SOURCE_REMOVE;
}

gboolean Worker::OnWatchAgain(gpointer data) {
  auto *connection = static_cast<Connection *>(data);
  g_source_unref(connection->watch);
  Watch(connection);
  return G_SOURCE_REMOVE;
}

void Worker::OnRequestStarted(SoupServer *, SoupServerMessage *message, gpointer self) {
  auto *worker = static_cast<Worker *>(self);
  auto it = worker->connections_.find(soup_server_message_get_remote_address(message));
  if (it != worker->connections_.end()) it->second->requests++;
}

void Worker::OnRequestEnded(SoupServer *, SoupServerMessage *message, gpointer self) {
  auto *worker = static_cast<Worker *>(self);
  auto it = worker->connections_.find(soup_server_message_get_remote_address(message));
  if (it != worker->connections_.end() && it->second->requests > 0) it->second->requests--;
}

gpointer Worker::Run(gpointer self) {
  auto *worker = static_cast<Worker *>(self);
  g_main_context_push_thread_default(worker->context_);
  g_main_loop_run(worker->loop_);
  g_main_context_pop_thread_default(worker->context_);
  return nullptr;
}

gboolean Worker::OnStop(gpointer self) {
  auto *worker = static_cast<Worker *>(self);
  worker->stop_started_us_ = g_get_monotonic_time();
  g_autoptr(GSource) tick = g_timeout_source_new(5);
  g_source_set_callback(tick, OnStopTick, worker, nullptr);
  g_source_attach(tick, worker->context_);
  return G_SOURCE_REMOVE;
}

// The stop, a step every few milliseconds: calls on their way finish (for the grace time),
// then what runs on is cancelled and the server disconnects its listener and its clients;
// the loop ends when nothing is held and the connections have had their time to close.
gboolean Worker::OnStopTick(gpointer self) {
  auto *worker = static_cast<Worker *>(self);
  gint64 now = g_get_monotonic_time();
  guint grace_ms = worker->server_->stop_grace_ms_;
  if (!worker->disconnected_us_) {
    if (worker->held_.load() > 0 && now - worker->stop_started_us_ < grace_ms * 1000ll)
      return G_SOURCE_CONTINUE;
    g_cancellable_cancel(worker->stopping_);
    if (worker->accept_source_) g_source_destroy(worker->accept_source_);
    if (worker->accept_again_) g_source_destroy(worker->accept_again_);
    g_socket_close(worker->socket_, nullptr);
    soup_server_disconnect(worker->soup_);
    worker->disconnected_us_ = now;
    return G_SOURCE_CONTINUE;
  }
  // A cancelled move completes when its stop is answered; a few seconds at most.
  bool waiting = worker->held_.load() > 0 && now - worker->disconnected_us_ < 5 * G_USEC_PER_SEC;
  if (waiting || now - worker->disconnected_us_ < 50 * 1000) return G_SOURCE_CONTINUE;
  g_main_loop_quit(worker->loop_);
  return G_SOURCE_REMOVE;
}

Server::Server(const ServerOptions &options)
    : options_(options),
      accounts_(std::make_shared<Accounts>()),
      ws_security_(options.created_window_s),
      http_digest_(kRealm, options.created_window_s) {}

Server::~Server() {
  Stop();
  workers_.clear();
  channels_.clear();
  g_clear_object(&client_);
}

std::unique_ptr<Server> Server::Create(const ServerOptions &options, GError **error) {
  std::unique_ptr<Server> server(new Server(options));
  server->client_ = velmora_client_new(error);
  if (!server->client_) return nullptr;
  velmora_client_set_caller_tag(server->client_, "velmora-onvif");
  server->max_presets_ = velmora_client_get_max_presets(server->client_);
  int n = velmora_client_get_n_channels(server->client_);
  for (int channel = 1; channel <= n; channel++) {
    VelmoraCamera *camera = velmora_client_get_camera(server->client_, channel, error);
    if (!camera) return nullptr;
    auto caps = std::make_shared<std::atomic<guint>>(
        static_cast<guint>(velmora_camera_get_move_capabilities(camera)));
    // Notified in the client's thread; the shared value outlives the camera's handlers (the
    // channel holds it until the client, which owns the camera, goes).
    g_signal_connect_data(camera, "notify::move-capabilities", G_CALLBACK(OnCapabilities),
                          new std::shared_ptr<std::atomic<guint>>(caps), DropCapabilities,
                          static_cast<GConnectFlags>(0));
    auto limits = std::make_shared<LimitsCell>();
    CopyLimits(camera, limits.get());
    g_signal_connect_data(camera, "notify", G_CALLBACK(OnLimits),
                          new std::shared_ptr<LimitsCell>(limits), DropLimits,
                          static_cast<GConnectFlags>(0));
    server->channels_.push_back(Channel{channel, camera, caps, limits});
  }
  guint workers = options.workers ? std::min(options.workers, kMaxWorkers) : DefaultWorkers();
  for (guint i = 0; i < workers; i++)
    server->workers_.push_back(std::make_unique<Worker>(server.get(), i));
  return server;
}

bool Server::Listen(GError **error) {
  g_return_val_if_fail(!running_, FALSE);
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
  guint port = g_network_address_get_port(network);
  // A socket per worker on the same address; with port 0 the first bind picks the port and
  // the others take the same one. Our own sockets also for a listen backlog that takes many
  // clients connecting at once (GSocket's default is 10).
  for (auto &worker : workers_) {
    g_autoptr(GSocketAddress) address = g_inet_socket_address_new(inet, port);
    g_autoptr(GSocket) socket = g_socket_new(g_inet_address_get_family(inet), G_SOCKET_TYPE_STREAM,
                                             G_SOCKET_PROTOCOL_TCP, error);
    if (!socket) return false;
    g_socket_set_listen_backlog(socket, 256);
    if (!BindShared(socket, address, workers_.size() > 1, error) || !g_socket_listen(socket, error))
      return false;
    g_autoptr(GSocketAddress) bound = g_socket_get_local_address(socket, error);
    if (!bound) return false;
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    if (!AddInertListener(worker->soup_, worker->context_, error)) return false;
    g_socket_set_blocking(socket, FALSE);
    worker->socket_ = static_cast<GSocket *>(g_steal_pointer(&socket));
    // The worker accepts its connections itself, on its context (see OnAccept).
    worker->accept_source_ = g_socket_create_source(worker->socket_, G_IO_IN, nullptr);
    g_source_set_callback(worker->accept_source_, G_SOURCE_FUNC(Worker::OnAccept), worker.get(),
                          nullptr);
    g_source_attach(worker->accept_source_, worker->context_);
  }
  g_autofree char *host = g_inet_address_to_string(inet);
  g_autofree char *url =
      g_strdup_printf(g_inet_address_get_family(inet) == G_SOCKET_FAMILY_IPV6 ? "http://[%s]:%u%s"
                                                                              : "http://%s:%u%s",
                      host, port, kServicePaths[0]);
  device_url_ = url;
  for (auto &worker : workers_) {
    g_autofree char *name = g_strdup_printf("onvif-worker-%u", worker->index_);
    worker->thread_ = g_thread_new(name, Worker::Run, worker.get());
  }
  running_ = true;
  return true;
}

void Server::Stop(guint grace_ms) {
  if (!running_) return;
  running_ = false;
  stop_grace_ms_ = grace_ms;
  for (auto &worker : workers_)
    g_main_context_invoke(worker->context_, Worker::OnStop, worker.get());
  for (auto &worker : workers_) {
    g_thread_join(worker->thread_);
    worker->thread_ = nullptr;
  }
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
  velmora::MutexLocker locker(channel.limits->mutex);
  if (!channel.limits->known) return false;
  *limits = channel.limits->limits;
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
  Server *server = static_cast<Worker *>(self)->server_;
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
  auto *worker = static_cast<Worker *>(self);
  worker->server_->Handle(worker, message, path);
}

std::shared_ptr<const Accounts> Server::CurrentAccounts(std::string *problem) {
  // The file's identity and times, taken before the mutex: workers do not queue behind each
  // other's system call, and an unchanged file needs nothing more.
  GStatBuf st;
  std::string stamp = "missing";
  if (g_stat(options_.accounts_path.c_str(), &st) == 0) {
    char text[160];
    g_snprintf(text, sizeof text, "%ju:%ju:%jd:%ld.%ld:%ld.%ld", static_cast<uintmax_t>(st.st_dev),
               static_cast<uintmax_t>(st.st_ino), static_cast<intmax_t>(st.st_size),
               static_cast<long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
               static_cast<long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    stamp = text;
  }
  velmora::MutexLocker lock(accounts_mutex_);
  if (!accounts_stamp_.empty() && stamp == accounts_stamp_) {
    if (problem) problem->clear();
    return accounts_;
  }
  g_autoptr(GError) error = nullptr;
  guint64 generation = loader_.generation();
  if (!loader_.Refresh(options_.accounts_path, &error)) {
    // Logged once per problem.
    if (accounts_problem_ != error->message) g_warning("%s", error->message);
    accounts_problem_ = error->message;
    accounts_stamp_.clear();
  } else {
    accounts_problem_.clear();
    // Refresh looked again: a change made since the stat above is seen by the next request.
    accounts_stamp_ = stamp;
  }
  // A copy for the readers: a reload never changes the accounts a check is using.
  if (loader_.generation() != generation) accounts_ = std::make_shared<const Accounts>(loader_);
  if (problem) *problem = accounts_problem_;
  return accounts_;
}

void Server::AddRoutes(RouteInstaller installer) {
  g_return_if_fail(!running_);
  for (auto &worker : workers_) {
    g_main_context_push_thread_default(worker->context_);
    installer(worker->soup_);
    g_main_context_pop_thread_default(worker->context_);
  }
}

bool Server::CheckDigest(SoupServerMessage *message, Level *level, std::string *user) {
  std::shared_ptr<const Accounts> accounts = CurrentAccounts();
  SoupMessageHeaders *response = soup_server_message_get_response_headers(message);
  if (accounts->empty()) {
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
    result = http_digest_.Check(*accounts, authorization, soup_server_message_get_method(message),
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

bool Server::Authenticate(SoupServerMessage *message, const Request &request, Level *level,
                          Fault *fault) {
  std::string problem;
  std::shared_ptr<const Accounts> accounts = CurrentAccounts(&problem);
  if (accounts->empty()) {
    *fault =
        MakeFault(FaultKind::kNoAccount,
                  problem.empty() ? std::string()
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
        ws_security_.Check(*accounts, *request.token, g_get_real_time(), now_mono, &ws);
    if (result != AuthResult::kOk) {
      *fault = MakeFault(FaultKind::kNotAuthenticated,
                         result == AuthResult::kStale      ? "Sender not Authorized: stale Created"
                         : result == AuthResult::kReplayed ? "Sender not Authorized: nonce replayed"
                         : result == AuthResult::kBusy
                             ? "Sender not Authorized: too many nonces in the Created window"
                             : std::string());
      return false;
    }
    granted = std::min(granted, ws);
  }
  if (authorization) {
    Level digest = Level::kAnonymous;
    AuthResult result =
        http_digest_.Check(*accounts, authorization, soup_server_message_get_method(message),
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
  *level = granted;
  return true;
}

void Server::Handle(Worker *worker, SoupServerMessage *message, const char *path) {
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
    if (!Authenticate(message, request, &level, &fault)) {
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
  operation->handler(new Call(this, worker, message, std::move(request)));
}

}  // namespace onvif
