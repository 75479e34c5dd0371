/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Records GLib log messages (criticals and warnings from g_return_if_fail_warning and
// friends) while in scope, instead of printing them.
#ifndef VELMORA_TESTS_LOG_CAPTURE_H
#define VELMORA_TESTS_LOG_CAPTURE_H

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

// Swaps GLib's default log handler for its own while an instance lives, and restores the previous
// one when the scope ends. GLib calls a plain function, so the handler finds the instance through
// a static pointer; one static mutex guards that pointer and the message list. Readers get a copy
// of the list, so logging may go on while they look at it.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(Mutex());
    Current() = this;
    previous_ = g_log_set_default_handler(&LogCapture::Handler, nullptr);
  }
  ~LogCapture() {
    std::lock_guard<std::mutex> lock(Mutex());
    g_log_set_default_handler(previous_, nullptr);
    Current() = nullptr;
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::string> Criticals() {
    std::lock_guard<std::mutex> lock(Mutex());
    return criticals_;
  }
  bool HasCritical(const std::string &fragment) {
    // Criticals() takes the lock itself; holding it here as well would deadlock, since the mutex
    // is not recursive.
    for (const auto &m : Criticals())
      if (m.find(fragment) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    criticals_.clear();
  }

 private:
  static void Handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
    (void)domain;
    std::lock_guard<std::mutex> lock(Mutex());
    // Messages of other levels, such as info and debug, are dropped: neither stored nor passed to
    // the previous handler.
    if (Current() != nullptr && (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)))
      Current()->criticals_.push_back(message);
  }
  static std::mutex &Mutex() {
    static std::mutex m;
    return m;
  }
  static LogCapture *&Current() {
    static LogCapture *c = nullptr;
    return c;
  }
  GLogFunc previous_ = nullptr;
  // Guarded by Mutex(): GLib may log from other threads.
  std::vector<std::string> criticals_;
};

#endif
