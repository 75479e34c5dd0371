// velmoractl: command-line client of libvelmora. One subcommand per library operation; every
// request goes through the public API of <velmora.h> only.
//
// Exit codes: 0 success, 1 a failure reported by the library or the Coordinator (or a wait
// that timed out), 2 a usage error (nothing is sent to the Coordinator then).
#include <velmora.h>

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>

#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json_writer.h"

namespace {

// Usage returns kExitUsage and Fail returns kExitFailure, so a subcommand that ends in one of
// those calls sets the message and the exit status together. Main hands the value on to main
// unchanged.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Stays in force when --timeout is absent. CmdWatch does not apply it: it arms its timer only when
// timeout_given is set, so a plain watch runs without a time limit.
constexpr double kDefaultTimeoutSeconds = 30.0;
// How often --wait looks at the status cache.
constexpr guint kPollIntervalMs = 50;
// A move to where the head already is may never show motion: after this long without any
// sign of motion, --wait takes the head as stopped.
constexpr gint64 kMotionGraceUs = 600 * G_TIME_SPAN_MILLISECOND;

// Failures the tool finds itself (a wait that ran out of time), apart from the library's.
GQuark ToolError() { return g_quark_from_static_string("velmoractl-error"); }
// The one code in the ToolError domain. With --json a timeout shows up as domain
// "velmoractl-error" with code 1, which lets a script tell it from a library failure that has the
// same exit status.
constexpr gint kToolErrorTimeout = 1;

// ---- Options ----

// Storage for GOption. Global options may stand before or after the subcommand, so both the
// tool's and the subcommand's option contexts write here. The strings are released here at
// exit.
struct Options {
  // Options that carry numbers are kept as text. The strict parsers below check them later, so
  // that a bad value such as "2x" ends in Usage and exit status 2 with the tool's own message.
  gchar *channel = nullptr;
  gboolean json = FALSE;
  gchar *timeout = nullptr;
  gchar *caller_tag = nullptr;
  gchar *caller_number = nullptr;

  // Subcommand options (each subcommand registers the ones it uses).
  gboolean wait = FALSE;
  gboolean relative = FALSE;
  gboolean raw = FALSE;
  gboolean by_name = FALSE;
  gboolean async = FALSE;
  gboolean flag = FALSE;
  gboolean set_only = FALSE;
  gchar *pan = nullptr;
  gchar *tilt = nullptr;
  gchar *zoom = nullptr;
  gchar *speed = nullptr;
  gchar *count = nullptr;
  // Null when no positional argument was given. ArgCount and Arg cover that case, so the
  // subcommands read this array through them and not directly.
  gchar **args = nullptr;  // positional arguments (G_OPTION_REMAINING)

