/* SPDX-License-Identifier: LGPL-2.1-or-later */
// HTTP and WebSocket clients for the panel's API (HTTP Digest through libsoup), and the
// simulator's control interface over the private bus.
#ifndef VELMORA_TESTS_PANEL_SUPPORT_H
#define VELMORA_TESTS_PANEL_SUPPORT_H

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <map>
#include <string>
#include <vector>

struct HttpAnswer {
  guint status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const char *name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One keep-alive session; credentials are given per request (none: no answer to a
// challenge).
class PanelClient {
 public:
  explicit PanelClient(std::string base);
  ~PanelClient();
  PanelClient(const PanelClient &) = delete;
  PanelClient &operator=(const PanelClient &) = delete;

  struct Request {
    std::string method = "GET";
    std::string path;
    std::string body;
    std::string content_type = "application/json";
    std::string user, password;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  HttpAnswer Send(const Request &request);
  // A request of user's own page: its Origin and its CSRF token (fetched once per user).
  HttpAnswer Post(const std::string &path, const std::string &body, const std::string &user,
                  const std::string &password);
  HttpAnswer Get(const std::string &path, const std::string &user, const std::string &password);
  std::string Token(const std::string &user, const std::string &password);
  const std::string &base() const { return base_; }
  std::string origin() const { return base_; }

 private:
  // One session per account: a session answers later challenges with the credentials it
  // used before, so accounts never share one.
  SoupSession *SessionFor(const std::string &user);
  std::string base_;
  std::map<std::string, SoupSession *> sessions_;
  std::map<std::string, std::string> tokens_;
};

// A WebSocket to /api/events on a private main context; frames are collected as they come
// while Pump runs.
class EventsSocket {
 public:
  EventsSocket();
  ~EventsSocket();
  EventsSocket(const EventsSocket &) = delete;
  EventsSocket &operator=(const EventsSocket &) = delete;
  // True when the handshake succeeded; else *status holds the HTTP status.
  bool Open(const std::string &base, const std::string &user, const std::string &password,
            const char *origin, guint *status);
  // Runs the context for ms milliseconds.
  void Pump(guint ms);
  struct Frame {
    gint64 at_us;
    std::string text;
  };
  const std::vector<Frame> &frames() const { return frames_; }

 private:
  static void OnMessage(SoupWebsocketConnection *, gint type, GBytes *message, gpointer self);
  GMainContext *context_;
  SoupSession *session_ = nullptr;
  SoupWebsocketConnection *ws_ = nullptr;
  std::vector<Frame> frames_;
};

// The simulator's control interface (docs/simulator.md, "Control interface").
struct SimHead {
  double pan = 0, tilt = 0, zoom = 0;
  bool moving = false;
};
SimHead SimPosition(int channel);
void SimControl(const char *method, GVariant *args);
// The member names of the calls the simulator received since the last ClearCalls; a stop
// is "MovePTZ(stop)".
std::vector<std::string> SimCalls();

// A number member of a flat JSON text ("key": 1.5), or NaN.
double JsonNumberOf(const std::string &json, const std::string &key);
std::string JsonStringOf(const std::string &json, const std::string &key);

#endif
