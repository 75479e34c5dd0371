/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The server object: the typed library's client and cameras, the accounts, the nonces seen
// and the workers, threads that each run a GMainContext and an HTTP server of their own on a
// socket of the same address (SO_REUSEPORT: the kernel spreads the connections). Every
// request's state hangs off it; nothing lives in globals.
#ifndef VELMORA_ONVIF_SERVER_H
#define VELMORA_ONVIF_SERVER_H

#include <libsoup/soup.h>
#include <velmora-glib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "onvif-auth.h"
#include "onvif-fault.h"
#include "onvif-reply.h"
#include "onvif-request.h"
#include "onvif-spaces.h"
#include "velmora_common/mutex.h"

namespace onvif {

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";  // host:port; port 0 picks a free one
  std::string accounts_path = "/var/lib/velmora-onvif/accounts.conf";
  gint64 created_window_s = 300;     // WS-Security Created and HTTP Digest nonce lifetime
  guint default_timeout_ms = 10000;  // a ContinuousMove without Timeout
  guint max_timeout_ms = 600000;     // the longest Timeout accepted
  std::string panel_dir;             // the web panel's static files; empty: no panel
  guint workers = 0;                 // threads serving HTTP; 0: DefaultWorkers()
};

// The workers when none are configured: one per core, at most kDefaultMaxWorkers.
constexpr guint kDefaultMaxWorkers = 8;
constexpr guint kMaxWorkers = 64;
guint DefaultWorkers();

// Adds handlers to one of the daemon's HTTP servers (see Server::AddRoutes).
using RouteInstaller = std::function<void(SoupServer *soup)>;

class Server;
class Worker;

// One request on its way: parsed, authenticated, waiting for its handler's answer. A handler
// answers exactly once, with Answer or Fail, which sends the response and frees the call.
class Call {
 public:
  Call(Server *server, Worker *worker, SoupServerMessage *message, Request request);
  ~Call();
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  Server *server() const { return server_; }
  // The worker whose thread runs the call; its handlers run there, and their asynchronous
  // calls complete there.
  Worker *worker() const { return worker_; }
  const Request &request() const { return request_; }
  xmlNode *op() const { return request_.operation; }
  // The local address the request came in on, for the service addresses of answers.
  std::string BaseUrl() const;

  // Handlers that answer after an asynchronous call pause first.
  void Pause();
  void Answer(Reply &reply);
  void Fail(const Fault &fault);
  void FailWith(const GError *error) { Fail(FaultFromError(error)); }

 private:
  void Send(guint status, const std::string &body);
  static void OnFinished(SoupServerMessage *message, gpointer self);
  Server *server_;
  Worker *worker_;
  SoupServerMessage *message_;  // a reference; nullptr once the connection finished with it
  gulong finished_id_ = 0;
  bool paused_ = false;
  Request request_;
};

// A camera's limits as the workers read them: a copy kept up to date in the client's thread,
// where the camera's limit properties change.
struct LimitsCell {
  velmora::Mutex mutex;
  Limits limits GUARDED_BY(mutex);
  bool known GUARDED_BY(mutex) = false;
};

// A camera as the service sees it: channel, the typed camera, its tokens.
struct Channel {
  int number;
  VelmoraCamera *camera;  // owned by the client
  // Its move capabilities, kept up to date in the client's thread (the getter is
  // thread-bound) for the workers to read.
  std::shared_ptr<std::atomic<guint>> move_capabilities;
  std::shared_ptr<LimitsCell> limits;
};

// One thread serving HTTP: its context (thread-default in it), its SoupServer, its socket.
class Worker {
 public:
  Worker(Server *server, guint index);
  ~Worker();
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  GMainContext *context() const { return context_; }
  SoupServer *soup() const { return soup_; }
  // Cancelled when the daemon stops, after the calls on their way have had their time: ends
  // what runs on after its answer (a ContinuousMove's call).
  GCancellable *stopping() const { return stopping_; }
  // Work on this worker's context that the stop waits for (calls, moves running on).
  void Hold() { held_++; }
  void Release() { held_--; }

