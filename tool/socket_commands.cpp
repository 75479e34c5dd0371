// SPDX-License-Identifier: LGPL-2.1-or-later
// velmoractl: the socket commands ext-move, image, aux, osd and queue, on the typed library
// like every other verb. The client sends the tool's caller tag and number; a refusal keeps
// the Coordinator's own code and text (velmora_client_error_get_remote_code/_message).
// Each waits for its answer within --timeout (the library then takes its synchronous or its
// asynchronous socket path as the bound requires); --async shows the answer's bytes.
#include <stdio.h>
#include <velmora-glib.h>

#include <string>
#include <vector>

#include "velmoractl.h"

namespace vctl {
namespace {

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

// A failed socket command: a refusal is shown with the Coordinator's own code and text (the
// asynchronous form names it as an answer), a timeout as the tool's, the rest as the
// library says.
int FailSocket(const Context &ctx, const char *what, const GError *error, bool async) {
  gint code = 0;
  if (velmora_client_error_get_remote_code(error, &code)) {
    g_autofree gchar *text = velmora_client_error_get_remote_message(error);
    g_autofree gchar *valid = g_utf8_make_valid(text != nullptr ? text : "(no message)", -1);
    g_autoptr(GError) remote =
        async ? g_error_new(g_quark_from_static_string("velmoractl-reply-error"), code,
                            "the Coordinator answered with an error: %s (code %d)", valid, code)
              : g_error_new_literal(g_quark_from_static_string("velmoractl-reply-error"), code,
                                    valid);
    return FailAbi(ctx, what, remote, nullptr, false);
  }
  if (g_error_matches(error, VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_TIMED_OUT)) {
    g_autoptr(GError) timeout =
        g_error_new(ToolError(), kToolErrorTimeout, "no reply within %g s", ctx.timeout_s);
    return Fail(ctx, what, timeout);
  }
  return Fail(ctx, what, error);
}

// The answer of a command other than the queue: "answered" when the tool waited for it,
// its bytes with --async.
int ReportAnswer(const Context &ctx, const char *what, GBytes *reply, const GError *error,
                 bool async) {
  if (reply == nullptr) return FailSocket(ctx, what, error, async);
  Report r;
  r.Int("channel", ctx.channel);
  if (!async) {
    r.String("result", "answered");
  } else {
    r.Int("reply_length", static_cast<gint64>(g_bytes_get_size(reply)));
    r.String("reply_hex", Hex(reply).c_str());
    r.Ints("reply_words", Words(reply));
  }
  r.Print(ctx.json);
  return kExitOk;
}

// Gives the client the tool's caller number (the tag is set when the client starts).
bool StartSocket(Context &ctx, int *rc) {
  if (!Start(ctx, true, rc)) return false;
  velmora_client_set_caller_number(ctx.client, ctx.number);
  return true;
}

guint CallTimeout(const Context &ctx) { return ctx.timeout_ms(); }

}  // namespace

int CmdExtMove(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 1, 28, "values (one to 28 integers)", &rc)) return rc;
  gint v[28] = {};
  for (guint i = 0; i < ArgCount(); i++) {
    g_autofree gchar *what = g_strdup_printf("value %u", i + 1);
    if (!IntArg(ctx, Arg(i), what, &v[i], &rc)) return rc;
  }
  if (!StartSocket(ctx, &rc)) return rc;
  const char *what = "extended move failed";
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) reply = nullptr;
  reply = velmora_camera_move_ext_sync(ctx.camera, v, CallTimeout(ctx), nullptr, &error);
  return ReportAnswer(ctx, what, reply, error, opts.async);
}

int CmdImage(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 4, 4, "values (image takes four integers)", &rc)) return rc;
  gint v[4] = {};
  for (guint i = 0; i < 4; i++) {
    g_autofree gchar *what = g_strdup_printf("value %u", i + 1);
    if (!IntArg(ctx, Arg(i), what, &v[i], &rc)) return rc;
  }
  if (!StartSocket(ctx, &rc)) return rc;
  const char *what = "image command failed";
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) reply = nullptr;
  reply = velmora_camera_image_sync(ctx.camera, v[0], v[1], v[2], v[3], CallTimeout(ctx), nullptr,
                                    &error);
  return ReportAnswer(ctx, what, reply, error, opts.async);
}

int CmdAux(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 1, 1, "auxiliary string", &rc) || !StartSocket(ctx, &rc)) return rc;
  const char *text = Arg(0);
  const char *what = "auxiliary command failed";
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) reply = nullptr;
  reply = velmora_camera_auxiliary_sync(ctx.camera, text, CallTimeout(ctx), nullptr, &error);
  return ReportAnswer(ctx, what, reply, error, opts.async);
}

int CmdOsd(Context &ctx) {
  int rc = 0;
  gint value = 0;
  if (!ExpectArgs(ctx, 1, 1, "menu value", &rc) ||
      !IntArg(ctx, Arg(0), "menu value", &value, &rc) || !StartSocket(ctx, &rc))
    return rc;
  // The on-screen menu command always shows its answer's bytes.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) reply =
      velmora_camera_osd_menu_sync(ctx.camera, value, CallTimeout(ctx), nullptr, &error);
  return ReportAnswer(ctx, "on-screen menu command failed", reply, error, true);
}

int CmdQueue(Context &ctx) {
  int rc = 0;
  gint value = 0;
  if (!ExpectArgs(ctx, 1, 1, "queue value", &rc) ||
      !IntArg(ctx, Arg(0), "queue value", &value, &rc) || !StartSocket(ctx, &rc))
    return rc;
  const char *what = "queue command failed";
  gint replies[3] = {0, 0, 0};
  g_autoptr(GError) error = nullptr;
  gboolean ok = velmora_camera_queue_sync(ctx.camera, value, &replies[0], &replies[1], &replies[2],
                                          CallTimeout(ctx), nullptr, &error);
  if (!ok) return FailSocket(ctx, what, error, opts.async);
  Report r;
  r.Int("channel", ctx.channel);
  r.Int("reply1", replies[0]);
  r.Int("reply2", replies[1]);
  r.Int("reply3", replies[2]);
  r.Print(ctx.json);
  return kExitOk;
}

}  // namespace vctl