  // g_free and g_strfreev accept null, so options that were not given need no test. A new string
  // option must be added to this list too, or its value is never released.
  ~Options() {
    for (gchar *s : {channel, timeout, caller_tag, caller_number, pan, tilt, zoom, speed, count})
      g_free(s);
    g_strfreev(args);
  }
};

// A static object, because the entry tables below store the addresses of its fields and GOption
// writes through them. It also outlives the Context in Main, whose tag may point into caller_tag.
Options opts;

// Main registers this table twice, with the top-level parser and with the subcommand's, so "-c 2
// status" and "status -c 2" mean the same. A subcommand table must therefore not reuse the letter
// c or one of these long names.
const GOptionEntry kGlobalEntries[] = {
    {"channel", 'c', 0, G_OPTION_ARG_STRING, &opts.channel, "Video channel (default 1)", "N"},
    {"json", 0, 0, G_OPTION_ARG_NONE, &opts.json, "Machine-readable JSON output on stdout",
     nullptr},
    {"timeout", 0, 0, G_OPTION_ARG_STRING, &opts.timeout,
     "Bound for --wait and for asynchronous replies (default 30)", "SECONDS"},
    {"caller-tag", 0, 0, G_OPTION_ARG_STRING, &opts.caller_tag,
     "Caller tag sent with channel commands (default \"velmoractl\")", "TAG"},
    {"caller-number", 0, 0, G_OPTION_ARG_STRING, &opts.caller_number,
     "Caller number sent with channel commands (default: the process id)", "N"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

// Collects whatever is not an option into opts.args. The subcommands look for positional arguments
// only there, so a table without this entry would let stray words pass unnoticed.
#define VCTL_REMAINING {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &opts.args, nullptr, nullptr}
// GOption reads a table up to the entry whose long name is null, so this must stay the last
// element of each table that uses it.
#define VCTL_END {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}
#define VCTL_WAIT                                                                         \
  {"wait", 'w', 0, G_OPTION_ARG_NONE, &opts.wait, "Return only when the head has stopped", \
   nullptr}
// The flag selects the branch in RunSocket. The osd subcommand accepts it as well, since it shares
// kSocketEntries, but CmdOsd takes the asynchronous path with or without it.
#define VCTL_ASYNC                                                                     \
  {"async", 'a', 0, G_OPTION_ARG_NONE, &opts.async,                                    \
   "Send on the asynchronous path and wait (bounded by --timeout) for the reply", nullptr}

// ParseSpeed checks the text and supplies the default when it is missing. CmdMove refuses the
// option together with --raw, where the speed is the seventh argument.
#define VCTL_SPEED                                                                      \
  {"speed", 's', 0, G_OPTION_ARG_STRING, &opts.speed,                                   \
   "Speed in percent, 0..100 (default 100; 0 leaves it to the Coordinator)", "PERCENT"}

// Even subcommands without options need VCTL_REMAINING: it is what lets ExpectArgs answer "counts
// foo" with a usage error that names foo.
const GOptionEntry kNoEntries[] = {VCTL_REMAINING, VCTL_END};

const GOptionEntry kMoveEntries[] = {
    {"pan", 'p', 0, G_OPTION_ARG_STRING, &opts.pan, "Pan in degrees", "DEG"},
    {"tilt", 't', 0, G_OPTION_ARG_STRING, &opts.tilt, "Tilt in degrees", "DEG"},
    {"zoom", 'z', 0, G_OPTION_ARG_STRING, &opts.zoom, "Zoom magnification (e.g. 2.5)", "MAG"},
    {"relative", 'r', 0, G_OPTION_ARG_NONE, &opts.relative,
     "The given values are steps from the current position", nullptr},
    VCTL_SPEED,
    {"raw", 0, 0, G_OPTION_ARG_NONE, &opts.raw,
     "Take the seven MovePTZ values as arguments, unchanged", nullptr},
    VCTL_WAIT,
    VCTL_REMAINING,
    VCTL_END};

const GOptionEntry kHomeEntries[] = {VCTL_SPEED, VCTL_WAIT, VCTL_REMAINING, VCTL_END};

const GOptionEntry kGotoEntries[] = {
    {"name", 'n', 0, G_OPTION_ARG_NONE, &opts.by_name,
     "Take the argument as a preset name even if it is a number", nullptr},
    VCTL_SPEED,
    VCTL_WAIT,
    VCTL_REMAINING,
    VCTL_END};

// Both flags are accepted with whichever action is given. list reads --set-only, while set, clear
// and remove read --name; an action that has no use for a flag ignores it silently.
const GOptionEntry kPresetsEntries[] = {
    {"name", 'n', 0, G_OPTION_ARG_NONE, &opts.by_name,
     "set/clear/remove: take the argument as a name even if it is a number", nullptr},
    {"set-only", 0, 0, G_OPTION_ARG_NONE, &opts.set_only,
     "list: only the presets that hold a position (query flag true)", nullptr},
    VCTL_REMAINING,
    VCTL_END};

const GOptionEntry kWatchEntries[] = {
    {"count", 'n', 0, G_OPTION_ARG_STRING, &opts.count, "Stop after N events", "N"},
    VCTL_REMAINING,
    VCTL_END};

const GOptionEntry kSocketEntries[] = {VCTL_ASYNC, VCTL_REMAINING, VCTL_END};

const GOptionEntry kGroupEntries[] = {
    {"flag", 'f', 0, G_OPTION_ARG_NONE, &opts.flag, "add: send the flag as true", nullptr},
    VCTL_REMAINING,
    VCTL_END};

// ---- Strict number parsing ----

bool ParseInt(const char *text, gint64 min, gint64 max, gint64 *out) {
  // The bounds are inclusive, and trailing characters make the parse fail, so "12x" is not read as
  // 12. The value behind out is written only on success, which lets callers keep a default there.
  if (text == nullptr || *text == '\0') return false;
  return g_ascii_string_to_signed(text, 10, min, max, out, nullptr);
}

bool ParseGint(const char *text, gint *out) {
  gint64 v = 0;
  // The range is checked in 64 bits before the cast, so 2147483648 is rejected and does not wrap
  // to a negative gint.
  if (!ParseInt(text, G_MININT, G_MAXINT, &v)) return false;
  *out = static_cast<gint>(v);
  return true;
}

// A finite decimal number with nothing before or after it.
bool ParseDouble(const char *text, double *out) {
  // strtod skips leading white space by itself, so " 5" has to be refused here by looking at the
  // first character.
  if (text == nullptr || *text == '\0' || g_ascii_isspace(*text)) return false;
  gchar *end = nullptr;
  // strtod reports a value out of range through errno and never clears it, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  double v = g_ascii_strtod(text, &end);
  // Four ways to fail: out of range ("1e999"), no digits ("abc"), text left over ("5deg"), and the
  // words for infinity and not-a-number, which strtod accepts but which must not go out as an
  // angle.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// ---- Run context ----

struct Context {
  const char *command = "";  // subcommand name, for messages
  // ApplyGlobals replaces this from --channel. The upper bound comes from the library's
  // configuration, so the range is checked later, in Start.
  gint channel = 1;
  bool json = false;
  double timeout_s = kDefaultTimeoutSeconds;
  bool timeout_given = false;
  // Points either to this literal or to opts.caller_tag. The context does not own it and must not
  // free it.
  const char *tag = "velmoractl";
  gint number = 0;
  bool initialized = false;

  // Cleanup is tied to leaving Main, so the many early returns in the subcommands need no cleanup
  // call. The flag keeps usage errors found before Start from cleaning up a library that was never
  // initialised.
  ~Context() {
    if (initialized) velmora_cleanup();
  }
};

// The attribute makes the compiler check the arguments against the format. Parameter 2 is the
// format and the variable arguments start at 3.
int Usage(const Context &ctx, const char *format, ...) G_GNUC_PRINTF(2, 3);
int Usage(const Context &ctx, const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  // The command name is empty until Main has looked the subcommand up. Errors before that point
  // refer to the general help, later ones to the help of that subcommand.
  if (*ctx.command != '\0')
    g_printerr("velmoractl %s: %s (see 'velmoractl %s --help')\n", ctx.command, message,
               ctx.command);
  else
    g_printerr("velmoractl: %s (see 'velmoractl --help')\n", message);
  return kExitUsage;
}

void PrintJson(const JsonWriter &w) {
  fputs(w.str().c_str(), stdout);
  fputc('\n', stdout);
  // Flushing after each object matters when stdout is a pipe: a program that reads "watch --json"
  // would otherwise get events only once the stdio buffer had filled.
  fflush(stdout);
}

// Reports a failure: one line on stderr with the error's message, and with --json an error
// object on stdout. fallback is the text when the library gave no GError.
int Fail(const Context &ctx, const char *what, const GError *error,
         const char *fallback = "the library reported a failure without giving a reason",
         bool show_domain = true) {
  // The message comes from error when there is one, so fallback may be null only if error is not.
  // RunSocket relies on this when it passes a decoded reply error with a null fallback.
  const char *message = error != nullptr ? error->message : fallback;
  g_printerr("velmoractl %s: %s: %s\n", ctx.command, what, message);
  if (ctx.json) {
    JsonWriter w;
    w.BeginObject();
    w.MemberBool("ok", false);
    w.Key("error");
    w.BeginObject();
    if (error != nullptr) {
      // A GError domain is a number that has a name only in the process that registered it.
      // Callers pass show_domain as false when that name would mislead, and the member is then
      // left out.
      const char *domain = show_domain ? g_quark_to_string(error->domain) : nullptr;
      if (domain != nullptr) w.Member("domain", domain);
      w.MemberInt("code", error->code);
      // The D-Bus error name of a Coordinator's error reply, for machines to match on.
      g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
      // Present only if the error came from a D-Bus error reply; for other errors GLib returns
      // null and the member is omitted.
      if (remote != nullptr) w.Member("dbus_error", remote);
    }
    w.Member("message", message);
    w.EndObject();
    w.EndObject();
    PrintJson(w);
  }
  return kExitFailure;
}

// Initialises the library and checks the channel against the configured count. Nothing is
// sent on the bus here: the library connects lazily.
bool Start(Context &ctx, bool needs_channel, int *exit_code) {
  // Subcommands call Start after their own argument checks, so a usage error found earlier does
  // not touch the library. Only the channel check has to wait until here, because the count comes
  // from the library.
  velmora_init();
  ctx.initialized = true;
  if (needs_channel) {
    // With needs_channel false, --channel is not looked at beyond being an integer: "counts -c 99"
    // succeeds. A camera with 2 channels accepts 1 and 2.
    gint channels = velmora_get_num_video_channels();
    if (ctx.channel < 1 || ctx.channel > channels) {
      *exit_code = Usage(ctx, "channel %d is out of range (this camera has %d channel%s)",
                         ctx.channel, channels, channels == 1 ? "" : "s");
      return false;
    }
  }
  return true;
}

// ---- Output records ----

// A flat record printed either as aligned "key  value" lines or as one JSON object.
class Report {
 public:
  void Int(const char *key, gint64 v) { Add(key, Kind::kInt).i = v; }
  // Differs from Int in the text output only. There 18 prints as "0x00000012 (18)" and -1 as
  // "0xffffffff (-1)"; JSON gets the plain integer in both cases.
  void Hex(const char *key, gint64 v) { Add(key, Kind::kHex).i = v; }
  // decimals applies to the text output, while the JSON branch passes a fixed 9 to the writer, so
  // scripts get more digits than a person sees.
  void Double(const char *key, double v, int decimals) {
    Field &f = Add(key, Kind::kDouble);
    f.d = v;
    f.decimals = decimals;
  }
  void Bool(const char *key, bool v) { Add(key, Kind::kBool).b = v; }
  // A null pointer is stored as an empty string, because building a std::string from null is
  // undefined.
  void String(const char *key, const char *v) { Add(key, Kind::kString).s = v ? v : ""; }
  void Ints(const char *key, std::vector<gint64> v) { Add(key, Kind::kInts).ints = std::move(v); }

  void Print(bool json) const {
    if (json) {
      JsonWriter w;
      w.BeginObject();
      // A Report is printed on success only, so this member lets a script test one key whether it
      // got this object or the one from Fail.
      w.MemberBool("ok", true);
      for (const Field &f : fields_) {
        w.Key(f.key.c_str());
        switch (f.kind) {
          case Kind::kInt:
          case Kind::kHex: w.Int(f.i); break;
          case Kind::kDouble: w.Double(f.d, 9); break;
          case Kind::kBool: w.Bool(f.b); break;
          case Kind::kString: w.String(f.s.c_str()); break;
          case Kind::kInts:
            w.BeginArray();
            for (gint64 v : f.ints) w.Int(v);
            w.EndArray();
            break;
        }
      }
      w.EndObject();
      PrintJson(w);
      return;
    }
    // Two passes are needed: the longest key sets the column for all the values. With the keys
    // "channel" and "moving" the width is 7, so "moving" gets one space of padding before the two
    // fixed ones.
    size_t width = 0;
    for (const Field &f : fields_) width = MAX(width, f.key.size());
    for (const Field &f : fields_) {
      std::string value;
      switch (f.kind) {
        case Kind::kInt: value = std::to_string(f.i); break;
        case Kind::kHex: {
          g_autofree gchar *s =
              g_strdup_printf("0x%08x (%" G_GINT64_FORMAT ")", static_cast<guint32>(f.i), f.i);
          value = s;
          break;
        }
        case Kind::kDouble: {
          g_autofree gchar *s = g_strdup_printf("%.*f", f.decimals, f.d);
          value = s;
          break;
        }
        case Kind::kBool: value = f.b ? "yes" : "no"; break;
        case Kind::kString: value = f.s; break;
        case Kind::kInts:
          for (size_t i = 0; i < f.ints.size(); i++) {
            if (i > 0) value += ' ';
            value += std::to_string(f.ints[i]);
          }
          break;
      }
      printf("%-*s  %s\n", static_cast<int>(width), f.key.c_str(), value.c_str());
    }
    fflush(stdout);
  }

 private:
  enum class Kind { kInt, kHex, kDouble, kBool, kString, kInts };
  // One struct serves all the kinds; kind says which of the value members holds the data, and the
  // others keep their defaults.
  struct Field {
    std::string key;
    Kind kind;
    gint64 i = 0;
    double d = 0;
    int decimals = 2;
    bool b = false;
    std::string s;
    std::vector<gint64> ints;
  };
  // The returned reference points into the vector, so it is valid only until the next Add, which
  // may move the elements. The setters above fill the field at once and do not keep it.
  Field &Add(const char *key, Kind kind) {
    fields_.push_back(Field{});
    fields_.back().key = key;
    fields_.back().kind = kind;
    return fields_.back();
  }
  // A vector and not a map, so that fields print in the order in which the subcommand added them.
  std::vector<Field> fields_;
};

// A one-line confirmation of an action, or {"ok":true,"channel":N} with --json.
void Done(const Context &ctx, const char *text) {
  // The text is for people only; with --json the exit status and "ok" carry the result, and the
  // wording is not part of the output.
  if (ctx.json) {
    JsonWriter w;
    w.BeginObject();
    w.MemberBool("ok", true);
    w.MemberInt("channel", ctx.channel);
    w.EndObject();
    PrintJson(w);
  } else {
    printf("channel %d: %s\n", ctx.channel, text);
    fflush(stdout);
  }
}

// ---- Positional arguments ----

guint ArgCount() { return opts.args != nullptr ? g_strv_length(opts.args) : 0; }
// An index past the end gives null, not a read beyond the array. CmdPresets and CmdGroup use this
// to detect a missing action before they call ExpectArgs.
const char *Arg(guint i) { return i < ArgCount() ? opts.args[i] : nullptr; }

// Checks the number of positional arguments; on failure prints the usage error.
bool ExpectArgs(const Context &ctx, guint min, guint max, const char *what, int *exit_code) {
  // Both bounds are inclusive and count an action word too: "presets set 2" has two arguments.
  // With min 0 the first test cannot be true, so such callers pass an empty what.
  guint n = ArgCount();
  if (n < min) {
    *exit_code = Usage(ctx, "missing %s", what);
    return false;
  }
  // Arg(max) is the first argument too many, since indexes start at 0. With max 1 and the
  // arguments "3 4" the message names 4.
  if (n > max) {
    *exit_code = Usage(ctx, "unexpected argument '%s'", Arg(max));
    return false;
  }
  return true;
}

// Returns false with the usage status in exit_code, so callers can chain it with ExpectArgs and
// Start by || and return rc at the first failure.
bool IntArg(const Context &ctx, const char *text, const char *what, gint *out, int *exit_code) {
  if (ParseGint(text, out)) return true;
  *exit_code = Usage(ctx, "%s must be an integer, not '%s'", what, text);
  return false;
}

// ---- Motion events ----

struct MotionEvent {
  bool valid = false;  // the parameters had the Coordinator's shape "(isddd)"
  gint channel = 0;
  std::string state;
  double pan = 0, tilt = 0, zoom = 0;
};

MotionEvent DecodeEvent(GVariant *parameters) {
  MotionEvent e;
  // The type test has to come before g_variant_get, which requires a value that matches its format
  // string. An event of another shape comes back with valid false and the fields at their
  // defaults.
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(isddd)")))
    return e;
  const gchar *state = nullptr;
  // "&s" borrows the string from the variant without a copy. It is copied into e.state on the next
  // line, so the event stays usable after the variant is gone.
  g_variant_get(parameters, "(i&sddd)", &e.channel, &state, &e.pan, &e.tilt, &e.zoom);
  e.state = state;
  e.valid = true;
  return e;
}

// g_dbus_connection_signal_subscribe sends its match rule without waiting. A round trip to
// the bus on the same (shared) connection afterwards guarantees the rule is in force, so a
// caller told "watching" cannot miss an event that follows.
void SyncWithBus() {
  // Returns the same shared connection for the whole process, which is the condition for the
  // ordering described above. If there is no bus the function just returns, and the caller goes on
  // without the guarantee.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) return;
  // GetId is used for its round trip and its answer is dropped. Errors are ignored too, and the
  // wait is limited to 5000 ms so that a stuck bus cannot hang the tool.
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

// Ends a subscription when it goes out of scope.
struct Subscription {
  // 0 means no subscription. CmdWatch sets it back to 0 before it unsubscribes by hand, which
  // keeps the destructor from ending the same id twice.
  guint id = 0;
  ~Subscription() {
    if (id != 0) velmora_unsubscribe_event(id, nullptr);
  }
};

// ---- --wait on the motion commands ----

struct MotionWait {
  GMainLoop *loop = nullptr;
  gint channel = 1;
  gint64 start_us = 0;
  gint64 deadline_us = 0;
  // Set once before the command is sent. It chooses the source of the position: the status cache
  // if true, the motion events if false.
  bool status_readable = false;
  // Either source can set it. Once it is true, a cache that shows no movement counts as a stop
  // without waiting for the grace period.
  bool seen_motion = false;
  bool stopped_event = false;
  bool have_position = false;
  double pan = 0, tilt = 0, zoom = 0;
  bool progress = false;  // draw the one-line progress display
  int progress_width = 0;  // characters of the progress line on screen, 0: none
  bool timed_out = false;
};

void OnWaitEvent(GVariant *parameters, gpointer user_data) {
  auto *w = static_cast<MotionWait *>(user_data);
  MotionEvent e = DecodeEvent(parameters);
  // Events that could not be decoded or that belong to another channel must not end this wait.
  if (!e.valid || e.channel != w->channel) return;
  // With a readable cache, OnWaitTick refreshes the position itself, and values from events would
  // mix two sources in the progress line.
  if (!w->status_readable) {
    w->pan = e.pan;
    w->tilt = e.tilt;
    w->zoom = e.zoom;
    w->have_position = true;
  }
  if (e.state == "moving") w->seen_motion = true;
  if (e.state == "stopped") w->stopped_event = true;
}

bool ReadPosition(MotionWait *w) {
  g_autofree PTZStatus *status = nullptr;
  // If the read fails, the previous position and have_position stay as they were, so a short
  // failure does not blank the display or lose the final position.
  if (!velmora_get_ptz_status(w->channel, &status, nullptr)) return false;
  w->pan = status->pan_deg;
  w->tilt = status->tilt_deg;
  w->zoom = status->zoom_mag;
  w->have_position = true;
  return true;
}

gboolean OnWaitTick(gpointer user_data) {
  auto *w = static_cast<MotionWait *>(user_data);
  gint64 now = g_get_monotonic_time();
  // An event may have ended the motion since the last tick. From here the cache can only add a
  // reason to stop; it never takes back a stop that an event reported.
  bool stopped = w->stopped_event;
  if (w->status_readable) {
    gboolean moving = FALSE;
    if (velmora_is_ptz_moving(w->channel, &moving, nullptr)) {
      if (moving) w->seen_motion = true;
      // The grace period covers the gap between sending the command and the first sign of motion.
      // Without it the first tick, about 50 ms after the start, could find the head still at rest
      // and report success too early. After 600 ms without motion the head is taken as being at
      // its target.
      if (!moving && (w->seen_motion || now - w->start_us >= kMotionGraceUs)) stopped = true;
    }
    ReadPosition(w);
  }
  // No progress is drawn on the last tick, because the result line follows at once.
  if (w->progress && w->have_position && !stopped) {
    // The carriage return redraws the same line. The three trailing spaces cover what is left of a
    // previous line that was up to three characters longer. printf's result includes the carriage
    // return, so the width kept for erasing is one more than the visible text.
    w->progress_width = printf("\r pan %.1f tilt %.1f zoom %.2f   ", w->pan, w->tilt, w->zoom);
    fflush(stdout);
  }
  // Tested before the deadline, so a stop seen on the very tick on which the time runs out still
  // counts as success.
  if (stopped) {
    g_main_loop_quit(w->loop);
    // Both exits remove the timer. The source holds a pointer to w, which lives on RunMotion's
    // stack, so it must not survive the loop.
    return G_SOURCE_REMOVE;
  }
  if (now >= w->deadline_us) {
    w->timed_out = true;
    g_main_loop_quit(w->loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// Runs one motion command, optionally waiting until the head has stopped. send() issues the
// library call and returns its result.
template <typename Send>
int RunMotion(const Context &ctx, bool wait, const char *what, const char *done_text, Send send) {
  // Without --wait, success means that the library call succeeded, not that the head has arrived.
  // No status is read and no subscription is made.
  if (!wait) {
    g_autoptr(GError) error = nullptr;
    if (!send(&error)) return Fail(ctx, what, error);
    Done(ctx, done_text);
    return kExitOk;
  }

  // Declared before sub on purpose of lifetime: locals are destroyed in reverse order, so the
  // subscription ends while the w that its callback writes to still exists.
  MotionWait w;
  w.channel = ctx.channel;
  g_autoptr(GError) status_error = nullptr;
  {
    g_autofree PTZStatus *status = nullptr;
    // Only the result matters here. The position is dropped, but status_error is kept for the case
    // where the events are not available either.
    w.status_readable = velmora_get_ptz_status(ctx.channel, &status, &status_error);
  }
  // Events tell when the head stops; subscribing before the command cannot miss them.
  Subscription sub;
  g_autoptr(GError) sub_error = nullptr;
  sub.id = velmora_subscribe_event_ptz_moving(ctx.channel, OnWaitEvent, &w, &sub_error);
  // One source is enough to follow the motion. Only if both are missing does the tool give up, and
  // it does so before sending the command, so the head is not moved by a call that reports failure
  // here.
  if (sub.id == 0 && !w.status_readable)
    return Fail(ctx, "cannot follow the motion", status_error);
  if (sub.id == 0)
    g_printerr("velmoractl %s: no motion events (%s); following the status cache only\n",
               ctx.command, sub_error != nullptr ? sub_error->message : "unknown reason");
  else
    SyncWithBus();

  g_autoptr(GError) error = nullptr;
  // The command goes out only after the subscription is in place. If it fails, the destructor of
  // sub ends the subscription on the way out.
  if (!send(&error)) return Fail(ctx, what, error);

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  w.loop = loop;
  // The clock starts after the library has accepted the command, so the time taken by the call
  // counts neither against the grace period nor against --timeout. With the default, the deadline
  // is 30,000,000 microseconds later.
  w.start_us = g_get_monotonic_time();
  w.deadline_us = w.start_us + static_cast<gint64>(ctx.timeout_s * G_USEC_PER_SEC);
  // Progress is drawn on a terminal only. In a pipe or a file the carriage returns would end up in
  // the output, and with --json they would spoil the object.
  w.progress = !ctx.json && isatty(STDOUT_FILENO);
  g_timeout_add(kPollIntervalMs, OnWaitTick, &w);
  g_main_loop_run(loop);
  if (w.progress_width > 0) {
    // The result line takes the progress line's place.
    printf("\r%*s\r", w.progress_width, "");
    fflush(stdout);
  }
  if (w.timed_out) {
    // The command itself was accepted; the timeout ends the waiting only, and no stop command is
    // sent, so the head may still be moving when the tool exits.
    g_autoptr(GError) timeout = g_error_new(ToolError(), kToolErrorTimeout,
                                            "the head did not stop within %g s", ctx.timeout_s);
    return Fail(ctx, "waiting failed", timeout);
  }
  // The last tick read the position before or while the head stopped; one more read gives the
  // final values. Without the cache, w keeps those from the last event.
  if (w.status_readable) ReadPosition(&w);
  if (ctx.json) {
    JsonWriter j;
    j.BeginObject();
    j.MemberBool("ok", true);
    j.MemberInt("channel", ctx.channel);
    if (w.have_position) {
      j.MemberDouble("pan", w.pan, 9);
      j.MemberDouble("tilt", w.tilt, 9);
      j.MemberDouble("zoom", w.zoom, 9);
    }
    j.EndObject();
    PrintJson(j);
  } else if (w.have_position) {
    printf("channel %d: stopped at pan %.1f tilt %.1f zoom %.2f\n", ctx.channel, w.pan, w.tilt,
           w.zoom);
  } else {
    printf("channel %d: stopped\n", ctx.channel);
  }
  fflush(stdout);
  return kExitOk;
}

// ---- Subcommands ----

int CmdCounts(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc)) return rc;
  // The counts belong to the whole camera, so no channel is needed and --channel is not checked
  // against the range.
  if (!Start(ctx, false, &rc)) return rc;
  Report r;
  r.Int("channels", velmora_get_num_video_channels());
  r.Int("max_presets", velmora_get_max_num_ptz_presets());
  r.Print(ctx.json);
  return kExitOk;
}

int CmdStatus(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, true, &rc)) return rc;
  g_autoptr(GError) error = nullptr;
  // The library allocates the record and the caller frees it with g_free, which g_autofree does on
  // each way out, including the failure return.
  g_autofree PTZStatus *s = nullptr;
  if (!velmora_get_ptz_status(ctx.channel, &s, &error))
    return Fail(ctx, "cannot read the position status", error);
  Report r;
  r.Int("channel", ctx.channel);
  r.Double("pan_deg", s->pan_deg, 2);
  r.Int("pan_status", s->pan_status);
  r.Double("tilt_deg", s->tilt_deg, 2);
  r.Int("tilt_status", s->tilt_status);
  r.Int("zoom_orvex", s->zoom_orvex);
  r.Int("zoom_status", s->zoom_status);
  r.Double("zoom_mag", s->zoom_mag, 2);
  r.Double("zoom_hfov", s->zoom_hfov, 2);
  r.Double("zoom_vfov", s->zoom_vfov, 2);
  r.Int("iris_orvex", s->iris_orvex);
  r.Int("iris_status", s->iris_status);
  r.Int("focus_orvex", s->focus_orvex);
  r.Int("focus_status", s->focus_status);
  r.Int("brightness_orvex", s->brightness_orvex);
  r.Int("brightness_status", s->brightness_status);
  r.Int("update_rate", s->update_rate);
  r.Ints("time_val", {s->time_val[0], s->time_val[1]});
  r.Print(ctx.json);
  return kExitOk;
}

int CmdLimits(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, true, &rc)) return rc;
  g_autoptr(GError) error = nullptr;
  g_autofree PTZLimits *l = nullptr;
  if (!velmora_get_ptz_limits(ctx.channel, &l, &error))
    return Fail(ctx, "cannot read the limits", error);
  Report r;
  r.Int("channel", ctx.channel);
  r.Int("min_pan", l->min_pan);
  r.Int("max_pan", l->max_pan);
  r.Int("min_tilt", l->min_tilt);
  r.Int("max_tilt", l->max_tilt);
  r.Int("min_zoom", l->min_zoom);
  r.Int("max_zoom", l->max_zoom);
  r.Int("min_iris", l->min_iris);
  r.Int("max_iris", l->max_iris);
  r.Int("min_focus", l->min_focus);
  r.Int("max_focus", l->max_focus);
  r.Int("min_brightness", l->min_brightness);
  r.Int("max_brightness", l->max_brightness);
  r.Int("min_field_angle", l->min_field_angle);
  r.Int("max_field_angle", l->max_field_angle);
  r.Print(ctx.json);
  return kExitOk;
}

int CmdMoving(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, true, &rc)) return rc;
  g_autoptr(GError) error = nullptr;
  gboolean moving = FALSE;
  if (!velmora_is_ptz_moving(ctx.channel, &moving, &error))
    return Fail(ctx, "cannot read the moving state", error);
  Report r;
  r.Int("channel", ctx.channel);
  r.Bool("moving", moving);
  r.Print(ctx.json);
  return kExitOk;
}