 private:
  friend class Server;
  static gpointer Run(gpointer self);
  static gboolean OnAccept(GSocket *socket, GIOCondition condition, gpointer self);
  static void OnRequestStarted(SoupServer *, SoupServerMessage *message, gpointer self);
  static void OnRequestEnded(SoupServer *, SoupServerMessage *message, gpointer self);
  struct Connection;
  void Track(GSocket *socket, GSocketConnection *stream, GSocketAddress *remote);
  static void Forget(Connection *connection);
  static gboolean OnReadable(GSocket *, GIOCondition, gpointer connection);
  static gboolean OnWatchAgain(gpointer connection);
  static void Watch(Connection *connection);
  static void OnStreamGone(gpointer connection, GObject *);
  static gboolean OnStop(gpointer self);
  static gboolean OnStopTick(gpointer self);
  Server *server_;
  guint index_;
  GMainContext *context_;
  GMainLoop *loop_;
  SoupServer *soup_ = nullptr;
  GSocket *socket_ = nullptr;  // listening
  GSource *accept_source_ = nullptr;
  GSource *accept_again_ = nullptr;  // after EMFILE and the like, accepting resumes later
  // The connections it accepted, by their remote address object (the one their messages
  // give); the worker's thread only.
  std::unordered_map<GSocketAddress *, Connection *> connections_;
  GThread *thread_ = nullptr;
  GCancellable *stopping_;
  std::atomic<int> held_{0};
  // Set in the worker's thread only.
  gint64 stop_started_us_ = 0;
  gint64 disconnected_us_ = 0;
};

class Server {
 public:
  // Connects the typed library (VelmoraClient) and makes the HTTP server; nothing listens yet.
  static std::unique_ptr<Server> Create(const ServerOptions &options, GError **error);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Listens on options.listen and starts the workers; the URL of the device service afterwards
  // in device_url().
  bool Listen(GError **error);
  // Stops the workers: the calls on their way finish (for up to grace_ms), what still runs
  // is cancelled, the connections close, and every thread is joined. Idempotent.
  void Stop(guint grace_ms = 500);
  guint n_workers() const { return static_cast<guint>(workers_.size()); }
  const std::string &device_url() const { return device_url_; }

  const ServerOptions &options() const { return options_; }
  VelmoraClient *client() const { return client_; }
  // The client's preset count per camera, read in the client's thread at start.
  gint max_presets() const { return max_presets_; }
  const std::vector<Channel> &channels() const { return channels_; }
  // The channel a token names (prefix + channel number), or nullptr.
  const Channel *ChannelFor(const std::string &token, const char *prefix) const;
  // The camera's limits, from the status cache; false when it has none yet.
  bool LimitsFor(const Channel &channel, Limits *limits) const;

  // Routes served next to the SOAP services (the web panel and its API). The installer runs
  // once for every SoupServer the daemon runs, before any of them listens. A handler runs in
  // the thread of the server it was added to, with that server's context thread-default; the
  // same handlers may run in several such threads at once, so what they share must be
  // thread-safe.
  void AddRoutes(RouteInstaller installer);
  // HTTP Digest against the accounts, for those routes. True with the account's level and
  // name; else the response is set on message (401 with a challenge, or 403 with no account)
  // and the handler returns without touching it. Thread-safe.
  bool CheckDigest(SoupServerMessage *message, Level *level, std::string *user);

 private:
  friend class Worker;
  explicit Server(const ServerOptions &options);
  // The accounts as they are now (reloaded when the file changed), and why the file was not
  // used (empty when it was). Thread-safe; the snapshot stays valid while it is held.
  std::shared_ptr<const Accounts> CurrentAccounts(std::string *problem = nullptr);
  static void OnEarly(SoupServer *, SoupServerMessage *message, const char *, GHashTable *,
                      gpointer self);
  static void OnRequest(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                        gpointer self);
  void Handle(Worker *worker, SoupServerMessage *message, const char *path);
  // Checks the request's credentials against the accounts. On failure *fault says why.
  bool Authenticate(SoupServerMessage *message, const Request &request, Level *level, Fault *fault);
  void SendFault(SoupServerMessage *message, const Fault &fault);

  ServerOptions options_;
  VelmoraClient *client_ = nullptr;
  gint max_presets_ = 0;
  std::vector<Channel> channels_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool running_ = false;
  std::atomic<guint> stop_grace_ms_{500};  // set before the workers are told to stop
  std::string device_url_;
  velmora::Mutex accounts_mutex_;
  Accounts loader_ GUARDED_BY(accounts_mutex_);
  std::shared_ptr<const Accounts> accounts_ GUARDED_BY(accounts_mutex_);
  std::string accounts_problem_ GUARDED_BY(accounts_mutex_);  // why the file was not used
  // The accounts file's stat() stamp when loader_ last read it without a problem, so that a
  // request finding the file unchanged takes the mutex only to copy the snapshot.
  std::string accounts_stamp_ GUARDED_BY(accounts_mutex_);
  WsSecurity ws_security_;
  HttpDigest http_digest_;
};

// Sends message a SOAP body with status (used by Call and for refusals before a Call exists).
void SendSoap(SoupServerMessage *message, guint status, const std::string &body);

}  // namespace onvif

#endif
