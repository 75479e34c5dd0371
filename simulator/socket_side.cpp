// Command socket side of the simulator: request frames in, reply frames out.
//
// Request body:  u32 0, u32 command, u32 sequence, u32 payload length, payload.
// Reply body:    u32 0, u32 command, u32 sequence, i32 L, then L payload bytes (L >= 0) or an
//                error payload of -L bytes: i32 domain, i32 code, string message.
#include "socket_side.h"

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "coordinator.h"
#include "faults.h"
#include "sim_lock.h"
#include "velmora_common/ptz_serialize.h"

namespace velmora_sim {

namespace {

constexpr guint32 kCmdMoveExt = VELMORA_CMD_MOVE_PTZ_EXT;
constexpr guint32 kCmdAuxiliary = VELMORA_CMD_AUXILIARY;
constexpr guint32 kCmdOsdMenu = VELMORA_CMD_OSD_MENU;
constexpr guint32 kCmdImage = VELMORA_CMD_IMAGE;
constexpr guint32 kCmdQueue = VELMORA_CMD_QUEUE;
constexpr guint32 kHeaderBytes = 16;
constexpr guint32 kNullString = 0xFFFFFFFFu;
// Most callers in one channel's queue.
constexpr gsize kMaxQueueLength = 1024;

// Owns a byte array from ptz_serialize_create_array.
struct ArrayFree {
  void operator()(GArray *array) const { g_array_free(array, TRUE); }
};
using Array = std::unique_ptr<GArray, ArrayFree>;

Array new_array() { return Array(ptz_serialize_create_array()); }

// Reads a payload field by field and remembers whether every read fitted.
class PayloadReader {
 public:
  PayloadReader(const guint8 *bytes, guint32 length)
      : bytes_(bytes), length_(length), view_(ptz_serialize_view(bytes, length)) {}
  ~PayloadReader() { ptz_serialize_view_free(view_); }
  PayloadReader(const PayloadReader &) = delete;
  PayloadReader &operator=(const PayloadReader &) = delete;

  bool Int(gint32 *value) {
    if (!ok_ || length_ - offset_ < 4) return ok_ = false;
    *value = ptz_deserialize_32bit(view_, &offset_);
    return true;
  }
  // A NULL string (length 0xFFFFFFFF) reads as is_null with an empty value.
  bool String(std::string *value, bool *is_null = nullptr) {
    if (!ok_ || length_ - offset_ < 4) return ok_ = false;
    const guint8 *p = bytes_ + offset_;
    guint32 n =
        guint32{p[0]} | (guint32{p[1]} << 8) | (guint32{p[2]} << 16) | (guint32{p[3]} << 24);
    if (is_null != nullptr) *is_null = n == kNullString;
    if (n == kNullString) {
      offset_ += 4;
      value->clear();
      return true;
    }
    if (length_ - offset_ - 4 < n) return ok_ = false;
    g_autofree gchar *s = ptz_deserialize_string(view_, &offset_);
    value->assign(s != nullptr ? s : "");
    return true;
  }
  // True when every read fitted and nothing is left over.
  bool Complete() const { return ok_ && offset_ == length_; }

