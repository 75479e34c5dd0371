// SPDX-License-Identifier: LGPL-2.1-or-later
// velmoractl: the socket commands ext-move, image, aux, osd and queue. They stay on the C
// library's socket functions (initialised by the typed client): the typed camera sends
// caller number 0 and folds an error payload's code into its own codes, and these verbs show
// both the caller number (--caller-number) and the Coordinator's code, and let the user pick
// the synchronous or the asynchronous path.
#include <stdio.h>
#include <unistd.h>
#include <velmora.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "velmoractl.h"

namespace vctl {
namespace {

// An asynchronous reply as copied out of the socket client's reader thread.
struct AsyncReply {
  gint32 length = 0;
  GBytes *bytes = nullptr;
  ~AsyncReply() { g_bytes_unref(bytes); }
};

// Hands replies from the socket client's reader thread to the main thread. std::mutex and
// std::condition_variable rather than GAsyncQueue, whose futex-based lock ThreadSanitizer
// cannot see.
class ReplyBox {
 public:
  void Push(std::unique_ptr<AsyncReply> reply) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replies_.push_back(std::move(reply));
    }
    ready_.notify_one();
  }
  // The next reply, or nullptr when none came within timeout_us.
  std::unique_ptr<AsyncReply> Pop(gint64 timeout_us) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, std::chrono::microseconds(timeout_us),
                         [this] { return !replies_.empty(); }))
      return nullptr;
    std::unique_ptr<AsyncReply> reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

 private:
  std::mutex mutex_;  // guards replies_
  std::condition_variable ready_;
  std::deque<std::unique_ptr<AsyncReply>> replies_;
};

// Lives as long as the process and is never destroyed: a reply that comes after the tool
// stopped waiting may still be pushed while the process exits.
ReplyBox *Replies() {
  static ReplyBox *box = new ReplyBox;
  return box;
}

void OnSocketReply(gpointer user_data, const guint8 *payload, gint32 length) {
  auto reply = std::make_unique<AsyncReply>();
  reply->length = length;
  gint64 size = length < 0 ? -static_cast<gint64>(length) : length;
  reply->bytes = g_bytes_new(size > 0 ? payload : nullptr, payload != nullptr ? size : 0);
  static_cast<ReplyBox *>(user_data)->Push(std::move(reply));
}

gint32 ReadLe32(const guint8 *p) {
  return static_cast<gint32>(static_cast<guint32>(p[0]) | static_cast<guint32>(p[1]) << 8 |
                             static_cast<guint32>(p[2]) << 16 | static_cast<guint32>(p[3]) << 24);
}

// The 32-bit little-endian words of a payload (a trailing partial word is left out).
std::vector<gint64> Words(GBytes *bytes) {
  gsize size = 0;
  auto *data = static_cast<const guint8 *>(g_bytes_get_data(bytes, &size));
  std::vector<gint64> words;
  for (gsize off = 0; off + 4 <= size; off += 4) words.push_back(ReadLe32(data + off));
  return words;
}

std::string Hex(GBytes *bytes) {
  gsize size = 0;
  auto *data = static_cast<const guint8 *>(g_bytes_get_data(bytes, &size));
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (gsize i = 0; i < size; i++) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 0xf];
  }
  return hex;
}

// Decodes an error payload: 32-bit domain, 32-bit code, then a string (32-bit length and
// that many bytes). Every length is checked against the bytes that are really there.
GError *DecodeErrorPayload(GBytes *bytes) {
  gsize size = 0;
  auto *data = static_cast<const guint8 *>(g_bytes_get_data(bytes, &size));
  gint32 code = size >= 8 ? ReadLe32(data + 4) : 0;
  std::string message = "(no message)";
  if (size >= 12) {
    guint32 len = static_cast<guint32>(ReadLe32(data + 8));
    if (len != 0xFFFFFFFFu && len <= size - 12)
      message.assign(reinterpret_cast<const char *>(data + 12), len);
  }
  g_autofree gchar *valid = g_utf8_make_valid(message.c_str(), -1);
  return g_error_new(g_quark_from_static_string("velmoractl-reply-error"), code,
                     "the Coordinator answered with an error: %s (code %d)", valid, code);
}

// The parts of one socket command that differ between the five.
struct SocketCommand {
  const char *what;  // for messages
  bool is_queue = false;
  bool always_async = false;
};

