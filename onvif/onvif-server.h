/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The server object: the typed library's client and cameras, the accounts, the nonces seen
// and the HTTP server. Every request's state hangs off it; nothing lives in globals.
#ifndef VELMORA_ONVIF_SERVER_H
#define VELMORA_ONVIF_SERVER_H

#include <libsoup/soup.h>
#include <velmora-glib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "onvif-auth.h"
#include "onvif-fault.h"
#include "onvif-reply.h"
#include "onvif-request.h"
#include "onvif-spaces.h"

namespace onvif {

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";  // host:port; port 0 picks a free one
  std::string accounts_path = "/var/lib/velmora-onvif/accounts.conf";
  gint64 created_window_s = 300;     // WS-Security Created and HTTP Digest nonce lifetime
  guint default_timeout_ms = 10000;  // a ContinuousMove without Timeout
  guint max_timeout_ms = 600000;     // the longest Timeout accepted
  std::string panel_dir;             // the web panel's static files; empty: no panel
};

// Adds handlers to one of the daemon's HTTP servers (see Server::AddRoutes).
using RouteInstaller = std::function<void(SoupServer *soup)>;

class Server;

// One request on its way: parsed, authenticated, waiting for its handler's answer. A handler
// answers exactly once, with Answer or Fail, which sends the response and frees the call.
class Call {
 public:
  Call(Server *server, SoupServerMessage *message, Request request);
  ~Call();
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  Server *server() const { return server_; }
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
  SoupServerMessage *message_;  // a reference; nullptr once the connection finished with it
  gulong finished_id_ = 0;
  bool paused_ = false;
  Request request_;
};

// A camera as the service sees it: channel, the typed camera, its tokens.
struct Channel {
  int number;
  VelmoraCamera *camera;  // owned by the client
};

class Server {
 public:
  // Connects the typed library (VelmoraClient) and makes the HTTP server; nothing listens yet.
  static std::unique_ptr<Server> Create(const ServerOptions &options, GError **error);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Listens on options.listen; the URL of the device service afterwards in device_url().
  bool Listen(GError **error);
  const std::string &device_url() const { return device_url_; }

  const ServerOptions &options() const { return options_; }
  VelmoraClient *client() const { return client_; }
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
  // and the handler returns without touching it.
  bool CheckDigest(SoupServerMessage *message, Level *level, std::string *user);

 private:
  explicit Server(const ServerOptions &options);
  static void OnEarly(SoupServer *, SoupServerMessage *message, const char *, GHashTable *,
                      gpointer self);
  static void OnRequest(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                        gpointer self);
  void Handle(SoupServerMessage *message, const char *path);
  // Checks the request's credentials against the accounts. On failure *fault says why.
  bool Authenticate(SoupServerMessage *message, const char *path, const Request &request,
                    Level *level, Fault *fault);
  void SendFault(SoupServerMessage *message, const Fault &fault);
  // Reloads the accounts file when it changed; a problem is logged once.
  void RefreshAccounts();

  ServerOptions options_;
  VelmoraClient *client_ = nullptr;
  std::vector<Channel> channels_;
  SoupServer *soup_ = nullptr;
  std::string device_url_;
  Accounts accounts_;
  std::string accounts_problem_;  // why the accounts file was not used, or empty
  WsSecurity ws_security_;
  HttpDigest http_digest_;
  std::vector<RouteInstaller> route_installers_;
};

// Sends message a SOAP body with status (used by Call and for refusals before a Call exists).
void SendSoap(SoupServerMessage *message, guint status, const std::string &body);

}  // namespace onvif

#endif