int CmdCaps(Context &ctx) {
  int rc = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, true, &rc)) return rc;
  g_autoptr(GError) error = nullptr;
  g_autofree PTZDriverCapabilities *caps = nullptr;
  if (!velmora_get_ptz_driver_capabilities(ctx.channel, &caps, &error))
    return Fail(ctx, "cannot read the driver capabilities", error);
  Report r;
  r.Int("channel", ctx.channel);
  r.Hex("move_capabilities", caps->move_capabilities);
  r.Hex("extra_capabilities", caps->extra_capabilities);
  r.Print(ctx.json);
  return kExitOk;
}

// --speed: the percentage sent as the last value of the motion commands.
constexpr gint kDefaultSpeed = 100;

// Sets the default first, so the caller gets 100 when --speed is absent. With the option, a value
// outside 0 to 100, or one that is not an integer, is a usage error and nothing is sent.
bool ParseSpeed(const Context &ctx, gint *speed, int *exit_code) {
  *speed = kDefaultSpeed;
  if (opts.speed == nullptr) return true;
  gint64 v = 0;
  if (!ParseInt(opts.speed, 0, 100, &v)) {
    *exit_code = Usage(ctx, "--speed must be a percentage from 0 to 100, not '%s'", opts.speed);
    return false;
  }
  *speed = static_cast<gint>(v);
  return true;
}