// Sends one socket command. send(sync, callback, user_data, replies, error) issues the call;
// replies receives the three values of a synchronous queue command.
// The C library's synchronous socket path waits for the reply by its own bound, not the
// tool's. The call runs in a thread of its own, and the tool waits --timeout for it.
struct BoundedCall {
  std::mutex mutex;  // guards done, ok, error and replies
  std::condition_variable finished;
  bool done = false;
  gboolean ok = FALSE;
  GError *error = nullptr;
  gint replies[3] = {0, 0, 0};
};

template <typename Send>
bool SendSyncBounded(const Context &ctx, const SocketCommand &cmd, Send &send, gint *replies,
                     GError **error) {
  auto *call = new BoundedCall;
  std::thread worker([call, &send] {
    gint out[3] = {0, 0, 0};
    GError *e = nullptr;
    gboolean ok = send(TRUE, nullptr, nullptr, out, &e);
    std::lock_guard<std::mutex> lock(call->mutex);
    call->ok = ok;
    call->error = e;
    std::copy(out, out + 3, call->replies);
    call->done = true;
    call->finished.notify_one();
  });
  std::unique_lock<std::mutex> lock(call->mutex);
  if (!call->finished.wait_for(
          lock, std::chrono::microseconds(static_cast<gint64>(ctx.timeout_s * G_USEC_PER_SEC)),
          [call] { return call->done; })) {
    // The library call cannot be cancelled, and the library must not be cleaned up under
    // it: the tool reports and ends the process at once, leaving the call behind.
    g_autoptr(GError) timeout =
        g_error_new(ToolError(), kToolErrorTimeout, "no reply within %g s", ctx.timeout_s);
    int rc = Fail(ctx, cmd.what, timeout);
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
  }
  lock.unlock();
  worker.join();
  std::copy(call->replies, call->replies + 3, replies);
  gboolean ok = call->ok;
  if (call->error != nullptr) g_propagate_error(error, call->error);
  delete call;
  return ok;
}

template <typename Send>
int RunSocket(const Context &ctx, const SocketCommand &cmd, bool async, Send send) {
  g_autoptr(GError) error = nullptr;
  // The socket layer reports a broken or unreachable command socket without an error (the
  // system log has its cause); a missing Coordinator is told apart by FailAbi.
  const char *no_reason = "the Coordinator's command socket could not be reached or broke";
  if (!async && !cmd.always_async) {
    gint replies[3] = {0, 0, 0};
    // An error answer of the Coordinator carries the domain number of the Coordinator's
    // process, which names nothing here: only the library's own domain is shown.
    if (!SendSyncBounded(ctx, cmd, send, replies, &error))
      return FailAbi(ctx, cmd.what, error, no_reason,
                     error != nullptr && error->domain == VELMORA_ERROR);
    Report r;
    r.Int("channel", ctx.channel);
    if (cmd.is_queue) {
      r.Int("reply1", replies[0]);
      r.Int("reply2", replies[1]);
      r.Int("reply3", replies[2]);
    } else {
      r.String("result", "answered");
    }
    r.Print(ctx.json);
    return kExitOk;
  }

  ReplyBox *box = Replies();
  if (!send(FALSE, OnSocketReply, box, nullptr, &error))
    return FailAbi(ctx, cmd.what, error, no_reason,
                   error != nullptr && error->domain == VELMORA_ERROR);
  std::unique_ptr<AsyncReply> reply = box->Pop(static_cast<gint64>(ctx.timeout_s * G_USEC_PER_SEC));
  if (reply == nullptr) {
    g_autoptr(GError) timeout =
        g_error_new(ToolError(), kToolErrorTimeout, "no reply within %g s", ctx.timeout_s);
    return Fail(ctx, cmd.what, timeout);
  }
  if (reply->length < 0) {
    g_autoptr(GError) remote = DecodeErrorPayload(reply->bytes);
    return FailAbi(ctx, cmd.what, remote, nullptr, false);
  }
  std::vector<gint64> words = Words(reply->bytes);
  Report r;
  r.Int("channel", ctx.channel);
  if (cmd.is_queue) {
    // As the synchronous path does: the first three values, 0 where the reply is shorter.
    for (int i = 0; i < 3; i++) {
      char key[8];
      g_snprintf(key, sizeof key, "reply%d", i + 1);
      r.Int(key, i < static_cast<int>(words.size()) ? words[i] : 0);
    }
  }
  r.Int("reply_length", reply->length);
  r.String("reply_hex", Hex(reply->bytes).c_str());
  r.Ints("reply_words", words);
  r.Print(ctx.json);
  return kExitOk;
}

}  // namespace

