/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The command sockets: one PtzSocketServer per channel, answering the library's request
// frames. Requests are served in the server's connection threads; whatever they change on
// the head is handed to the main loop.
#ifndef VELMORA_SIM_SOCKET_SIDE_H
#define VELMORA_SIM_SOCKET_SIDE_H

#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "simulator.h"
#include "velmora_common/mutex.h"
#include "velmora_common/ptz_socket_server.h"

namespace velmora_sim {

// Error payloads of the command sockets: this domain value and one of these codes.
constexpr gint32 kSocketErrorDomain = VELMORA_SIM_SOCKET_ERROR_DOMAIN;
constexpr gint32 kSocketErrorUnknownCommand = VELMORA_SIM_SOCKET_ERROR_UNKNOWN_COMMAND;
constexpr gint32 kSocketErrorMalformed = VELMORA_SIM_SOCKET_ERROR_MALFORMED;
constexpr gint32 kSocketErrorInvalidArgument = VELMORA_SIM_SOCKET_ERROR_INVALID_ARGUMENT;

class SocketSide {
 public:
  explicit SocketSide(Simulator *sim);
  // Stops the servers, unlinks the sockets and removes the folder made for this run.
  ~SocketSide();
  SocketSide(const SocketSide &) = delete;
  SocketSide &operator=(const SocketSide &) = delete;

  // Makes the socket folder and one listening socket per channel.
  bool Start(GError **error);
  // Path of the channel's socket, or nullptr.
  const char *Path(int channel) const;
  // A new descriptor connected to the channel's socket, or -1.
  gint ConnectFd(int channel);
  // Main loop: the head's position, as the extended move answers it.
  void UpdateSnapshot(int channel, const HeadPosition &where, bool moving);
  // Empties every channel's queue.
  void ResetQueues();

 private:
  struct ChannelSocket {
    SocketSide *self = nullptr;
    int number = 0;
    std::string path;
    PtzSocketServer *server = nullptr;  // main loop thread only
    // Guarded by SocketSide::mutex_.
    HeadPosition snapshot;
    std::vector<std::string> queue;  // caller tags, in order of joining
  };

  static GBytes *OnRequest(const guint8 *request, gsize length, gpointer user_data);
  static gboolean OnTasks(gpointer data);
  GBytes *Handle(ChannelSocket *channel, const guint8 *request, gsize length);
  // Runs task in the main loop's thread (callable from any thread).
  void Post(std::function<void()> task);
  void Restart(int channel);

  Simulator *sim_;
  std::string dir_;
  bool own_dir_ = false;
  std::vector<std::unique_ptr<ChannelSocket>> channels_;
  // Guards the snapshots and queues of every channel (ChannelSocket says which members), tasks_
  // and tasks_source_: the socket threads answer from them while the main loop updates them.
  // Lock order: a leaf; nothing else is locked while it is held.
  velmora::Mutex mutex_;
  std::vector<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  guint tasks_source_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora_sim

#endif