// MovePTZ's seven values: pan, pan mode, tilt, tilt mode, zoom (x100), zoom mode, speed.
struct MoveValues {
  double pan = 0;
  gint pan_mode = 1;
  double tilt = 0;
  gint tilt_mode = 1;
  gint zoom = 0;
  gint zoom_mode = 1;
  gint speed = kDefaultSpeed;
};

constexpr gint kModeAbsolute = 0;
constexpr gint kModeRelative = 1;

int CmdMove(Context &ctx) {
  int rc = 0;
  MoveValues v;
  if (opts.raw) {
    // Both forms would set the same values, so mixing them is refused and no order of precedence
    // is needed.
    if (opts.pan || opts.tilt || opts.zoom || opts.speed || opts.relative)
      return Usage(ctx, "--raw takes the values as arguments, not with --pan/--tilt/--zoom/"
                        "--speed/--relative");
    // The count is checked first, so Arg(0) to Arg(6) below are not null. The modes and the speed
    // are checked for being integers only; their range is not, which is what sending them
    // unchanged means.
    if (!ExpectArgs(ctx, 7, 7, "values (--raw needs seven)", &rc)) return rc;
    if (!ParseDouble(Arg(0), &v.pan))
      return Usage(ctx, "pan must be a number, not '%s'", Arg(0));
    if (!IntArg(ctx, Arg(1), "pan mode", &v.pan_mode, &rc)) return rc;
    if (!ParseDouble(Arg(2), &v.tilt))
      return Usage(ctx, "tilt must be a number, not '%s'", Arg(2));
    if (!IntArg(ctx, Arg(3), "tilt mode", &v.tilt_mode, &rc) ||
        !IntArg(ctx, Arg(4), "zoom", &v.zoom, &rc) ||
        !IntArg(ctx, Arg(5), "zoom mode", &v.zoom_mode, &rc) ||
        !IntArg(ctx, Arg(6), "speed", &v.speed, &rc))
      return rc;
  } else {
    if (!ExpectArgs(ctx, 0, 0, "", &rc)) return rc;
    // Without this test, a bare "move" would send three relative steps of 0.
    if (!opts.pan && !opts.tilt && !opts.zoom)
      return Usage(ctx, "give at least one of --pan, --tilt, --zoom (or --raw)");
    // An axis not given is sent as a relative step of 0: it stays where it is.
    gint mode = opts.relative ? kModeRelative : kModeAbsolute;
    if (opts.pan) {
      if (!ParseDouble(opts.pan, &v.pan))
        return Usage(ctx, "--pan must be a number, not '%s'", opts.pan);
      // The mode changes only for an axis that was given. With "--pan 45" the pan goes out as 45
      // in mode 0, while tilt and zoom stay at 0 in mode 1.
      v.pan_mode = mode;
    }
    if (opts.tilt) {
      if (!ParseDouble(opts.tilt, &v.tilt))
        return Usage(ctx, "--tilt must be a number, not '%s'", opts.tilt);
      v.tilt_mode = mode;
    }
    if (opts.zoom) {
      double mag = 0;
      // The limit keeps the product with 100 inside a gint: G_MAXINT / 100.0 is 21474836.47. The
      // absolute value is tested because a relative zoom step may be negative.
      if (!ParseDouble(opts.zoom, &mag) || std::fabs(mag) > G_MAXINT / 100.0)
        return Usage(ctx, "--zoom must be a magnification such as 2.5, not '%s'", opts.zoom);
      // Rounded, not cut off, because many decimal fractions have no exact binary form and their
      // product with 100 may lie just below the integer. 2.5 becomes 250 and a relative step of
      // -0.5 becomes -50.
      v.zoom = static_cast<gint>(std::lround(mag * 100.0));
      v.zoom_mode = mode;
    }
    if (!ParseSpeed(ctx, &v.speed, &rc)) return rc;
  }
  if (!Start(ctx, true, &rc)) return rc;
  // The lambda captures by reference, which is fine because RunMotion calls it before returning
  // and does not store it.
  return RunMotion(ctx, opts.wait, "move failed", "move accepted", [&](GError **error) {
    return velmora_move_ptz_orvex(TRUE, ctx.channel, ctx.tag, ctx.number, v.pan, v.pan_mode,
                                  v.tilt, v.tilt_mode, v.zoom, v.zoom_mode, v.speed, nullptr,
                                  nullptr, error);
  });
}


int CmdHome(Context &ctx) {
  int rc = 0;
  gint speed = 0;
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !ParseSpeed(ctx, &speed, &rc) || !Start(ctx, true, &rc))
    return rc;
  return RunMotion(ctx, opts.wait, "going home failed", "going home", [&](GError **error) {
    return velmora_goto_home(TRUE, ctx.channel, ctx.tag, ctx.number, speed, nullptr, nullptr,
                             error);
  });
}

