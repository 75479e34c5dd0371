// SPDX-License-Identifier: LGPL-2.1-or-later
// velmoractl: messages, errors with advice, the output records, argument parsing and the
// start of a run (the typed client and the channel's camera).
#include <gio/gio.h>
#include <stdio.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>

#include "velmora_common/wire.h"
#include "velmoractl.h"

namespace vctl {

// Holds the parsed command line for the whole process. ArgCount, Arg, ParseSpeed and ResolvePreset
// read it directly, so it has to be filled before any of them runs.
Options opts;

// Options owns these strings and the args vector. Options that were not given stay null, which
// g_free and g_strfreev accept. A plain copy of the struct would free the same pointers twice.
Options::~Options() {
  for (gchar *s : {channel, timeout, caller_tag, caller_number, pan, tilt, zoom, speed, count,
                   duration, dwell})
    g_free(s);
  g_strfreev(args);
}

// Drops the camera before the client it was obtained from. g_clear_object skips null, so a Context
// that Start left half filled is released correctly too.
Context::~Context() {
  g_clear_object(&camera);
  g_clear_object(&client);
}

GQuark ToolError() { return g_quark_from_static_string("velmoractl-error"); }

// Rounds up, so a tiny positive timeout does not become 0: 0.0004 s gives 1 ms, and 2.5 s gives
// 2500. The 30 days that ParseSeconds allows come to 2,592,000,000 ms, which fits a 32-bit guint
// but would overflow a gint.
guint Context::timeout_ms() const { return static_cast<guint>(std::ceil(timeout_s * 1000.0)); }

// Second switch for JSON failure records: Complain and Usage honour it beside ctx.json, so an
// error can be reported as JSON even when the context does not have its flag set. Done and
// Report::Print do not look at it.
bool json_requested = false;

// Supplies the address quoted in messages here; SystemBus leaves the actual connecting to GIO. An
// empty variable counts as unset. The result is borrowed from the environment or a literal and
// must not be freed.
const char *SystemBusAddress() {
  const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address != nullptr && *address != '\0' ? address
                                                : "unix:path=/var/run/dbus/system_bus_socket";
}

namespace {

const char kNotRunningAdvice[] =
    "start it (on a desk: velmora-coordinator-sim), or check that DBUS_SYSTEM_BUS_ADDRESS "
    "names the bus it runs on";
const char kNoBusAdvice[] =
    "start the system bus and the Coordinator, or set DBUS_SYSTEM_BUS_ADDRESS to the bus they "
    "run on";

// The system bus, or nullptr with the reason in *error.
GDBusConnection *SystemBus(GError **error) {
  // GIO hands out one shared connection per process and adds a reference for each caller, so
  // repeated calls are cheap and every result must be unreferenced; the callers use g_autoptr for
  // that.
  return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
}

// What a person can do about a failure, by its code; nullptr when there is nothing to add.
const char *Advice(const GError *error) {
  // Codes are plain integers that mean something only within their domain, so the domain is
  // compared before the switch.
  if (error == nullptr || error->domain != VELMORA_CLIENT_ERROR) return nullptr;
  switch (error->code) {
    case VELMORA_CLIENT_ERROR_CONNECTION_LOST:
      return "the Coordinator may have restarted; try again";
    case VELMORA_CLIENT_ERROR_TIMED_OUT:
      return "the Coordinator did not answer in time; give a longer --timeout";
    case VELMORA_CLIENT_ERROR_NOT_SUPPORTED:
      return "'velmoractl caps' shows what the driver can do";
    case VELMORA_CLIENT_ERROR_NO_SUCH_CHANNEL:
      return "'velmoractl counts' shows the configured channels";
    default:
      return nullptr;
  }
}

// Maps a library error to the process exit status. Null errors and errors of other domains, such
// as GIO's, count as general failures.
int ExitCodeOf(const GError *error) {
  if (error == nullptr || error->domain != VELMORA_CLIENT_ERROR) return kExitFailure;
  switch (error->code) {
    case VELMORA_CLIENT_ERROR_NOT_RUNNING:
      return kExitNotRunning;
    // The typed library checks ranges before it sends anything: a usage error.
    case VELMORA_CLIENT_ERROR_OUT_OF_RANGE:
      return kExitUsage;
    default:
      return kExitFailure;
  }
}

// The nick of a code of the typed library's error enum ("not-running"), for scripts.
const char *ErrorName(const GError *error) {
  if (error == nullptr || error->domain != VELMORA_CLIENT_ERROR) return nullptr;
  g_autoptr(GEnumClass) klass =
      static_cast<GEnumClass *>(g_type_class_ref(VELMORA_TYPE_CLIENT_ERROR));
  // A code that the enum does not list yields null, and Complain then leaves "name" out of the
  // record.
  GEnumValue *value = g_enum_get_value(klass, error->code);
  return value != nullptr ? value->value_nick : nullptr;
}

}  // namespace

// Asks the bus daemon itself whether the Coordinator's name has an owner, which does not start the
// service. Without a bus the answer is true, since nothing can be reached. If the query fails or
// takes longer than 2 seconds the answer is false, so callers keep the error they already have.
bool CoordinatorAbsent() {
  g_autoptr(GDBusConnection) bus = SystemBus(nullptr);
  if (bus == nullptr) return true;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", VELMORA_BUS_COORDINATOR_NAME), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;  // not known: claim nothing
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  return !owned;
}

void WarnIfStale(const Context &ctx) {
  g_autoptr(GDBusConnection) bus = SystemBus(nullptr);
  // The bus is tested first because CoordinatorAbsent also returns true without one, and the two
  // cases need different messages.
  if (bus == nullptr)
    Warn(ctx, "no system bus answers at %s, so the status cache may be out of date",
         SystemBusAddress());
  else if (CoordinatorAbsent())
    Warn(ctx, "the Coordinator is not running, so the status cache may be out of date");
}

namespace {

// Common end of the failure paths other than usage errors. The sentence for people goes to stderr,
// and the JSON record, when wanted, goes to stdout, so a script can parse stdout alone. error may
// be null, in which case the record has just the message and any advice. Returns exit_code
// unchanged so that callers can write "return Complain(...)".
int Complain(const Context &ctx, const char *what, const GError *error, const char *message,
             bool show_domain, const char *advice, int exit_code) {
  if (advice != nullptr)
    g_printerr("velmoractl %s: %s: %s; %s\n", ctx.command, what, message, advice);
  else
    g_printerr("velmoractl %s: %s: %s\n", ctx.command, what, message);
  if (ctx.json || json_requested) {
    JsonWriter w;
    w.BeginObject();
    w.MemberBool("ok", false);
    w.MemberInt("exit_code", exit_code);
    w.Key("error");
    w.BeginObject();
    if (error != nullptr) {
      // g_quark_to_string gives null for a domain of 0, so the member is left out then as well as
      // when the caller hides the domain.
      const char *domain = show_domain ? g_quark_to_string(error->domain) : nullptr;
      if (domain != nullptr) w.Member("domain", domain);
      w.MemberInt("code", error->code);
      const char *name = ErrorName(error);
      if (name != nullptr) w.Member("name", name);
      // The D-Bus error name of a Coordinator's refusal, for machines to match on.
      g_autofree gchar *remote = error->domain == VELMORA_CLIENT_ERROR
                                     ? velmora_client_error_get_remote_name(error)
                                     : g_dbus_error_get_remote_error(error);
      if (remote != nullptr) w.Member("dbus_error", remote);
    }
    w.Member("message", message);
    if (advice != nullptr) w.Member("advice", advice);
    w.EndObject();
    w.EndObject();
    PrintJson(w);
  }
  return exit_code;
}

}  // namespace

// Formats like printf and returns kExitUsage. ctx.command must not be null; an empty string means
// no command was recognised and selects the general help. For caps with a surplus argument x, the
// line reads: velmoractl caps: unexpected argument 'x' (see 'velmoractl caps --help').
int Usage(const Context &ctx, const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  g_autofree gchar *help = *ctx.command != '\0'
                               ? g_strdup_printf("see 'velmoractl %s --help'", ctx.command)
                               : g_strdup("see 'velmoractl --help'");
  if (*ctx.command != '\0')
    g_printerr("velmoractl %s: %s (%s)\n", ctx.command, message, help);
  else
    g_printerr("velmoractl: %s (%s)\n", message, help);
  if (ctx.json || json_requested) {
    JsonWriter w;
    w.BeginObject();
    w.MemberBool("ok", false);
    w.MemberInt("exit_code", kExitUsage);
    w.Key("error");
    w.BeginObject();
    // Usage errors found by the tool carry its own domain. An out-of-range error from the client
    // library has the same exit status but keeps the library's domain and code, so scripts can
    // tell them apart.
    w.Member("domain", g_quark_to_string(ToolError()));
    w.MemberInt("code", kToolErrorUsage);
    w.Member("name", "usage");
    w.Member("message", message);
    w.Member("advice", help);
    w.EndObject();
    w.EndObject();
    PrintJson(w);
  }
  return kExitUsage;
}

// Reports a failed library call and returns the exit status that fits its code. The error stays
// the caller's to free.
int Fail(const Context &ctx, const char *what, const GError *error) {
  if (error == nullptr) {
    // The typed library always says why; without a reason, ask the bus.
    if (CoordinatorAbsent()) return FailNotRunning(ctx, what);
    return Complain(ctx, what, nullptr, "the call failed without an error", true, nullptr,
                    kExitFailure);
  }
  return Complain(ctx, what, error, error->message, true, Advice(error), ExitCodeOf(error));
}

// Looks the bus up again to choose between two messages, no bus or no Coordinator, and builds a
// NOT_RUNNING error of the client library's domain. The JSON record thus has the same shape as if
// the library had reported it. It calls Complain directly, since Fail can call back into this
// function.
int FailNotRunning(const Context &ctx, const char *what) {
  g_autoptr(GError) bus_error = nullptr;
  g_autoptr(GDBusConnection) bus = SystemBus(&bus_error);
  g_autoptr(GError) error = nullptr;
  if (bus == nullptr)
    error = g_error_new(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_RUNNING,
                        "no system bus answers at %s (%s)", SystemBusAddress(), bus_error->message);
  else
    error = g_error_new(VELMORA_CLIENT_ERROR, VELMORA_CLIENT_ERROR_NOT_RUNNING,
                        "The Coordinator is not running (no owner of the bus name %s on the "
                        "system bus at %s)",
                        VELMORA_BUS_COORDINATOR_NAME, SystemBusAddress());
  return Complain(ctx, what, error, error->message, true,
                  bus == nullptr ? kNoBusAdvice : kNotRunningAdvice, kExitNotRunning);
}

// For failures of the C library, where error may be null; fallback must then hold the message. The
// absence check comes first and replaces whatever error was passed.
int FailAbi(const Context &ctx, const char *what, const GError *error, const char *fallback,
            bool show_domain, const char *advice) {
  // The C library's failures do not tell a missing Coordinator from other causes: with the
  // Coordinator gone, that is the one message.
  if (CoordinatorAbsent()) return FailNotRunning(ctx, what);
  // Errors of the typed domain take their advice and exit status from Fail; the caller's
  // show_domain and advice are not used for them.
  if (error != nullptr && error->domain == VELMORA_CLIENT_ERROR) return Fail(ctx, what, error);
  const char *message = error != nullptr ? error->message : fallback;
  return Complain(ctx, what, error, message, show_domain, advice, kExitFailure);
}

const char kStatusCacheAdvice[] =
    "the Coordinator writes the status cache: is it running? (VELMORA_STATUS_CACHE_DIR names "
    "the cache folder)";

// Writes to stderr alone, even in JSON mode, so the record on stdout stays parseable. The exit
// status is not affected.
void Warn(const Context &ctx, const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  g_printerr("velmoractl %s: warning: %s\n", ctx.command, message);
}

// Prepares ctx in order: client, channel range, bus, camera. On false the failure has already been
// printed and *exit_code is set; on true *exit_code is left untouched. The channel is checked
// before the bus, so a wrong number is a usage error even when nothing is running.
bool Start(Context &ctx, bool needs_channel, int *exit_code) {
  g_autoptr(GError) error = nullptr;
  ctx.client = velmora_client_new(&error);
  if (ctx.client == nullptr) {
    *exit_code = Fail(ctx, "cannot start the client library", error);
    return false;
  }
  velmora_client_set_caller_tag(ctx.client, ctx.tag);
  gint channels = velmora_client_get_n_channels(ctx.client);
  const char *conf = velmora_client_get_config_path(ctx.client);
  // Without the file the library runs on its defaults: say so, or "1 channel, 0 presets"
  // would look like the camera's own configuration.
  if (velmora_client_get_config_missing(ctx.client))
    Warn(ctx,
         "cannot read the framework configuration %s, so the defaults apply (1 channel, 0 "
         "presets); install the file or set VELMORA_FRAMEWORK_CONF to its path",
         conf != nullptr ? conf : "(none)");
  // Channels count from 1. With two configured, --channel 3 is refused with "this camera has 2
  // channels" and the hint "--channel 1..2".
  if (needs_channel && (ctx.channel < 1 || ctx.channel > channels)) {
    *exit_code = Usage(ctx,
                       "channel %d is out of range (this camera has %d channel%s); give "
                       "--channel 1..%d, or set Channels= in %s",
                       ctx.channel, channels, channels == 1 ? "" : "s", channels,
                       conf != nullptr ? conf : "the framework configuration");
    return false;
  }
  // Probing the bus before opening the camera turns a missing bus into the not-running exit status
  // with its advice.
  if (ctx.needs_bus) {
    g_autoptr(GDBusConnection) bus = SystemBus(nullptr);
    if (bus == nullptr) {
      *exit_code = FailNotRunning(ctx, "cannot reach the Coordinator");
      return false;
    }
  }
  // ctx.camera stays null for commands that need no channel or no bus. A command with
  // needs_channel but without needs_bus still had its channel number checked above.
  if (!needs_channel || !ctx.needs_bus) return true;
  ctx.camera = velmora_client_get_camera(ctx.client, ctx.channel, &error);
  if (ctx.camera == nullptr) {
    *exit_code = Fail(ctx, "cannot open the channel", error);
    return false;
  }
  return true;
}

// Flushes at once because stdout is block-buffered on a pipe, where a reader would otherwise wait
// for the record until the buffer fills or the process ends.
void PrintJson(const JsonWriter &w) {
  fputs(w.str().c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// Success report for commands with nothing else to show. The text appears in the plain form; JSON
// carries just ok and the channel.
void Done(const Context &ctx, const char *text) {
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

// ---- Report ----

Report::Field &Report::Add(const char *key, Kind kind) {
  fields_.push_back(Field{});
  fields_.back().key = key;
  fields_.back().kind = kind;
  return fields_.back();
}

// json_only keeps the field out of the text table while the JSON record still has it.
void Report::Int(const char *key, gint64 v, bool json_only) {
  Field &f = Add(key, Kind::kInt);
  f.i = v;
  f.json_only = json_only;
}
// decimals shapes the text form; the JSON form passes 9 to the writer instead.
void Report::Double(const char *key, double v, int decimals) {
  Field &f = Add(key, Kind::kDouble);
  f.d = v;
  f.decimals = decimals;
}
void Report::Bool(const char *key, bool v) { Add(key, Kind::kBool).b = v; }
// Null is stored as an empty string, since building a std::string from null is undefined.
void Report::String(const char *key, const char *v) { Add(key, Kind::kString).s = v ? v : ""; }
void Report::Ints(const char *key, std::vector<gint64> v) {
  Add(key, Kind::kInts).ints = std::move(v);
}
void Report::Flags(const char *key, GType flags_type, guint value) {
  Field &f = Add(key, Kind::kFlags);
  f.i = value;
  f.type = flags_type;
}

namespace {

// The nicks of the set bits that the flags type knows, in bit order; unknown bits as hex.
std::vector<std::string> FlagNames(GType type, guint value) {
  std::vector<std::string> names;
  g_autoptr(GFlagsClass) klass = static_cast<GFlagsClass *>(g_type_class_ref(type));
  guint rest = value;
  for (guint i = 0; i < klass->n_values; i++) {
    const GFlagsValue &v = klass->values[i];
    // Single bits only: a combined value such as "all" would repeat its parts.
    if (v.value == 0 || (v.value & (v.value - 1)) != 0 || (value & v.value) == 0) continue;
    names.emplace_back(v.value_nick);
    rest &= ~v.value;
  }
  // Bits without a name of their own are reported together. If the type names just 1 and 4, the
  // value 0x15 gives those two nicks and then "0x10".
  if (rest != 0) {
    g_autofree gchar *hex = g_strdup_printf("0x%x", rest);
    names.emplace_back(hex);
  }
  return names;
}

}  // namespace

// Writes one JSON object or an aligned text table, and flushes either way. ok is always true here,
// so a failed command should go through Fail or its relatives instead.
void Report::Print(bool json) const {
  if (json) {
    JsonWriter w;
    w.BeginObject();
    w.MemberBool("ok", true);
    for (const Field &f : fields_) {
      w.Key(f.key.c_str());
      switch (f.kind) {
        case Kind::kInt:
          w.Int(f.i);
          break;
        case Kind::kDouble:
          w.Double(f.d, 9);
          break;
        case Kind::kBool:
          w.Bool(f.b);
          break;
        case Kind::kString:
          w.String(f.s.c_str());
          break;
        case Kind::kInts:
          w.BeginArray();
          for (gint64 v : f.ints) w.Int(v);
          w.EndArray();
          break;
        case Kind::kFlags:
          // A flags field becomes two members: the number under its key, and the list of names
          // under the key with "_names" appended.
          w.Int(f.i);
          w.Key((f.key + "_names").c_str());
          w.BeginArray();
          for (const std::string &n : FlagNames(f.type, static_cast<guint>(f.i)))
            w.String(n.c_str());
          w.EndArray();
          break;
      }
    }
    w.EndObject();
    PrintJson(w);
    return;
  }
  // A first pass finds the longest key that will be shown, so hidden fields do not widen the
  // column. With the keys "pan" and "channel" the width is 7, and after two spaces both values
  // start in column 10.
  size_t width = 0;
  for (const Field &f : fields_)
    if (!f.json_only) width = MAX(width, f.key.size());
  for (const Field &f : fields_) {
    if (f.json_only) continue;
    std::string value;
    switch (f.kind) {
      case Kind::kInt:
        value = std::to_string(f.i);
        break;
      case Kind::kDouble: {
        g_autofree gchar *s = g_strdup_printf("%.*f", f.decimals, f.d);
        value = s;
        break;
      }
      case Kind::kBool:
        value = f.b ? "yes" : "no";
        break;
      case Kind::kString:
        value = f.s;
        break;
      case Kind::kInts:
        for (size_t i = 0; i < f.ints.size(); i++) {
          if (i > 0) value += ' ';
          value += std::to_string(f.ints[i]);
        }
        break;
      case Kind::kFlags: {
        // Each name brings its own trailing space, which separates it from the next name and from
        // the hex value. FlagNames is empty just for 0, which prints as "none (0x00000000)".
        for (const std::string &n : FlagNames(f.type, static_cast<guint>(f.i))) value += n + ' ';
        if (value.empty()) value = "none ";
        g_autofree gchar *hex = g_strdup_printf("(0x%08x)", static_cast<guint32>(f.i));
        value += hex;
        break;
      }
    }
    printf("%-*s  %s\n", static_cast<int>(width), f.key.c_str(), value.c_str());
  }
  fflush(stdout);
}

// ---- Arguments ----

guint ArgCount() { return opts.args != nullptr ? g_strv_length(opts.args) : 0; }
// Counts from 0 and gives null past the end, so optional arguments can be read without a count
// check. The string still belongs to opts.
const char *Arg(guint i) { return i < ArgCount() ? opts.args[i] : nullptr; }

// Accepts min to max positional arguments, both included; what names the missing one in the
// message.
bool ExpectArgs(const Context &ctx, guint min, guint max, const char *what, int *exit_code) {
  guint n = ArgCount();
  if (n < min) {
    *exit_code = Usage(ctx, "missing %s", what);
    return false;
  }
  if (n > max) {
    *exit_code = Usage(ctx, "unexpected argument '%s'", Arg(max));
    return false;
  }
  return true;
}

// Takes a whole decimal number within min and max, both included. Text such as "1.5" or "12 " is
// refused rather than cut short, and *out keeps its value on failure. The null check comes first
// because GLib treats a null string as a programming error.
bool ParseInt(const char *text, gint64 min, gint64 max, gint64 *out) {
  if (text == nullptr || *text == '\0') return false;
  return g_ascii_string_to_signed(text, 10, min, max, out, nullptr);
}

bool ParseGint(const char *text, gint *out) {
  gint64 v = 0;
  if (!ParseInt(text, G_MININT, G_MAXINT, &v)) return false;
  *out = static_cast<gint>(v);
  return true;
}

// A finite decimal number with nothing before or after it.
bool ParseDouble(const char *text, double *out) {
  // g_ascii_strtod skips leading space by itself, so that is refused here beforehand. It reads a
  // point as the decimal mark whatever the locale.
  if (text == nullptr || *text == '\0' || g_ascii_isspace(*text)) return false;
  gchar *end = nullptr;
  // errno has to be cleared first, since a successful conversion does not reset it. Afterwards it
  // reveals overflow such as 1e999, while isfinite catches a literal "inf" or "nan", which parse
  // without an error.
  errno = 0;
  double v = g_ascii_strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool IntArg(const Context &ctx, const char *text, const char *what, gint *out, int *exit_code) {
  if (ParseGint(text, out)) return true;
  *exit_code = Usage(ctx, "%s must be an integer, not '%s'", what, text);
  return false;
}

// Without --speed the result is 100. Both ends of the range are valid, so 0 is accepted.
bool ParseSpeed(const Context &ctx, gint *speed, int *exit_code) {
  *speed = 100;
  if (opts.speed == nullptr) return true;
  gint64 v = 0;
  if (!ParseInt(opts.speed, 0, 100, &v)) {
    *exit_code = Usage(ctx, "--speed must be a percentage from 0 to 100, not '%s'", opts.speed);
    return false;
  }
  *speed = static_cast<gint>(v);
  return true;
}

bool ParseSeconds(const Context &ctx, const char *option, const char *text, double *out,
                  int *exit_code) {
  // The upper limit is 30 days, 2,592,000 seconds. ParseDouble stores the number before the range
  // is tested, so *out may hold a refused value and should be used just when this returns true.
  if (!ParseDouble(text, out) || *out <= 0 || *out > 86400.0 * 30) {
    *exit_code = Usage(ctx, "%s must be a positive number of seconds, not '%s'", option, text);
    return false;
  }
  return true;
}

// Reads the argument as a number when it parses as one, unless by_name is set: "3" becomes number
// 3, but with by_name it is the preset named "3". Digits too large for a gint also end up as a
// name. p.name points at arg, which must outlive the result, and a non-null name is what marks a
// preset as named.
PresetRef ResolvePreset(const char *arg) {
  PresetRef p;
  if (!opts.by_name && ParseGint(arg, &p.number)) {
    p.label = "preset " + std::to_string(p.number);
  } else {
    p.number = 0;
    p.name = arg;
    p.label = std::string("preset \"") + arg + "\"";
  }
  return p;
}

// Needs the client, so it belongs after Start. Names pass unchecked, because the configuration
// read here gives just the highest number.
bool CheckPreset(const Context &ctx, const PresetRef &preset, int *exit_code) {
  if (preset.name != nullptr) return true;
  gint max = velmora_client_get_max_presets(ctx.client);
  const char *conf = velmora_client_get_config_path(ctx.client);
  if (max < 1) {
    *exit_code =
        Usage(ctx, "%s: this camera has no presets (set MaxPresets= in %s)", preset.label.c_str(),
              conf != nullptr ? conf : "the framework configuration");
    return false;
  }
  if (preset.number < 1 || preset.number > max) {
    *exit_code =
        Usage(ctx, "%s is out of range (this camera has presets 1..%d)", preset.label.c_str(), max);
    return false;
  }
  return true;
}

// ---- Position ----

Position ReadPosition(const Context &ctx) {
  Position p;
  if (ctx.camera == nullptr || !velmora_camera_refresh(ctx.camera, nullptr)) return p;
  p.known = true;
  p.pan = velmora_camera_get_pan(ctx.camera);
  p.tilt = velmora_camera_get_tilt(ctx.camera);
  p.zoom = velmora_camera_get_zoom(ctx.camera);
  return p;
}

// Adds members to an object the caller has already opened. An unknown position adds nothing, so
// readers must treat the three keys as optional.
void AddPosition(JsonWriter &w, const Position &p) {
  if (!p.known) return;
  w.MemberDouble("pan", p.pan, 9);
  w.MemberDouble("tilt", p.tilt, 9);
  w.MemberDouble("zoom", p.zoom, 9);
}

// Starts with a space so it can be appended to a sentence, and is empty when the position is
// unknown. Pan 12.34, tilt -5 and zoom 2 give " at pan 12.3 tilt -5.0 zoom 2.00".
std::string DescribePosition(const Position &p) {
  if (!p.known) return "";
  g_autofree gchar *s = g_strdup_printf(" at pan %.1f tilt %.1f zoom %.2f", p.pan, p.tilt, p.zoom);
  return s;
}

}  // namespace vctl
