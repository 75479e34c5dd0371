// SPDX-License-Identifier: LGPL-2.1-or-later
// Command socket side of the simulator: one socket server per channel, the folder that holds
// the sockets, and the hand-over of tasks to the main loop. socket_commands.cpp answers the
// requests.
#include "socket_side.h"

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "faults.h"

namespace velmora_sim {

namespace {

// Removes the socket folders that simulators killed without a chance to clean up (SIGKILL)
// left in base: folders "velmora-sim-<pid>-XXXXXX" of this user whose process is gone and
// that hold nothing but "ch<N>.sock" sockets.
void remove_stale_folders(const char *base) {
  g_autoptr(GDir) dir = g_dir_open(base, 0, nullptr);
  if (dir == nullptr) return;
  const gchar *entry = nullptr;
  while ((entry = g_dir_read_name(dir)) != nullptr) {
    int pid = 0, end = 0;
    // sscanf returns 1 because the suppressed field and %n are not counted. If matching stops
    // before %n, end stays 0 and entry[0] is not the terminator, so the name is refused. For
    // "velmora-sim-4242-aB3xYz" pid is 4242 and end is 23, the length of the name. A pid of 0 or
    // less must not reach kill(), where it addresses process groups.
    if (sscanf(entry, "velmora-sim-%d-%*6[A-Za-z0-9]%n", &pid, &end) != 1 || entry[end] != '\0' ||
        pid <= 0)
      continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    g_autofree gchar *path = g_build_filename(base, entry, nullptr);
    struct stat st;
    // lstat does not follow links, so a symbolic link with a matching name is not taken for a
    // folder.
    if (g_lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
    g_autoptr(GDir) inner = g_dir_open(path, 0, nullptr);
    if (inner == nullptr) continue;
    // Paths are collected first and unlinked only after the whole folder has been checked, so one
    // foreign entry leaves everything in it untouched. An empty folder passes and is removed.
    std::vector<std::string> sockets;
    bool only_sockets = true;
    const gchar *file = nullptr;
    while ((file = g_dir_read_name(inner)) != nullptr) {
      int n = 0, file_end = 0;
      g_autofree gchar *file_path = g_build_filename(path, file, nullptr);
      struct stat fst;
      if (sscanf(file, "ch%d.sock%n", &n, &file_end) != 1 || file[file_end] != '\0' ||
          g_lstat(file_path, &fst) != 0 || !S_ISSOCK(fst.st_mode)) {
        only_sockets = false;
        break;
      }
      sockets.push_back(file_path);
    }
    if (!only_sockets) continue;
    for (const std::string &socket : sockets) g_unlink(socket.c_str());
    g_rmdir(path);
  }
}

}  // namespace

SocketSide::SocketSide(Simulator *sim) : sim_(sim) {}

// The ChannelSocket objects must outlive their servers, which hold them as callback data;
// channels_ itself is destroyed only after this body. A server is null here when Restart could not
// reopen it.
SocketSide::~SocketSide() {
  // Servers first: once their threads are joined nothing posts tasks any more.
  for (auto &channel : channels_) {
    if (channel->server != nullptr) ptz_socket_server_free(channel->server);
    channel->server = nullptr;
    g_unlink(channel->path.c_str());
  }
  {
    velmora::MutexLocker locker(mutex_);
    // The pending idle source holds this as its data, so it must go before the object does. Tasks
    // still waiting are dropped without being run.
    if (tasks_source_ != 0) g_source_remove(tasks_source_);
    tasks_source_ = 0;
    tasks_.clear();
  }
  // rmdir needs an empty folder, hence the unlinking above. A folder named in the options is left
  // in place.
  if (own_dir_) g_rmdir(dir_.c_str());
}

// When this returns false, channels opened before the failure stay in channels_, and the
// destructor closes them.
bool SocketSide::Start(GError **error) {
  if (!sim_->options.socket_dir.empty()) {
    dir_ = sim_->options.socket_dir;
    if (g_mkdir_with_parents(dir_.c_str(), 0700) != 0) {
      // errno is saved first because the calls that build the message may change it.
      int e = errno;
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e),
                  "Cannot make the socket folder %s: %s", dir_.c_str(), g_strerror(e));
      return false;
    }
  } else {
    // $XDG_RUNTIME_DIR when it is usable, else the temporary folder.
    const char *runtime = g_getenv("XDG_RUNTIME_DIR");
    const char *bases[] = {runtime != nullptr && runtime[0] != '\0' ? runtime : nullptr,
                           g_get_tmp_dir()};
    g_autofree gchar *name = g_strdup_printf("velmora-sim-%d-XXXXXX", static_cast<int>(getpid()));
    int e = 0;
    for (const char *base : bases) {
      if (base == nullptr) continue;
      remove_stale_folders(base);
      // g_mkdtemp_full overwrites the X characters in place, so each base gets a fresh copy of the
      // template.
      g_autofree gchar *tmpl = g_build_filename(base, name, nullptr);
      if (g_mkdtemp_full(tmpl, 0700) != nullptr) {
        dir_ = tmpl;
        own_dir_ = true;
        break;
      }
      e = errno;
    }
    if (!own_dir_) {
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e),
                  "Cannot make a socket folder in %s: %s", g_get_tmp_dir(), g_strerror(e));
      return false;
    }
  }
  for (int n = 1; n <= sim_->options.channels; n++) {
    auto channel = std::make_unique<ChannelSocket>();
    channel->self = this;
    channel->number = n;
    g_autofree gchar *file = g_strdup_printf("ch%d.sock", n);
    g_autofree gchar *path = g_build_filename(dir_.c_str(), file, nullptr);
    channel->path = path;
    // The terminating null has to fit too, hence >=. With the 108 bytes Linux gives sun_path, 107
    // characters pass and 108 are refused.
    if (channel->path.size() >= sizeof(sockaddr_un::sun_path)) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_FILENAME_TOO_LONG,
                  "The socket path %s is longer than a Unix socket path may be", path);
      return false;
    }
    // The callback data is the address of the ChannelSocket itself, which does not change when the
    // unique_ptr moves into channels_ or that vector grows.
    channel->server = ptz_socket_server_new(path, OnRequest, channel.get(), error);
    if (channel->server == nullptr) return false;
    channels_.push_back(std::move(channel));
  }
  return true;
}