// A preset argument: a number unless --name says otherwise or it is not an integer.
struct PresetRef {
  bool by_number = false;
  gint number = 0;
  const char *name = nullptr;
  std::string label;  // for messages
};

PresetRef ResolvePreset(const char *arg) {
  PresetRef p;
  p.name = arg;
  // A failed parse is not an error here but the sign of a name: "3" gives number 3, while "door"
  // and "3a" are names. With --name the parse is skipped, so "42" stays a name.
  if (!opts.by_name && ParseGint(arg, &p.number)) {
    p.by_number = true;
    p.label = "preset " + std::to_string(p.number);
  } else {
    p.label = std::string("preset \"") + arg + "\"";
  }
  return p;
}

int CmdGoto(Context &ctx) {
  int rc = 0;
  gint speed = 0;
  if (!ExpectArgs(ctx, 1, 1, "preset number or name", &rc) || !ParseSpeed(ctx, &speed, &rc))
    return rc;
  // Resolved before Start, while the two message strings below are locals that last for the whole
  // RunMotion call, which receives only their character pointers.
  PresetRef p = ResolvePreset(Arg(0));
  if (!Start(ctx, true, &rc)) return rc;
  std::string what = "going to " + p.label + " failed";
  std::string done = "going to " + p.label;
  return RunMotion(ctx, opts.wait, what.c_str(), done.c_str(), [&](GError **error) {
    if (p.by_number)
      return velmora_goto_preset_number(TRUE, ctx.channel, ctx.tag, ctx.number, p.number, speed,
                                        nullptr, nullptr, error);
    return velmora_goto_preset_name(TRUE, ctx.channel, ctx.tag, ctx.number, p.name, speed,
                                    nullptr, nullptr, error);
  });
}

int CmdPresets(Context &ctx) {
  int rc = 0;
  // The action is read before the argument count is known, so it may be null. The count check then
  // depends on the action and includes the action word itself.
  const char *action = Arg(0);
  if (action == nullptr)
    return Usage(ctx, "missing action (list, set, clear, remove or create)");
  g_autoptr(GError) error = nullptr;

  if (g_str_equal(action, "list")) {
    if (!ExpectArgs(ctx, 1, 1, "", &rc) || !Start(ctx, true, &rc)) return rc;
    gchar **names = nullptr;
    guint16 count = 0;
    if (!velmora_query_presets(ctx.channel, ctx.tag, ctx.number, opts.set_only, &names,
                               &count, &error))
      return Fail(ctx, "cannot list the presets", error);
    // The array has no terminating NULL: count is its only bound.
    std::vector<std::string> list;
    // The names and the array are separate allocations that the caller owns. The loop copies and
    // frees the names one by one, and the array follows after it. A null array is treated as empty
    // whatever count says.
    for (guint16 i = 0; names != nullptr && i < count; i++) {
      list.emplace_back(names[i] != nullptr ? names[i] : "");
      g_free(names[i]);
    }
    g_free(names);
    if (ctx.json) {
      JsonWriter w;
      w.BeginObject();
      w.MemberBool("ok", true);
      w.MemberInt("channel", ctx.channel);
      w.Key("presets");
      w.BeginArray();
      for (const auto &n : list) w.String(n.c_str());
      w.EndArray();
      w.EndObject();
      PrintJson(w);
    } else {
      for (const auto &n : list) printf("%s\n", n.c_str());
      fflush(stdout);
    }
    return kExitOk;
  }

  if (g_str_equal(action, "create")) {
    if (!ExpectArgs(ctx, 2, 2, "preset name", &rc) || !Start(ctx, true, &rc)) return rc;
    const char *name = Arg(1);
    // Receives the number of the new preset. The argument of create is taken as a name even if it
    // is numeric: "create 42" makes a preset named "42".
    gint number = -1;
    if (!velmora_create_preset_name(ctx.channel, ctx.tag, ctx.number, name, &number, &error))
      return Fail(ctx, "cannot create the preset", error);
    if (ctx.json) {
      Report r;
      r.Int("channel", ctx.channel);
      r.String("name", name);
      r.Int("number", number);
      r.Print(true);
    } else {
      printf("channel %d: created preset %d \"%s\"\n", ctx.channel, number, name);
      fflush(stdout);
    }
    return kExitOk;
  }

  // set stores the current position (set flag true), clear forgets it (false).
  bool set = g_str_equal(action, "set");
  bool clear = g_str_equal(action, "clear");
  // The three actions left share the checks and calls below, so an unknown word must be refused
  // here; otherwise it would reach the remove branch.
  if (!set && !clear && !g_str_equal(action, "remove"))
    return Usage(ctx, "unknown action '%s' (list, set, clear, remove or create)", action);
  if (!ExpectArgs(ctx, 2, 2, "preset number or name", &rc)) return rc;
  PresetRef p = ResolvePreset(Arg(1));
  if (!Start(ctx, true, &rc)) return rc;
  gboolean ok;
  // Set and clear are one library call that differs in the flag: set is true for the first and
  // false for the second. The form of the argument then chooses between the call by number and the
  // call by name.
  if (set || clear)
    ok = p.by_number ? velmora_set_preset_number(ctx.channel, ctx.tag, ctx.number, p.number,
                                                 set, &error)
                     : velmora_set_preset_name(ctx.channel, ctx.tag, ctx.number, p.name, set,
                                               &error);
  else
    ok = p.by_number
             ? velmora_remove_preset_number(ctx.channel, ctx.tag, ctx.number, p.number, &error)
             : velmora_remove_preset_name(ctx.channel, ctx.tag, ctx.number, p.name, &error);
  if (!ok) {
    std::string what = std::string("cannot ") + action + " " + p.label;
    return Fail(ctx, what.c_str(), error);
  }
  std::string done = (set ? "set " : clear ? "cleared " : "removed ") + p.label;
  Done(ctx, done.c_str());
  return kExitOk;
}

// -- watch --

struct WatchState {
  GMainLoop *loop = nullptr;
  bool json = false;
  gint64 wanted = 0;  // stop after this many events; 0: no limit
  gint64 seen = 0;
  // Cleared by OnWatchTimeout when it fires, because GLib destroys the source then. CmdWatch
  // removes the source only if the id is still set.
  guint timer = 0;  // the --timeout source while it is pending
  bool timed_out = false;
};

void OnWatchEvent(GVariant *parameters, gpointer user_data) {
  auto *w = static_cast<WatchState *>(user_data);
  MotionEvent e = DecodeEvent(parameters);
  if (w->json) {
    JsonWriter j;
    j.BeginObject();
    // Undecodable events are shown as well, as printed text of whatever arrived, so that they are
    // not lost without a trace. OnWaitEvent, in contrast, skips them.
    if (e.valid) {
      j.MemberInt("channel", e.channel);
      j.Member("state", e.state.c_str());
      j.MemberDouble("pan", e.pan, 9);
      j.MemberDouble("tilt", e.tilt, 9);
      j.MemberDouble("zoom", e.zoom, 9);
    } else {
      g_autofree gchar *printed = parameters ? g_variant_print(parameters, TRUE) : nullptr;
      j.Member("parameters", printed);
    }
    j.EndObject();
    PrintJson(j);
  } else if (e.valid) {
    printf("channel %d %-7s pan %.1f tilt %.1f zoom %.2f\n", e.channel, e.state.c_str(), e.pan,
           e.tilt, e.zoom);
  } else {
    g_autofree gchar *printed = parameters ? g_variant_print(parameters, TRUE) : nullptr;
    printf("event %s\n", printed ? printed : "(none)");
  }
  fflush(stdout);
  // Events with an unexpected shape count too, so --count limits the events received and not just
  // those that could be decoded.
  w->seen++;
  if (w->wanted > 0 && w->seen >= w->wanted) g_main_loop_quit(w->loop);
}

gboolean OnQuitSignal(gpointer user_data) {
  g_main_loop_quit(static_cast<GMainLoop *>(user_data));
  // The source stays installed after the first signal. CmdWatch removes it by id at the end, which
  // needs the source to be still there, and a second Ctrl-C meanwhile does not kill the process.
  return G_SOURCE_CONTINUE;
}

gboolean OnWatchTimeout(gpointer user_data) {
  auto *w = static_cast<WatchState *>(user_data);
  w->timer = 0;
  w->timed_out = true;
  g_main_loop_quit(w->loop);
  return G_SOURCE_REMOVE;
}

