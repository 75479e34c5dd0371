/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the panel's source files share: the per-channel state, one API request on its way,
// JSON helpers and timers on the calling thread's context.
#ifndef VELMORA_ONVIF_PANEL_INTERNAL_H
#define VELMORA_ONVIF_PANEL_INTERNAL_H

#include <json-glib/json-glib.h>
#include <velmora_common/mutex.h>

#include <string>

#include "onvif-panel.h"

namespace onvif {

// What the panel knows of a channel beyond the status cache, shared by every thread.
struct Panel::ChannelState {
  velmora::Mutex mutex;
  // The running tour's cancellable (a reference), or nullptr. Cancelling is thread-safe; the
  // tour itself runs in the thread that started it.
  GCancellable *tour GUARDED_BY(mutex) = nullptr;
  // The preset the head is at, followed from the status: armed by an accepted goto, kept
  // while the head travels and then stays where it arrived, cleared by any other motion.
  enum class Phase { kNone, kGoing, kMoving, kArrived };
  Phase phase GUARDED_BY(mutex) = Phase::kNone;
  std::string preset GUARDED_BY(mutex);
  gint64 armed_us GUARDED_BY(mutex) = 0;
  double at_pan GUARDED_BY(mutex) = 0, at_tilt GUARDED_BY(mutex) = 0, at_zoom GUARDED_BY(mutex) = 0;

  ~ChannelState();
  // Ends the tour, if one runs (its run stops the head).
  void CancelTour();
  // Starts following preset as the current one; ClearPreset forgets it.
  void ArmPreset(const std::string &name);
  void ClearPreset();
  // Advances the preset's phase with a status read; the current preset, or "".
  std::string Observe(const VelmoraStatus *status);
  bool touring();
};

// Runs fn after ms on the calling thread's thread-default context (the HTTP server's).
GSource *AddTimer(guint ms, GSourceFunc fn, gpointer data);
void DropTimer(GSource **source);

// One API request; answered exactly once with Send, which frees it. A request answered later
// is paused meanwhile; if its client goes first the answer is dropped.
class ApiCall {
 public:
  ApiCall(Panel *panel, SoupServerMessage *message, const Channel *channel, std::string user,
          Level level);
  ~ApiCall();
  ApiCall(const ApiCall &) = delete;
  ApiCall &operator=(const ApiCall &) = delete;

  Panel *panel() const { return panel_; }
  const Channel *channel() const { return channel_; }
  const std::string &user() const { return user_; }
  Level level() const { return level_; }
  JsonObject *body() const { return body_; }
  void set_body(JsonNode *root);  // takes a reference

  void Pause();
  void Send(guint status, const std::string &json);
  void Ok(const std::string &json = "{}") { Send(200, json); }
  void Fail(guint status, const char *code, const std::string &message);
  // The typed library's error in words, with its status.
  void FailWith(const GError *error);

 private:
  static void OnFinished(SoupServerMessage *message, gpointer self);
  Panel *panel_;
  SoupServerMessage *message_;
  gulong finished_id_ = 0;
  bool paused_ = false;
  const Channel *channel_;
  std::string user_;
  Level level_;
  JsonNode *root_ = nullptr;
  JsonObject *body_ = nullptr;
};

// Sends a JSON body (API responses are never cached).
void SendJson(SoupServerMessage *message, guint status, const std::string &json);
std::string JsonError(const char *code, const std::string &message);
// A JSON string literal.
std::string JsonString(const std::string &text);
// A finite number as JSON ("null" otherwise).
std::string JsonNumber(double value);

// The API's routes (onvif-panel-api.cpp): path below "/api/", after the origin and account
// checks. Answers message (now or later).
void HandleApi(Panel *panel, SoupServerMessage *message, const std::string &path,
               const std::string &user, Level level);

// The limit on a request body.
constexpr gsize kMaxApiBody = 4096;

}  // namespace onvif

#endif