// Channels count from 1, so channel 1 is channels_[0]. The returned pointer belongs to this
// object.
const char *SocketSide::Path(int channel) const {
  if (channel < 1 || channel > static_cast<int>(channels_.size())) return nullptr;
  const ChannelSocket &c = *channels_[channel - 1];
  return c.server != nullptr ? c.path.c_str() : nullptr;
}

// Path() does both checks here: the channel is in range and its server exists.
gint SocketSide::ConnectFd(int channel) {
  if (Path(channel) == nullptr) return -1;
  return ptz_socket_server_connect_fd(channels_[channel - 1]->server);
}

void SocketSide::UpdateSnapshot(int channel, const HeadPosition &where, bool) {
  if (channel < 1 || channel > static_cast<int>(channels_.size())) return;
  velmora::MutexLocker locker(mutex_);
  channels_[channel - 1]->snapshot = where;
}

void SocketSide::ResetQueues() {
  velmora::MutexLocker locker(mutex_);
  for (auto &channel : channels_) channel->queue.clear();
}

// At most one idle source is pending. Three posts before the main loop gets to run add one source
// and three tasks, which then run in posting order.
void SocketSide::Post(std::function<void()> task) {
  velmora::MutexLocker locker(mutex_);
  tasks_.push_back(std::move(task));
  if (tasks_source_ == 0) tasks_source_ = g_idle_add(OnTasks, this);
}

// Tasks run after mutex_ is released, so a task may itself call Post or UpdateSnapshot, which lock
// it.
gboolean SocketSide::OnTasks(gpointer data) {
  auto *self = static_cast<SocketSide *>(data);
  std::vector<std::function<void()>> tasks;
  {
    velmora::MutexLocker locker(self->mutex_);
    tasks.swap(self->tasks_);
    // Cleared under the same lock as the swap. Otherwise a Post in between would see a source
    // still pending, add none, and leave its task waiting.
    self->tasks_source_ = 0;
  }
  for (auto &task : tasks) task();
  return G_SOURCE_REMOVE;
}

// The channel number is not checked, so it must be a valid one. The ChannelSocket is kept, and
// with it the snapshot and the queue. If reopening fails, server stays null, Path() gives nullptr
// and ConnectFd() gives -1.
void SocketSide::Restart(int channel) {
  ChannelSocket &c = *channels_[channel - 1];
  if (c.server != nullptr) ptz_socket_server_free(c.server);
  g_autoptr(GError) error = nullptr;
  c.server = ptz_socket_server_new(c.path.c_str(), OnRequest, &c, &error);
  if (c.server == nullptr)
    g_printerr("velmora-coordinator-sim: cannot reopen the socket of channel %d: %s\n", channel,
               error->message);
}

GBytes *SocketSide::OnRequest(const guint8 *request, gsize length, gpointer user_data) {
  auto *channel = static_cast<ChannelSocket *>(user_data);
  return channel->self->Handle(channel, request, length);
}

}  // namespace velmora_sim