int CmdWatch(Context &ctx) {
  int rc = 0;
  WatchState w;
  w.json = ctx.json;
  // The minimum is 1, because 0 in wanted already stands for no limit.
  if (opts.count && !ParseInt(opts.count, 1, G_MAXINT64, &w.wanted))
    return Usage(ctx, "--count must be a positive integer, not '%s'", opts.count);
  if (!ExpectArgs(ctx, 0, 0, "", &rc) || !Start(ctx, true, &rc)) return rc;

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  w.loop = loop;
  // With signals handled as loop events, Ctrl-C just ends g_main_loop_run. The subscription and
  // the library are then cleaned up normally, and the tool exits with 0 unless the unsubscribing
  // fails.
  guint sigint = g_unix_signal_add(SIGINT, OnQuitSignal, loop);
  guint sigterm = g_unix_signal_add(SIGTERM, OnQuitSignal, loop);
  if (ctx.timeout_given)
    w.timer = g_timeout_add(static_cast<guint>(ctx.timeout_s * 1000), OnWatchTimeout, &w);

  int result = kExitOk;
  {
    Subscription sub;
    g_autoptr(GError) error = nullptr;
    sub.id = velmora_subscribe_event_ptz_moving(ctx.channel, OnWatchEvent, &w, &error);
    if (sub.id == 0) {
      result = Fail(ctx, "cannot subscribe to motion events", error);
    } else {
      // Must come before the message on stderr: a script may wait for that line and then start a
      // motion whose first event it expects to see.
      SyncWithBus();
      g_printerr("velmoractl: watching channel %d (Ctrl-C to stop)\n", ctx.channel);
      g_main_loop_run(loop);
      g_autoptr(GError) unsub_error = nullptr;
      guint id = sub.id;
      // Ownership of the id moves to the explicit call below, which can report a failure; the
      // destructor would drop the error.
      sub.id = 0;
      if (!velmora_unsubscribe_event(id, &unsub_error))
        result = Fail(ctx, "cannot end the subscription", unsub_error);
      else if (w.timed_out && w.wanted > 0 && w.seen < w.wanted) {
        // The time ran out before --count events came.
        g_printerr("velmoractl %s: %" G_GINT64_FORMAT " of %" G_GINT64_FORMAT
                   " events within %g s\n",
                   ctx.command, w.seen, w.wanted, ctx.timeout_s);
        // Running out of time is a failure only when --count asked for more events. "watch
        // --timeout 10" without a count ends with 0, however many events came.
        result = kExitFailure;
      }
    }
  }
  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (w.timer != 0) g_source_remove(w.timer);
  return result;
}

// -- Socket commands --

// An asynchronous reply as copied out of the socket client's reader thread.
struct AsyncReply {
  // Negative for an error reply, where its absolute value is the size of the payload. bytes always
  // holds the size as a positive number, so the sign has to be kept separately.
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
    // Notified after the lock is released, so the woken thread does not at once block on a mutex
    // that is still held.
    ready_.notify_one();
  }
  // The next reply, or nullptr when none came within timeout_us.
  std::unique_ptr<AsyncReply> Pop(gint64 timeout_us) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested under the lock before waiting and after each wake-up. A reply pushed
    // before Pop was called is therefore found at once, and a spurious wake-up does not end the
    // wait early.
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
  // Initialised on first use, which C++ makes thread-safe. The raw pointer is never deleted, so no
  // destructor runs for the box at exit.
  static ReplyBox *box = new ReplyBox;
  return box;
}

void OnSocketReply(gpointer user_data, const guint8 *payload, gint32 length) {
  auto reply = std::make_unique<AsyncReply>();
  reply->length = length;
  // Widened to 64 bits before the sign is changed, because the smallest gint32 has no positive
  // counterpart. A length of -20 gives a payload of 20 bytes.
  gint64 size = length < 0 ? -static_cast<gint64>(length) : length;
  // g_bytes_new copies the data, so the reply no longer depends on the caller's buffer once this
  // callback returns. A null payload becomes an empty GBytes, whatever the length says.
  reply->bytes = g_bytes_new(size > 0 ? payload : nullptr, payload != nullptr ? size : 0);
  static_cast<ReplyBox *>(user_data)->Push(std::move(reply));
}

// Built from single bytes, so it works at any alignment and on either byte order. The bytes 2c 01
// 00 00 give 0x12c, which is 300; ff ff ff ff gives -1. The caller must make sure that four bytes
// are there.
gint32 ReadLe32(const guint8 *p) {
  return static_cast<gint32>(static_cast<guint32>(p[0]) | static_cast<guint32>(p[1]) << 8 |
                             static_cast<guint32>(p[2]) << 16 |
                             static_cast<guint32>(p[3]) << 24);
}

// The 32-bit little-endian words of a payload (a trailing partial word is left out).
std::vector<gint64> Words(GBytes *bytes) {
  gsize size = 0;
  auto *data = static_cast<const guint8 *>(g_bytes_get_data(bytes, &size));
  std::vector<gint64> words;
  // The test off + 4 <= size keeps each read inside the payload. Ten bytes give two words, from
  // offsets 0 and 4, and the last two bytes are seen only in reply_hex.
  for (gsize off = 0; off + 4 <= size; off += 4) words.push_back(ReadLe32(data + off));
  return words;
}