 private:
  const guint8 *bytes_;
  guint32 length_;
  GArray *view_;
  guint32 offset_ = 0;
  bool ok_ = true;
};

GBytes *reply_frame(guint32 command, guint32 sequence, GArray *payload, bool is_error) {
  Array frame = new_array();
  gint32 length = static_cast<gint32>(payload->len);
  ptz_serialize_32bit(frame.get(), 0);
  ptz_serialize_32bit(frame.get(), static_cast<gint32>(command));
  ptz_serialize_32bit(frame.get(), static_cast<gint32>(sequence));
  ptz_serialize_32bit(frame.get(), is_error ? -length : length);
  ptz_serialize_blob(frame.get(), payload->data, payload->len);
  return g_bytes_new(frame->data, frame->len);
}

GBytes *error_frame(guint32 command, guint32 sequence, gint32 domain, gint32 code,
                    const char *message) {
  Array payload = new_array();
  ptz_serialize_32bit(payload.get(), domain);
  ptz_serialize_32bit(payload.get(), code);
  ptz_serialize_string(payload.get(), message);
  return reply_frame(command, sequence, payload.get(), true);
}

GBytes *malformed(guint32 command, guint32 sequence, const char *what) {
  g_autofree gchar *message =
      g_strdup_printf("Malformed payload for command %u: %s", command, what);
  return error_frame(command, sequence, kSocketErrorDomain, kSocketErrorMalformed, message);
}

gint32 hundredths(double value) { return static_cast<gint32>(std::lround(value * 100.0)); }

// Removes the socket folders that simulators killed without a chance to clean up (SIGKILL)
// left in base: folders "velmora-sim-<pid>-XXXXXX" of this user whose process is gone and
// that hold nothing but "ch<N>.sock" sockets.
void remove_stale_folders(const char *base) {
  g_autoptr(GDir) dir = g_dir_open(base, 0, nullptr);
  if (dir == nullptr) return;
  const gchar *entry = nullptr;
  while ((entry = g_dir_read_name(dir)) != nullptr) {
    int pid = 0, end = 0;
    if (sscanf(entry, "velmora-sim-%d-%*6[A-Za-z0-9]%n", &pid, &end) != 1 || entry[end] != '\0' ||
        pid <= 0)
      continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    g_autofree gchar *path = g_build_filename(base, entry, nullptr);
    struct stat st;
    if (g_lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
    g_autoptr(GDir) inner = g_dir_open(path, 0, nullptr);
    if (inner == nullptr) continue;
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

SocketSide::SocketSide(Simulator *sim) : sim_(sim) { g_mutex_init(&mutex_); }

SocketSide::~SocketSide() {
  // Servers first: once their threads are joined nothing posts tasks any more.
  for (auto &channel : channels_) {
    if (channel->server != nullptr) ptz_socket_server_free(channel->server);
    channel->server = nullptr;
    g_unlink(channel->path.c_str());
  }
  {
    Locker locker(&mutex_);
    if (tasks_source_ != 0) g_source_remove(tasks_source_);
    tasks_source_ = 0;
    tasks_.clear();
  }
  if (own_dir_) g_rmdir(dir_.c_str());
  g_mutex_clear(&mutex_);
}

bool SocketSide::Start(GError **error) {
  if (!sim_->options.socket_dir.empty()) {
    dir_ = sim_->options.socket_dir;
    if (g_mkdir_with_parents(dir_.c_str(), 0700) != 0) {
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
    if (channel->path.size() >= sizeof(sockaddr_un::sun_path)) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_FILENAME_TOO_LONG,
                  "The socket path %s is longer than a Unix socket path may be", path);
      return false;
    }
    channel->server = ptz_socket_server_new(path, OnRequest, channel.get(), error);
    if (channel->server == nullptr) return false;
    channels_.push_back(std::move(channel));
  }
  return true;
}

const char *SocketSide::Path(int channel) const {
  if (channel < 1 || channel > static_cast<int>(channels_.size())) return nullptr;
  const ChannelSocket &c = *channels_[channel - 1];
  return c.server != nullptr ? c.path.c_str() : nullptr;
}

gint SocketSide::ConnectFd(int channel) {
  if (Path(channel) == nullptr) return -1;
  return ptz_socket_server_connect_fd(channels_[channel - 1]->server);
}

void SocketSide::UpdateSnapshot(int channel, const HeadPosition &where, bool) {
  if (channel < 1 || channel > static_cast<int>(channels_.size())) return;
  Locker locker(&mutex_);
  channels_[channel - 1]->snapshot = where;
}

void SocketSide::ResetQueues() {
  Locker locker(&mutex_);
  for (auto &channel : channels_) channel->queue.clear();
}

void SocketSide::Post(std::function<void()> task) {
  Locker locker(&mutex_);
  tasks_.push_back(std::move(task));
  if (tasks_source_ == 0) tasks_source_ = g_idle_add(OnTasks, this);
}

gboolean SocketSide::OnTasks(gpointer data) {
  auto *self = static_cast<SocketSide *>(data);
  std::vector<std::function<void()>> tasks;
  {
    Locker locker(&self->mutex_);
    tasks.swap(self->tasks_);
    self->tasks_source_ = 0;
  }
  for (auto &task : tasks) task();
  return G_SOURCE_REMOVE;
}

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

GBytes *SocketSide::Handle(ChannelSocket *channel, const guint8 *request, gsize length) {
  g_autofree gchar *path = g_strdup_printf("socket:%d", channel->number);
  if (length < kHeaderBytes || length > G_MAXUINT32) {
    sim_->faults->Record(path, "invalid",
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, request, length, 1));
    return error_frame(0, 0, kSocketErrorDomain, kSocketErrorMalformed,
                       "Request frame shorter than its 16-byte header");
  }
  GArray *header = ptz_serialize_view(request, kHeaderBytes);
  guint32 offset = 0;
  ptz_deserialize_32bit(header, &offset);  // leading field, always 0 from the library
  guint32 command = static_cast<guint32>(ptz_deserialize_32bit(header, &offset));
  guint32 sequence = static_cast<guint32>(ptz_deserialize_32bit(header, &offset));
  guint32 declared = static_cast<guint32>(ptz_deserialize_32bit(header, &offset));
  ptz_serialize_view_free(header);
  const guint8 *payload = request + kHeaderBytes;
  guint32 payload_length = static_cast<guint32>(length - kHeaderBytes);

  g_autofree gchar *method = g_strdup_printf("%u", command);
  sim_->faults->Record(path, method,
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, payload, payload_length, 1));
  if (sim_->options.verbose)
    g_printerr("velmora-coordinator-sim: %s command %u sequence %u\n", path, command, sequence);

  SocketFault fault;
  if (sim_->faults->TakeSocketFault(&fault)) {
    if (fault.kind == "error")
      return error_frame(command, sequence, fault.domain, fault.code, fault.message.c_str());
    if (fault.kind == "drop") return nullptr;
    if (fault.kind == "close") {
      int number = channel->number;
      Post([this, number] { Restart(number); });
      return nullptr;
    }
    if (fault.kind == "delay") g_usleep(gulong{fault.milliseconds} * 1000);
  }

  if (declared != payload_length) {
    g_autofree gchar *what =
        g_strdup_printf("the frame says %u payload bytes but carries %u", declared, payload_length);
    return malformed(command, sequence, what);
  }

  PayloadReader in(payload, payload_length);
  std::string tag;
  gint32 caller_number = 0;
  in.String(&tag);
  in.Int(&caller_number);
  Array out = new_array();

  switch (command) {
    case kCmdMoveExt: {
      gint32 v[28] = {};
      for (gint32 &value : v) in.Int(&value);
      if (!in.Complete()) return malformed(command, sequence, "want a string and 29 integers");
      gint32 mode = v[0], speed = v[4];
      if (mode < VELMORA_EXT_MOVE_MODE_ANSWER || mode > VELMORA_EXT_MOVE_MODE_RELATIVE ||
          speed < 0 || speed > 100)
        return error_frame(command, sequence, kSocketErrorDomain, kSocketErrorInvalidArgument,
                           "Extended move: mode must be 0..2 and speed 0..100");
      HeadPosition at;
      {
        Locker locker(&mutex_);
        at = channel->snapshot;
      }
      if (mode != VELMORA_EXT_MOVE_MODE_ANSWER) {
        Simulator *sim = sim_;
        int number = channel->number;
        double pan = v[1] / 100.0, tilt = v[2] / 100.0, zoom = v[3] / 100.0;
        Post([sim, number, mode, pan, tilt, zoom, speed] {
          Channel *ch = sim->channel(number);
          if (ch == nullptr) return;
          HeadPosition target{pan, tilt, zoom};
          if (mode == VELMORA_EXT_MOVE_MODE_RELATIVE) {
            HeadPosition now = ch->head.position();
            target = HeadPosition{now.pan + pan, now.tilt + tilt, now.zoom + zoom};
          }
          coordinator_move(sim, ch, target, speed);
        });
      }
      ptz_serialize_32bit(out.get(), static_cast<gint32>(command));
      ptz_serialize_32bit(out.get(), caller_number);
      ptz_serialize_32bit(out.get(), mode);
      ptz_serialize_32bit(out.get(), hundredths(at.pan));
      ptz_serialize_32bit(out.get(), hundredths(at.tilt));
      ptz_serialize_32bit(out.get(), hundredths(at.zoom));
      break;
    }
    case kCmdAuxiliary: {
      std::string text;
      bool is_null = false;
      in.String(&text, &is_null);
      if (!in.Complete())
        return malformed(command, sequence, "want a string, an integer, a string");
      ptz_serialize_32bit(out.get(), static_cast<gint32>(command));
      ptz_serialize_32bit(out.get(), caller_number);
      ptz_serialize_string(out.get(), is_null ? nullptr : text.c_str());
      break;
    }
    case kCmdOsdMenu: {
      gint32 value = 0;
      in.Int(&value);
      if (!in.Complete()) return malformed(command, sequence, "want a string and 2 integers");
      ptz_serialize_32bit(out.get(), static_cast<gint32>(command));
      ptz_serialize_32bit(out.get(), caller_number);
      ptz_serialize_32bit(out.get(), value);
      break;
    }
    case kCmdImage: {
      gint32 v[4] = {};
      for (gint32 &value : v) in.Int(&value);
      if (!in.Complete()) return malformed(command, sequence, "want a string and 5 integers");
      ptz_serialize_32bit(out.get(), static_cast<gint32>(command));
      ptz_serialize_32bit(out.get(), caller_number);
      for (gint32 value : v) ptz_serialize_32bit(out.get(), value);
      break;
    }
    case kCmdQueue: {
      gint32 value = 0;
      in.Int(&value);
      if (!in.Complete()) return malformed(command, sequence, "want a string and 2 integers");
      gint32 queue_length = 0, position = 0;
      {
        Locker locker(&mutex_);
        auto &queue = channel->queue;
        auto found = std::find(queue.begin(), queue.end(), tag);
        if (value > 0 && found == queue.end()) {
          if (queue.size() >= kMaxQueueLength)
            return error_frame(command, sequence, kSocketErrorDomain, kSocketErrorInvalidArgument,
                               "The queue is full");
          queue.push_back(tag);
        } else if (value < 0 && found != queue.end()) {
          queue.erase(found);
        }
        found = std::find(queue.begin(), queue.end(), tag);
        queue_length = static_cast<gint32>(queue.size());
        position = found == queue.end() ? 0 : static_cast<gint32>(found - queue.begin()) + 1;
      }
      ptz_serialize_32bit(out.get(), value);
      ptz_serialize_32bit(out.get(), queue_length);
      ptz_serialize_32bit(out.get(), caller_number);
      ptz_serialize_32bit(out.get(), position);
      break;
    }
    default: {
      g_autofree gchar *message = g_strdup_printf("Unknown command %u", command);
      return error_frame(command, sequence, kSocketErrorDomain, kSocketErrorUnknownCommand,
                         message);
    }
  }
  return reply_frame(command, sequence, out.get(), false);
}

}  // namespace velmora_sim
