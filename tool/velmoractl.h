/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the verb groups of velmoractl share: the options, the run context, the exit codes,
// messages and the output records. Each verb group lives in its own file (info, motion,
// presets, events, socket, groups); main.cpp holds the one list of verbs.
#ifndef VELMORA_TOOL_VELMORACTL_H
#define VELMORA_TOOL_VELMORACTL_H

#include <glib.h>
#include <velmora-glib/velmora-glib.h>

#include <string>
#include <vector>

#include "json_writer.h"

namespace vctl {

// The exit codes, all of them (documented in docs/velmoractl.md and in --help).
enum ExitCode {
  kExitOk = 0,             // success
  kExitFailure = 1,        // the library or the Coordinator reported a failure, or a timeout
  kExitUsage = 2,          // a usage error: nothing was sent
  kExitNotRunning = 3,     // the Coordinator is not running
  kExitInterrupted = 130,  // Ctrl-C (SIGINT) or SIGTERM ended a wait; the head was stopped
};

// How long a call may take unless --timeout says otherwise.
constexpr double kDefaultTimeoutSeconds = 30.0;

// Storage for GOption. Global options may stand before or after the verb, so both the tool's
// and the verb's option contexts write here.
struct Options {
  gchar *channel = nullptr;
  gboolean json = FALSE;
  gchar *timeout = nullptr;
  gchar *caller_tag = nullptr;
  gchar *caller_number = nullptr;
  gboolean version = FALSE;

  // Verb options (each verb registers the ones it uses).
  gboolean wait = FALSE;
  gboolean relative = FALSE;
  gboolean velocity = FALSE;
  gboolean raw = FALSE;
  gboolean by_name = FALSE;
  gboolean async = FALSE;
  gboolean flag = FALSE;
  gboolean set_only = FALSE;
  gboolean numbers = FALSE;
  gboolean loop = FALSE;
  gchar *pan = nullptr;
  gchar *tilt = nullptr;
  gchar *zoom = nullptr;
  gchar *speed = nullptr;
  gchar *count = nullptr;
  gchar *duration = nullptr;
  gchar *dwell = nullptr;
  gchar **args = nullptr;  // positional arguments (G_OPTION_REMAINING)

  ~Options();
};

extern Options opts;

// One run of the tool: the parsed global options, and the typed client once started.
struct Context {
  const char *command = "";  // the verb, for messages
  gint channel = 1;
  bool json = false;
  double timeout_s = kDefaultTimeoutSeconds;
  bool timeout_given = false;
  const char *tag = "velmoractl";
  gint number = 0;  // caller number of the socket commands
  // Whether the verb talks to the Coordinator; the status cache reads do not need the bus.
  bool needs_bus = true;
  VelmoraClient *client = nullptr;
  VelmoraCamera *camera = nullptr;  // set by Start() for bus verbs that act on a channel

  ~Context();
  guint timeout_ms() const;
};

// Failures the tool finds itself, apart from the library's: a wait or a reply that ran out
// of time, an interruption.
GQuark ToolError();
constexpr gint kToolErrorTimeout = 1;
constexpr gint kToolErrorInterrupted = 2;
constexpr gint kToolErrorUsage = 3;

// Set when --json appears on the command line, so that a usage error found before the
// options are parsed is still reported as JSON.
extern bool json_requested;

// A usage error: one line on stderr naming the verb and its --help (with --json also an
// error object on stdout); returns kExitUsage.
int Usage(const Context &ctx, const char *format, ...) G_GNUC_PRINTF(2, 3);

// A failure: one line "velmoractl VERB: WHAT: MESSAGE[; advice]" on stderr and, with --json,
// an error object on stdout. Returns the exit code that fits the error.
int Fail(const Context &ctx, const char *what, const GError *error);
// The same for an error of the C library, where fallback stands for a missing GError, the
// domain is shown only when it names something in this process, and advice (or nullptr)
// follows the message.
int FailAbi(const Context &ctx, const char *what, const GError *error, const char *fallback,
            bool show_domain, const char *advice = nullptr);
// The advice for a status cache read that fails.
extern const char kStatusCacheAdvice[];

// Whether the Coordinator is known to be off the bus (or there is no bus). A failure of the
// C library (a socket command, a status read) does not say why, so the bus is asked.
bool CoordinatorAbsent();
// Reports that the Coordinator is not running, or that there is no system bus, naming the
// bus address: one line, exit code kExitNotRunning.
int FailNotRunning(const Context &ctx, const char *what);
// Warns that the status cache may be old when the Coordinator is not running.
void WarnIfStale(const Context &ctx);
// The system bus address GDBus uses: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
const char *SystemBusAddress();

// A warning on stderr (never on stdout, so --json output stays one document).
void Warn(const Context &ctx, const char *format, ...) G_GNUC_PRINTF(2, 3);

// Makes the typed client; with needs_channel also checks the channel against the configured
// count. A verb that needs the bus fails here (exit 3) when there is none, and gets the
// camera of ctx.channel. Nothing is sent to the Coordinator here.
bool Start(Context &ctx, bool needs_channel, int *exit_code);

void PrintJson(const JsonWriter &w);
// One line "channel N: text", or {"ok":true,"channel":N} with --json.
void Done(const Context &ctx, const char *text);

// A flat record printed either as aligned "key  value" lines or as one JSON object.
class Report {
 public:
  void Int(const char *key, gint64 v, bool json_only = false);
  void Double(const char *key, double v, int decimals);
  void Bool(const char *key, bool v);
  void String(const char *key, const char *v);
  void Ints(const char *key, std::vector<gint64> v);
  // Text: "name name (0x0000003f)"; JSON: the number, and key_names as an array.
  void Flags(const char *key, GType flags_type, guint value);
  void Print(bool json) const;