int CmdExtMove(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 1, 28, "values (one to 28 integers)", &rc)) return rc;
  gint v[28] = {};
  for (guint i = 0; i < ArgCount(); i++) {
    g_autofree gchar *what = g_strdup_printf("value %u", i + 1);
    if (!IntArg(ctx, Arg(i), what, &v[i], &rc)) return rc;
  }
  if (!Start(ctx, true, &rc)) return rc;
  SocketCommand cmd{"extended move failed"};
  return RunSocket(ctx, cmd, opts.async,
                   [&](gboolean sync, PTZReplyCallback cb, gpointer ud, gint *, GError **error) {
                     return velmora_move_ptz_ext(sync, ctx.channel, ctx.tag, ctx.number, v[0], v[1],
                                                 v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                                                 v[10], v[11], v[12], v[13], v[14], v[15], v[16],
                                                 v[17], v[18], v[19], v[20], v[21], v[22], v[23],
                                                 v[24], v[25], v[26], v[27], cb, ud, error);
                   });
}

int CmdImage(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 4, 4, "values (image takes four integers)", &rc)) return rc;
  gint v[4] = {};
  for (guint i = 0; i < 4; i++) {
    g_autofree gchar *what = g_strdup_printf("value %u", i + 1);
    if (!IntArg(ctx, Arg(i), what, &v[i], &rc)) return rc;
  }
  if (!Start(ctx, true, &rc)) return rc;
  SocketCommand cmd{"image command failed"};
  return RunSocket(ctx, cmd, opts.async,
                   [&](gboolean sync, PTZReplyCallback cb, gpointer ud, gint *, GError **error) {
                     return velmora_image(sync, ctx.channel, ctx.tag, ctx.number, v[0], v[1], v[2],
                                          v[3], cb, ud, error);
                   });
}

int CmdAux(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 1, 1, "auxiliary string", &rc) || !Start(ctx, true, &rc)) return rc;
  const char *text = Arg(0);
  SocketCommand cmd{"auxiliary command failed"};
  return RunSocket(ctx, cmd, opts.async,
                   [&](gboolean sync, PTZReplyCallback cb, gpointer ud, gint *, GError **error) {
                     return velmora_auxiliary(sync, ctx.channel, ctx.tag, ctx.number, text, cb, ud,
                                              error);
                   });
}

int CmdOsd(Context &ctx) {
  int rc = 0;
  gint value = 0;
  if (!ExpectArgs(ctx, 1, 1, "menu value", &rc) ||
      !IntArg(ctx, Arg(0), "menu value", &value, &rc) || !Start(ctx, true, &rc))
    return rc;
  SocketCommand cmd{"on-screen menu command failed", false, true};
  return RunSocket(
      ctx, cmd, true, [&](gboolean sync, PTZReplyCallback cb, gpointer ud, gint *, GError **error) {
        return velmora_osd_menu(sync, ctx.channel, ctx.tag, ctx.number, value, cb, ud, error);
      });
}

int CmdQueue(Context &ctx) {
  int rc = 0;
  gint value = 0;
  if (!ExpectArgs(ctx, 1, 1, "queue value", &rc) ||
      !IntArg(ctx, Arg(0), "queue value", &value, &rc) || !Start(ctx, true, &rc))
    return rc;
  SocketCommand cmd{"queue command failed", true};
  return RunSocket(
      ctx, cmd, opts.async,
      [&](gboolean sync, PTZReplyCallback cb, gpointer ud, gint *replies, GError **error) {
        // The queue command goes synchronously only for a sync of exactly 1.
        gint unused[3] = {0, 0, 0};
        gint *out = replies != nullptr ? replies : unused;
        return velmora_queue(sync ? 1 : 0, ctx.channel, ctx.tag, ctx.number, value, &out[0],
                             &out[1], &out[2], cb, ud, error);
      });
}

}  // namespace vctl
