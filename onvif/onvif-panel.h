/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The web panel: its static files under /panel/, the JSON API under /api/ and the WebSocket
// at /api/events that pushes the heads' status (docs/panel.md). Installed on every HTTP
// server of the daemon through Server::AddRoutes; the same handlers may run in several
// threads at once, so what they share is either immutable after Create or behind a Mutex.
#ifndef VELMORA_ONVIF_PANEL_H
#define VELMORA_ONVIF_PANEL_H

#include <glib.h>
#include <libsoup/soup.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "onvif-server.h"

namespace onvif {

struct PanelOptions {
  std::string dir;              // the static files; empty: the API alone
  guint move_timeout_ms = 600;  // the dead man: a continuous move's bound when none is given
  static constexpr guint kMinMoveTimeoutMs = 200;
  static constexpr guint kMaxMoveTimeoutMs = 1000;
};

class Panel {
 public:
  // Reads the static files and snapshots what is thread-bound in the typed library (the
  // preset limit, the Coordinator's presence is then followed on the client context). Call
  // in the client's thread. Fails when options.dir is set but cannot be read.
  static std::unique_ptr<Panel> Create(Server *server, const PanelOptions &options, GError **error);
  ~Panel();
  Panel(const Panel &) = delete;
  Panel &operator=(const Panel &) = delete;

  // The RouteInstaller: adds /panel, /api and /api/events to soup.
  void Install(SoupServer *soup);

  // Internal, for the handlers in onvif-panel*.cpp.
  struct StaticFile {
    GBytes *bytes;  // owned
    const char *type;
  };
  struct ChannelState;
  Server *server() const { return server_; }
  const PanelOptions &options() const { return options_; }
  int max_presets() const { return max_presets_; }
  bool coordinator_running() const { return coordinator_running_.load(); }
  // The CSRF token of an account: an HMAC of its name under this process's key.
  std::string CsrfToken(const std::string &user) const;
  const StaticFile *FindFile(const std::string &name) const;
  ChannelState *StateFor(int channel) const;

 private:
  explicit Panel(Server *server, const PanelOptions &options);
  bool LoadFiles(GError **error);
  static void OnRunningChanged(GObject *client, GParamSpec *, gpointer self);

  Server *server_;
  PanelOptions options_;
  int max_presets_ = 0;
  std::atomic<bool> coordinator_running_{true};
  VelmoraClient *client_ = nullptr;
  gulong running_id_ = 0;
  guint8 key_[32];
  std::map<std::string, StaticFile> files_;
  std::vector<std::unique_ptr<ChannelState>> states_;
};

}  // namespace onvif

#endif