 private:
  enum class Kind { kInt, kDouble, kBool, kString, kInts, kFlags };
  struct Field {
    std::string key;
    Kind kind;
    bool json_only = false;
    gint64 i = 0;
    double d = 0;
    int decimals = 2;
    bool b = false;
    std::string s;
    std::vector<gint64> ints;
    GType type = G_TYPE_INVALID;
  };
  Field &Add(const char *key, Kind kind);
  std::vector<Field> fields_;
};

// ---- Arguments ----

guint ArgCount();
const char *Arg(guint i);
bool ExpectArgs(const Context &ctx, guint min, guint max, const char *what, int *exit_code);
bool ParseInt(const char *text, gint64 min, gint64 max, gint64 *out);
bool ParseGint(const char *text, gint *out);
bool ParseDouble(const char *text, double *out);
bool IntArg(const Context &ctx, const char *text, const char *what, gint *out, int *exit_code);
// --speed: 0..100, default 100.
bool ParseSpeed(const Context &ctx, gint *speed, int *exit_code);
// A positive number of seconds (--dwell, --duration).
bool ParseSeconds(const Context &ctx, const char *option, const char *text, double *out,
                  int *exit_code);

// A preset argument: a number unless --name says otherwise or it is not an integer.
struct PresetRef {
  gint number = 0;             // 0: by name
  const char *name = nullptr;  // nullptr: by number
  std::string label;           // for messages: preset 3, preset "door"
};
PresetRef ResolvePreset(const char *arg);
// A preset number outside 1..MaxPresets is a usage error (nothing is sent); names pass.
bool CheckPreset(const Context &ctx, const PresetRef &preset, int *exit_code);

// Where the head stands, from the status cache (through the camera).
struct Position {
  bool known = false;
  double pan = 0, tilt = 0, zoom = 0;
};
Position ReadPosition(const Context &ctx);
void AddPosition(JsonWriter &w, const Position &p);
// " at pan 1.0 tilt 2.0 zoom 1.00", or "" when not known.
std::string DescribePosition(const Position &p);

// ---- The verbs (one file per group) ----

// info_commands.cpp
int CmdCounts(Context &ctx);
int CmdStatus(Context &ctx);
int CmdLimits(Context &ctx);
int CmdMoving(Context &ctx);
int CmdCaps(Context &ctx);
// motion_commands.cpp
int CmdMove(Context &ctx);
int CmdStop(Context &ctx);
int CmdHome(Context &ctx);
int CmdGoto(Context &ctx);
int CmdTour(Context &ctx);
// preset_commands.cpp
int CmdPresets(Context &ctx);
// event_commands.cpp
int CmdWatch(Context &ctx);
// socket_commands.cpp
int CmdExtMove(Context &ctx);
int CmdImage(Context &ctx);
int CmdAux(Context &ctx);
int CmdOsd(Context &ctx);
int CmdQueue(Context &ctx);
// group_commands.cpp
int CmdGroup(Context &ctx);

}  // namespace vctl

#endif