std::string Hex(GBytes *bytes) {
  gsize size = 0;
  auto *data = static_cast<const guint8 *>(g_bytes_get_data(bytes, &size));
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (gsize i = 0; i < size; i++) {
    // The high half of the byte comes first, so the text shows the bytes in the order they
    // arrived: 2c 01 becomes "2c01".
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
  // The domain in the first four bytes is skipped, because the number has no meaning in this
  // process. A payload shorter than 8 bytes has no complete code and reports 0.
  gint32 code = size >= 8 ? ReadLe32(data + 4) : 0;
  std::string message = "(no message)";
  if (size >= 12) {
    guint32 len = static_cast<guint32>(ReadLe32(data + 8));
    // The size test above keeps size - 12 from wrapping below zero. In a payload of 20 bytes a
    // length of 8 is accepted and 9 is not; the placeholder text then stays.
    if (len != 0xFFFFFFFFu && len <= size - 12)
      message.assign(reinterpret_cast<const char *>(data + 12), len);
  }
  // The bytes may be anything, while the message goes to the terminal and into JSON, so invalid
  // sequences are replaced. The text ends at the first zero byte, because it is passed as a C
  // string.
  g_autofree gchar *valid = g_utf8_make_valid(message.c_str(), -1);
  return g_error_new(g_quark_from_static_string("velmoractl-reply-error"), code,
                     "the Coordinator answered with an error: %s (code %d)", valid, code);
}

// The parts of one socket command that differ between the five.
struct SocketCommand {
  const char *what;  // for messages
  bool is_queue = false;
  // Overrides the caller's choice: with this set, RunSocket does not take the synchronous branch
  // even if async is false.
  bool always_async = false;
};

// Sends one socket command. send(sync, callback, user_data, replies, error) issues the call;
// replies receives the three values of a synchronous queue command.
template <typename Send>
int RunSocket(const Context &ctx, const SocketCommand &cmd, bool async, Send send) {
  g_autoptr(GError) error = nullptr;
  const char *no_reason =
      "the library gave no reason (is the Coordinator's command socket reachable? see the "
      "system log)";
  // The synchronous branch returns before any use of the reply box. It does not use --timeout
  // either; that option bounds the Pop below.
  if (!async && !cmd.always_async) {
    gint replies[3] = {0, 0, 0};
    // An error answer of the Coordinator carries the domain number of the Coordinator's
    // process, which names nothing here: only the library's own domain is shown.
    if (!send(TRUE, nullptr, nullptr, replies, &error))
      return Fail(ctx, cmd.what, error, no_reason,
                  error != nullptr && error->domain == VELMORA_ERROR);
    Report r;
    r.Int("channel", ctx.channel);
    if (cmd.is_queue) {
      r.Int("reply1", replies[0]);
      r.Int("reply2", replies[1]);
      r.Int("reply3", replies[2]);
    } else {
      // The commands other than queue get no values back through this path, so the report just
      // states that an answer came.
      r.String("result", "answered");
    }
    r.Print(ctx.json);
    return kExitOk;
  }

  // The box goes to the library as user_data and comes back in OnSocketReply. As it is never
  // freed, a reply that arrives after the timeout below still has a valid place to go.
  ReplyBox *box = Replies();
  if (!send(FALSE, OnSocketReply, box, nullptr, &error))
    return Fail(ctx, cmd.what, error, no_reason,
                error != nullptr && error->domain == VELMORA_ERROR);
  std::unique_ptr<AsyncReply> reply =
      box->Pop(static_cast<gint64>(ctx.timeout_s * G_USEC_PER_SEC));
  if (reply == nullptr) {
    g_autoptr(GError) timeout =
        g_error_new(ToolError(), kToolErrorTimeout, "no reply within %g s", ctx.timeout_s);
    return Fail(ctx, cmd.what, timeout);
  }
  // The sign alone marks an error. A length of 0 is a success without data, and its report has an
  // empty reply_hex and no words.
  if (reply->length < 0) {
    g_autoptr(GError) remote = DecodeErrorPayload(reply->bytes);
    // The fallback can be null because DecodeErrorPayload always returns an error. The domain is
    // hidden, since its name is made up by this tool; the code is the one from the payload.
    return Fail(ctx, cmd.what, remote, nullptr, false);
  }
  std::vector<gint64> words = Words(reply->bytes);
  Report r;
  r.Int("channel", ctx.channel);
  if (cmd.is_queue) {
    // As the synchronous path does: the first three values, 0 where the reply is shorter.
    for (int i = 0; i < 3; i++) {
      // "reply3" and its terminating zero take 7 of the 8 bytes. Report copies the key, so the
      // buffer may go out of scope after each round.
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

int CmdExtMove(Context &ctx) {
  int rc = 0;
  // The upper limit also protects the array below: with more than 28 arguments the loop would
  // write past its end.
  if (!ExpectArgs(ctx, 1, 28, "values (one to 28 integers)", &rc)) return rc;
  // Initialised to zero, so values that are not given are sent as 0: "ext-move 1 2 3" sends 1, 2,
  // 3 and 25 zeros.
  gint v[28] = {};
  for (guint i = 0; i < ArgCount(); i++) {
    g_autofree gchar *what = g_strdup_printf("value %u", i + 1);
    if (!IntArg(ctx, Arg(i), what, &v[i], &rc)) return rc;
  }
  if (!Start(ctx, true, &rc)) return rc;
  SocketCommand cmd{"extended move failed"};
  return RunSocket(ctx, cmd, opts.async,
                   [&](gboolean sync, PTZReplyCallback cb, gpointer ud, gint *, GError **error) {
                     return velmora_move_ptz_ext(
                         sync, ctx.channel, ctx.tag, ctx.number, v[0], v[1], v[2], v[3], v[4],
                         v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15],
                         v[16], v[17], v[18], v[19], v[20], v[21], v[22], v[23], v[24], v[25],
                         v[26], v[27], cb, ud, error);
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
                     return velmora_image(sync, ctx.channel, ctx.tag, ctx.number, v[0], v[1],
                                          v[2], v[3], cb, ud, error);
                   });
}

int CmdAux(Context &ctx) {
  int rc = 0;
  // The string is passed on as typed and is not parsed. Text with a space must be quoted in the
  // shell, or ExpectArgs sees two arguments and refuses.
  if (!ExpectArgs(ctx, 1, 1, "auxiliary string", &rc) || !Start(ctx, true, &rc)) return rc;
  const char *text = Arg(0);
  SocketCommand cmd{"auxiliary command failed"};
  return RunSocket(ctx, cmd, opts.async,
                   [&](gboolean sync, PTZReplyCallback cb, gpointer ud, gint *, GError **error) {
                     return velmora_auxiliary(sync, ctx.channel, ctx.tag, ctx.number, text, cb,
                                              ud, error);
                   });
}

int CmdOsd(Context &ctx) {
  int rc = 0;
  gint value = 0;
  if (!ExpectArgs(ctx, 1, 1, "menu value", &rc) || !IntArg(ctx, Arg(0), "menu value", &value, &rc) ||
      !Start(ctx, true, &rc))
    return rc;
  // The third member sets always_async, so RunSocket waits for a reply through the box and the
  // synchronous branch is not reached.
  SocketCommand cmd{"on-screen menu command failed", false, true};
  return RunSocket(ctx, cmd, true,
                   [&](gboolean sync, PTZReplyCallback cb, gpointer ud, gint *, GError **error) {
                     return velmora_osd_menu(sync, ctx.channel, ctx.tag, ctx.number, value, cb,
                                             ud, error);
                   });
}

int CmdQueue(Context &ctx) {
  int rc = 0;
  gint value = 0;
  if (!ExpectArgs(ctx, 1, 1, "queue value", &rc) ||
      !IntArg(ctx, Arg(0), "queue value", &value, &rc) || !Start(ctx, true, &rc))
    return rc;
  // The second member sets is_queue, which makes RunSocket report reply1 to reply3 on both paths.
  SocketCommand cmd{"queue command failed", true};
  return RunSocket(
      ctx, cmd, opts.async,
      [&](gboolean sync, PTZReplyCallback cb, gpointer ud, gint *replies, GError **error) {
        // The queue command goes synchronously only for a sync of exactly 1.
        gint unused[3] = {0, 0, 0};
        // RunSocket passes a null replies on the asynchronous path, where the values come out of
        // the payload instead. The scratch array supplies pointers for the call in that case.
        gint *out = replies != nullptr ? replies : unused;
        return velmora_queue(sync ? 1 : 0, ctx.channel, ctx.tag, ctx.number, value, &out[0],
                             &out[1], &out[2], cb, ud, error);
      });
}

int CmdGroup(Context &ctx) {
  int rc = 0;
  const char *action = Arg(0);
  if (action == nullptr) return Usage(ctx, "missing action (add or remove)");
  g_autoptr(GError) error = nullptr;
  if (g_str_equal(action, "add")) {
    // The count includes the action word and the name, so at most three values follow. The loop
    // starts at argument 2 and stores it in values[0], and the message calls it value 1.
    if (!ExpectArgs(ctx, 2, 5, "group name", &rc)) return rc;
    gint values[3] = {0, 0, 0};
    for (guint i = 2; i < ArgCount(); i++) {
      g_autofree gchar *what = g_strdup_printf("value %u", i - 1);
      if (!IntArg(ctx, Arg(i), what, &values[i - 2], &rc)) return rc;
    }
    // User groups do not belong to a channel, so the channel is neither checked nor sent, and the
    // output does not mention it.
    if (!Start(ctx, false, &rc)) return rc;
    gint index = -1;
    if (!velmora_add_user_group(Arg(1), opts.flag, values[0], values[1], values[2], &index,
                                &error))
      return Fail(ctx, "cannot add the user group", error);
    if (ctx.json) {
      Report r;
      r.String("name", Arg(1));
      r.Int("index", index);
      r.Print(true);
    } else {
      printf("added user group \"%s\" with index %d\n", Arg(1), index);
      fflush(stdout);
    }
    return kExitOk;
  }
  if (g_str_equal(action, "remove")) {
    gint index = 0;
    if (!ExpectArgs(ctx, 2, 2, "group index", &rc) ||
        !IntArg(ctx, Arg(1), "group index", &index, &rc) || !Start(ctx, false, &rc))
      return rc;
    if (!velmora_remove_user_group(index, &error))
      return Fail(ctx, "cannot remove the user group", error);
    if (ctx.json) {
      Report r;
      r.Int("index", index);
      r.Print(true);
    } else {
      printf("removed user group %d\n", index);
      fflush(stdout);
    }
    return kExitOk;
  }
  return Usage(ctx, "unknown action '%s' (add or remove)", action);
}

// ---- Command table ----

struct Command {
  const char *name;
  const char *params;   // after "velmoractl [OPTION…] NAME"
  const char *summary;  // one line for the overview
  const char *help;     // details and examples for NAME --help
  const GOptionEntry *entries;
  // Called by Main after both option parses and ApplyGlobals. The result becomes the exit status,
  // and the function itself must call Start before it uses the library.
  int (*run)(Context &);
};

// Adding a subcommand means adding a row here: the overview, the lookup in Main, the option table
// and the help text are all taken from it. Names must differ, since the lookup goes through the
// whole table and keeps the last match.
const Command kCommands[] = {
    {"counts", "", "Configured channel and preset counts",
     "Prints the number of video channels and of presets per channel read from the framework "
     "configuration.\n\nExamples:\n  velmoractl counts\n  velmoractl counts --json",
     kNoEntries, CmdCounts},
    {"status", "", "Position status of a channel",
     "Prints the position status of the channel from the status cache: pan and tilt in "
     "degrees, zoom, iris, focus, brightness and their motion states (1: moving).\n\n"
     "Examples:\n  velmoractl status\n  velmoractl -c 2 status --json",
     kNoEntries, CmdStatus},
    {"limits", "", "Limits of a channel",
     "Prints the pan, tilt, zoom, iris, focus, brightness and field-angle limits of the "
     "channel from the status cache.\n\nExamples:\n  velmoractl limits -c 1",
     kNoEntries, CmdLimits},
    {"moving", "", "Whether the head of a channel moves",
     "Prints whether any axis of the channel moves.\n\nExamples:\n  velmoractl moving --json",
     kNoEntries, CmdMoving},
    {"caps", "", "Capabilities of the channel's PTZ driver",
     "Prints the driver's move and extra capability words.\n\nExamples:\n  velmoractl caps",
     kNoEntries, CmdCaps},
    {"move", "[--raw PAN PAN_MODE TILT TILT_MODE ZOOM ZOOM_MODE SPEED]", "Move the head",
     "Moves the head to an absolute position, or by steps with --relative. An axis that is "
     "not given stays where it is. Zoom is a magnification (2.5 is sent as 250).\n"
     "--raw sends the seven MovePTZ values unchanged: pan (degrees), pan mode (0 absolute, "
     "1 relative), tilt, tilt mode, zoom (x100), zoom mode, speed (percent). Put '--' before "
     "them when one is negative.\n\nExamples:\n"
     "  velmoractl move --pan 45 --tilt -10 --wait\n"
     "  velmoractl move --relative --pan 5 --speed 50\n"
     "  velmoractl move --zoom 2.5 -c 2\n"
     "  velmoractl move --raw -- 10 0 -5 0 200 0 80",
     kMoveEntries, CmdMove},
    {"home", "", "Send the head to its home position",
     "Sends the head home.\n\nExamples:\n  velmoractl home --wait\n"
     "  velmoractl home -c 2 --speed 30",
     kHomeEntries, CmdHome},
    {"goto", "NUMBER|NAME", "Send the head to a preset",
     "Sends the head to a preset, by number or by name (an argument that is an integer is "
     "taken as a number unless --name is given).\n\nExamples:\n"
     "  velmoractl goto 3 --wait\n  velmoractl goto door --speed 50\n"
     "  velmoractl goto --name 42",
     kGotoEntries, CmdGoto},
    {"presets", "list | create NAME | set|clear|remove NUMBER|NAME", "Manage presets",
     "list: the names of the channel's presets, one a line (--set-only: only those that hold "
     "a position).\n"
     "create: create a named preset at the current position and print its number.\n"
     "set: store the current position in a preset (set flag true).\n"
     "clear: make a preset forget its position (set flag false).\n"
     "remove: remove a preset.\n"
     "An argument that is an integer names a preset by number unless --name is given.\n\n"
     "Examples:\n  velmoractl presets list --json\n  velmoractl presets create door\n"
     "  velmoractl presets set 2\n  velmoractl presets clear door\n"
     "  velmoractl presets remove --name 42",
     kPresetsEntries, CmdPresets},
    {"watch", "", "Print motion events as they arrive",
     "Prints each motion event of the channel until interrupted (Ctrl-C or SIGTERM), until "
     "--count events arrived or, with --timeout, until that time has passed. With --json "
     "each event is one JSON object on its own line. A line on stderr says when the "
     "subscription is in place.\n\nExamples:\n  velmoractl watch\n"
     "  velmoractl watch --json --count 2 --timeout 10",
     kWatchEntries, CmdWatch},
    {"ext-move", "V1 [V2 ... V28]", "Extended move (socket command)",
     "Sends the extended move with up to 28 integer values (missing ones are 0).\n\n"
     "Examples:\n  velmoractl ext-move 1 2 3\n  velmoractl ext-move --async 7",
     kSocketEntries, CmdExtMove},
    {"image", "V1 V2 V3 V4", "Image command (socket command)",
     "Sends the image command with four integer values.\n\nExamples:\n"
     "  velmoractl image 1 0 0 0\n  velmoractl image --async 2 50 0 0",
     kSocketEntries, CmdImage},
    {"aux", "STRING", "Auxiliary command (socket command)",
     "Sends the auxiliary command with a string.\n\nExamples:\n"
     "  velmoractl aux wiper-on\n  velmoractl aux --async 'light 1'",
     kSocketEntries, CmdAux},
    {"osd", "VALUE", "On-screen menu command (socket command; always asynchronous)",
     "Sends the on-screen menu command, which always takes the asynchronous path, and waits "
     "(bounded by --timeout) for the reply.\n\nExamples:\n  velmoractl osd 1",
     kSocketEntries, CmdOsd},
    {"queue", "VALUE", "Queue command (socket command)",
     "Sends the queue command and prints the three values of the answer.\n\nExamples:\n"
     "  velmoractl queue 0\n  velmoractl queue --async 5 --timeout 2",
     kSocketEntries, CmdQueue},
    {"group", "add NAME [V1 [V2 [V3]]] | remove INDEX", "Add or remove a user group",
     "add: register a user group (--flag sends the flag as true, values default to 0) and "
     "print its index.\nremove: remove the user group with that index.\n\nExamples:\n"
     "  velmoractl group add operators --flag 1 2 3\n  velmoractl group remove 0",
     kGroupEntries, CmdGroup},
};

std::string Overview() {
  std::string s = "Commands:\n";
  for (const Command &c : kCommands) {
    // The width of 9 fits the longest name in the table, "ext-move" with 8 characters. A longer
    // name would push its summary out of line.
    g_autofree gchar *line = g_strdup_printf("  %-9s %s\n", c.name, c.summary);
    s += line;
  }
  s += "\n'velmoractl COMMAND --help' (or 'velmoractl help COMMAND') describes a command and "
       "its options.";
  return s;
}

const char kExitCodes[] =
    "Exit status: 0 success; 1 a failure reported by the library or the Coordinator, or a "
    "wait that timed out; 2 a usage error (nothing is sent).\n"
    "Environment: VELMORA_FRAMEWORK_CONF (configuration file), VELMORA_STATUS_CACHE_DIR "
    "(status cache), DBUS_SYSTEM_BUS_ADDRESS (system bus).";

// Fills the run context from the global options; false on a usage error.
bool ApplyGlobals(Context &ctx, int *exit_code) {
  ctx.json = opts.json;
  if (opts.channel != nullptr && !ParseGint(opts.channel, &ctx.channel)) {
    *exit_code = Usage(ctx, "--channel must be an integer, not '%s'", opts.channel);
    return false;
  }
  if (opts.timeout != nullptr) {
    // The upper limit is 30 days, or 2,592,000 seconds. CmdWatch turns the value into milliseconds
    // in a guint, and 2,592,000,000 still fits there, as the largest guint is 4,294,967,295.
    if (!ParseDouble(opts.timeout, &ctx.timeout_s) || ctx.timeout_s <= 0 ||
        ctx.timeout_s > 86400.0 * 30) {
      *exit_code = Usage(ctx, "--timeout must be a positive number of seconds, not '%s'",
                         opts.timeout);
      return false;
    }
    // Records that the user asked for a limit, even one equal to the default. CmdWatch needs the
    // difference.
    ctx.timeout_given = true;
  }
  if (opts.caller_tag != nullptr) {
    // The tag goes out as a string with the channel commands, and D-Bus allows only valid UTF-8 in
    // strings, so bad text is stopped here as a usage error.
    if (!g_utf8_validate(opts.caller_tag, -1, nullptr)) {
      *exit_code = Usage(ctx, "--caller-tag must be UTF-8 text");
      return false;
    }
    ctx.tag = opts.caller_tag;
  }
  // The process id is set first and --caller-number then replaces it, so two runs of the tool at
  // the same time have different numbers by default.
  ctx.number = static_cast<gint>(getpid());
  if (opts.caller_number != nullptr && !ParseGint(opts.caller_number, &ctx.number)) {
    *exit_code = Usage(ctx, "--caller-number must be an integer, not '%s'", opts.caller_number);
    return false;
  }
  return true;
}

struct OptionContextDeleter {
  void operator()(GOptionContext *c) const { g_option_context_free(c); }
};
using OptionContextPtr = std::unique_ptr<GOptionContext, OptionContextDeleter>;

int Main(int argc, char **argv) {
  g_set_prgname("velmoractl");
  Context ctx;

  // Global options up to the subcommand; the rest is the subcommand's.
  OptionContextPtr top(g_option_context_new("COMMAND [ARGUMENTS...]"));
  // Makes the first parse stop at the subcommand. Without it, "move --pan 45" would fail here,
  // because the top-level parser does not know --pan.
  g_option_context_set_strict_posix(top.get(), TRUE);
  g_option_context_add_main_entries(top.get(), kGlobalEntries, nullptr);
  std::string overview = Overview();
  g_option_context_set_summary(top.get(),
                               "Command-line client of the PTZ camera framework (libvelmora).");
  std::string description = overview + "\n\n" + kExitCodes;
  g_option_context_set_description(top.get(), description.c_str());
  g_autoptr(GError) error = nullptr;
  // Handled options are removed from argv, so "-c 2 move --pan 45" leaves the subcommand in
  // argv[1]. For --help, GOption prints the text and ends the process itself; the library has not
  // been initialised by then.
  if (!g_option_context_parse(top.get(), &argc, &argv, &error))
    return Usage(ctx, "%s", error->message);
  if (argc < 2) return Usage(ctx, "missing command");

  const char *name = argv[1];
  // "help" and "help COMMAND" are the same as --help and COMMAND --help.
  char help_flag[] = "--help";
  char *help_argv[] = {argv[0], argc >= 3 ? argv[2] : nullptr, help_flag, nullptr};
  if (g_str_equal(name, "help")) {
    if (argc > 3) return Usage(ctx, "help takes at most one command");
    if (argc == 2) {
      g_autofree gchar *text = g_option_context_get_help(top.get(), TRUE, nullptr);
      fputs(text, stdout);
      return kExitOk;
    }
    // "help move" is rewritten to "move --help", so the subcommand's own parser prints the help
    // below. An unknown name takes the normal path to the usage error.
    argc = 3;
    argv = help_argv;
    name = argv[1];
  }
  const Command *command = nullptr;
  for (const Command &c : kCommands)
    if (g_str_equal(c.name, name)) command = &c;
  if (command == nullptr) return Usage(ctx, "unknown command '%s'", name);
  ctx.command = command->name;

  g_autofree gchar *params = g_strdup_printf("%s %s", command->name, command->params);
  OptionContextPtr sub(g_option_context_new(params));
  g_option_context_add_main_entries(sub.get(), command->entries, nullptr);
  // The global options are registered again here, because strict parsing left those after the
  // subcommand untouched.
  g_option_context_add_main_entries(sub.get(), kGlobalEntries, nullptr);
  g_option_context_set_summary(sub.get(), command->summary);
  std::string help = std::string(command->help) + "\n\n" + kExitCodes;
  g_option_context_set_description(sub.get(), help.c_str());
  // A global option given on both sides of the subcommand: the later value wins. GOption would
  // overwrite the earlier string without releasing it, so it is set aside first.
  gchar **global_strings[] = {&opts.channel, &opts.timeout, &opts.caller_tag,
                              &opts.caller_number};
  // For "-c 1 status -c 2" this holds "1" while the second parse stores "2"; the loop after the
  // parse then frees "1". If the second parse sets nothing, the earlier value is put back. The
  // flag --json needs no such care, since it owns no memory.
  gchar *earlier[G_N_ELEMENTS(global_strings)] = {};
  for (gsize i = 0; i < G_N_ELEMENTS(global_strings); i++)
    earlier[i] = g_steal_pointer(global_strings[i]);
  // The subcommand's arguments, with the subcommand name in the place of argv[0].
  int sub_argc = argc - 1;
  char **sub_argv = argv + 1;
  // GOption skips the first element as the program name, which is why sub_argv starts at the
  // subcommand. "move --pan 45" arrives as three elements.
  gboolean parsed = g_option_context_parse(sub.get(), &sub_argc, &sub_argv, &error);
  for (gsize i = 0; i < G_N_ELEMENTS(global_strings); i++) {
    if (*global_strings[i] == nullptr)
      *global_strings[i] = earlier[i];
    else
      g_free(earlier[i]);
  }
  // Checked only after the loop above, so the set-aside strings are back in opts, or freed, on the
  // failure path too.
  if (!parsed) return Usage(ctx, "%s", error->message);

  int rc = 0;
  // Must follow both parses, because a global option may have come from either. The values are
  // checked here once, in their final form.
  if (!ApplyGlobals(ctx, &rc)) return rc;
  return command->run(ctx);
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that goes away (velmoractl watch | head) must not kill the tool mid-cleanup.
  signal(SIGPIPE, SIG_IGN);
  // The character set for GLib's messages; numbers keep the C locale's decimal point.
  setlocale(LC_CTYPE, "");
  // Main returns and does not call exit, so its Context cleans up the library first. The static
  // opts, which the caller tag may point into, is destroyed after that.
  return Main(argc, argv);
}
