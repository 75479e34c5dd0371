// SPDX-License-Identifier: LGPL-2.1-or-later
// velmoractl: command-line client of the PTZ camera framework, built on libvelmora-glib.
// This file holds the one list of verbs (what --help prints), the option tables, the exit
// code table and the parsing of the command line; each verb group has its own file.
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "velmoractl.h"

namespace vctl {
namespace {

// Turns a command line into one call of a verb's handler and hands its result back as the exit
// status. Main parses twice: first the global options in front of the verb, then the rest with the
// verb's own table plus the global one. Both passes write into the shared opts, which the option
// tables point into. The verb's row in kCommands supplies the table, the help text and the
// handler. ApplyGlobals must run after both passes and before the handler, because it converts the
// collected strings into the Context that the handler works from.
const GOptionEntry kGlobalEntries[] = {
    {"channel", 'c', 0, G_OPTION_ARG_STRING, &opts.channel, "Video channel (default 1)", "N"},
    {"json", 0, 0, G_OPTION_ARG_NONE, &opts.json, "Machine-readable JSON output on stdout",
     nullptr},
    {"timeout", 0, 0, G_OPTION_ARG_STRING, &opts.timeout,
     "Bound for every call to the Coordinator, for --wait and for asynchronous replies "
     "(default 30)",
     "SECONDS"},
    {"caller-tag", 0, 0, G_OPTION_ARG_STRING, &opts.caller_tag,
     "Caller tag sent with channel commands (default \"velmoractl\")", "TAG"},
    {"caller-number", 0, 0, G_OPTION_ARG_STRING, &opts.caller_number,
     "Caller number sent with socket commands (default: the process id)", "N"},
    {"version", 0, 0, G_OPTION_ARG_NONE, &opts.version, "Print the version and exit", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

// Collects the words that are not options into opts.args. Without this entry GOption would leave
// them in the argument vector, which nothing reads after the second parse.
#define VCTL_REMAINING \
  { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &opts.args, nullptr, nullptr }
// GOption recognises the end of a table by the null long name, so a table without this last entry
// would be read past its end.
#define VCTL_END \
  { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr }
#define VCTL_WAIT                                                                \
  {                                                                              \
    "wait", 'w', 0, G_OPTION_ARG_NONE, &opts.wait,                               \
        "Return only when the head has stopped (Ctrl-C stops the head)", nullptr \
  }
#define VCTL_ASYNC                                                                             \
  {                                                                                            \
    "async", 'a', 0, G_OPTION_ARG_NONE, &opts.async,                                           \
        "Send on the asynchronous path and wait (bounded by --timeout) for the reply", nullptr \
  }
// The number is taken as a string, like the other numeric options, so that null can mean "not
// given" and the conversion can quote the offending text, as ApplyGlobals does for --channel.
#define VCTL_SPEED                                                           \
  {                                                                          \
    "speed", 's', 0, G_OPTION_ARG_STRING, &opts.speed,                       \
        "Speed in percent, 0..100 (default 100; 0 is full speed)", "PERCENT" \
  }
// The short form -n stands for --count in the watch table. The two do not clash because a run
// parses the table of one verb only. The global table is parsed along with it, though, so a verb's
// table must not reuse -c or a global long name.
#define VCTL_NAME                                                          \
  {                                                                        \
    "name", 'n', 0, G_OPTION_ARG_NONE, &opts.by_name,                      \
        "Take preset arguments as names even if they are numbers", nullptr \
  }

// Verbs without arguments still collect stray words here, which lets a handler such as CmdCounts
// check for them with ExpectArgs(ctx, 0, 0, ...).
const GOptionEntry kNoEntries[] = {VCTL_REMAINING, VCTL_END};

// A negative number after an option, as in --tilt -10, works because GOption gives a string option
// the next word whatever it begins with. The bare values of --raw have no option in front of them,
// so -5 would be read as an unknown short option unless "--" comes first.
const GOptionEntry kMoveEntries[] = {
    {"pan", 'p', 0, G_OPTION_ARG_STRING, &opts.pan,
     "Pan in degrees (with --velocity: percent of the pan speed, -100..100)", "DEG"},
    {"tilt", 't', 0, G_OPTION_ARG_STRING, &opts.tilt,
     "Tilt in degrees (with --velocity: percent of the tilt speed)", "DEG"},
    {"zoom", 'z', 0, G_OPTION_ARG_STRING, &opts.zoom,
     "Zoom ratio, e.g. 2.5 (with --velocity: percent of the zoom speed)", "RATIO"},
    {"relative", 'r', 0, G_OPTION_ARG_NONE, &opts.relative,
     "The given values are steps from the current position", nullptr},
    {"velocity", 'V', 0, G_OPTION_ARG_NONE, &opts.velocity,
     "Move continuously: the values are signed velocities; 'velmoractl stop' ends it", nullptr},
    {"duration", 'd', 0, G_OPTION_ARG_STRING, &opts.duration,
     "With --velocity: stop after this long", "SECONDS"},
    VCTL_SPEED,
    {"raw", 0, 0, G_OPTION_ARG_NONE, &opts.raw,
     "Take the seven MovePTZ values as arguments, unchanged", nullptr},
    VCTL_WAIT,
    VCTL_REMAINING,
    VCTL_END};

const GOptionEntry kWaitEntries[] = {VCTL_WAIT, VCTL_REMAINING, VCTL_END};
const GOptionEntry kHomeEntries[] = {VCTL_SPEED, VCTL_WAIT, VCTL_REMAINING, VCTL_END};
const GOptionEntry kGotoEntries[] = {VCTL_NAME, VCTL_SPEED, VCTL_WAIT, VCTL_REMAINING, VCTL_END};

// There is no --wait here, since a tour waits at its presets anyway; giving it is an unknown
// option and fails the parse.
const GOptionEntry kTourEntries[] = {
    {"dwell", 'D', 0, G_OPTION_ARG_STRING, &opts.dwell, "Stay this long at each preset (default 0)",
     "SECONDS"},
    {"loop", 'l', 0, G_OPTION_ARG_NONE, &opts.loop, "Start over until Ctrl-C", nullptr},
    VCTL_NAME,
    VCTL_SPEED,
    VCTL_REMAINING,
    VCTL_END};

// One table serves all the presets actions, because the action is itself just a collected argument
// that GOption does not interpret. The parser therefore accepts --numbers with create as well, and
// the "list:" prefixes in the help tell the user where the options apply.
const GOptionEntry kPresetsEntries[] = {VCTL_NAME,
                                        {"set-only", 0, 0, G_OPTION_ARG_NONE, &opts.set_only,
                                         "list: only the presets that hold a position", nullptr},
                                        {"numbers", 'N', 0, G_OPTION_ARG_NONE, &opts.numbers,
                                         "list: a table of number, state and name", nullptr},
                                        VCTL_REMAINING,
                                        VCTL_END};

const GOptionEntry kWatchEntries[] = {
    {"count", 'n', 0, G_OPTION_ARG_STRING, &opts.count, "Stop after N events", "N"},
    VCTL_REMAINING,
    VCTL_END};

// osd shares this table, so it accepts --async although its help says that it takes the
// asynchronous path regardless.
const GOptionEntry kSocketEntries[] = {VCTL_ASYNC, VCTL_REMAINING, VCTL_END};

const GOptionEntry kGroupEntries[] = {
    {"flag", 'f', 0, G_OPTION_ARG_NONE, &opts.flag, "add: send the flag as true", nullptr},
    VCTL_REMAINING,
    VCTL_END};

// The rows of kCommands fill this struct by position, so a new or moved member means changing the
// rows too. Names must be unique: the lookup in Main compares them exactly and keeps the last
// match. The handler gets a Context with the global options already applied, and its return value
// becomes the exit code.
struct Command {
  const char *name;
  const char *params;   // after "velmoractl [OPTION…] NAME"
  const char *summary;  // one line for the overview
  const char *help;     // details and examples for NAME --help
  const GOptionEntry *entries;
  int (*run)(Context &);
  // A row may leave this out and gets true, as caps does; counts, status, limits and moving end
  // with an explicit false. Main copies it into the Context before the handler runs.
  bool needs_bus = true;  // false: reads the configuration or the status cache only
};

// The verbs, in the order --help lists them.
const Command kCommands[] = {
    {"counts", "", "Configured channel and preset counts",
     "Prints the number of video channels and of presets per channel, and which framework "
     "configuration file was read (config_missing: yes when it could not be, so that the "
     "defaults apply).\n\nExamples:\n  velmoractl counts\n  velmoractl counts --json",
     kNoEntries, CmdCounts, false},
    {"status", "", "Position status of a channel",
     "Prints the position status of the channel from the status cache: pan and tilt in "
     "degrees, zoom, iris, focus, brightness and their motion states (1: moving).\n\n"
     "Examples:\n  velmoractl status\n  velmoractl -c 2 status --json",
     kNoEntries, CmdStatus, false},
    {"limits", "", "Limits of a channel",
     "Prints the pan and tilt limits in degrees, the zoom limits as ratios, and the iris, "
     "focus, brightness and field-angle limits of the channel, from the status cache.\n\n"
     "Examples:\n  velmoractl limits -c 1",
     kNoEntries, CmdLimits, false},
    {"moving", "", "Whether the head of a channel moves",
     "Prints whether any axis of the channel moves.\n\nExamples:\n  velmoractl moving --json",
     kNoEntries, CmdMoving, false},
    {"caps", "", "Capabilities of the channel's PTZ driver",
     "Prints the driver's move and extra capabilities by name, with the capability words in "
     "hexadecimal.\n\nExamples:\n  velmoractl caps",
     kNoEntries, CmdCaps},
    {"move", "[--raw PAN PAN_MODE TILT TILT_MODE ZOOM ZOOM_MODE SPEED]", "Move the head",
     "Moves the head to an absolute position, by steps with --relative, or continuously with "
     "--velocity. An axis that is not given keeps doing what it does. Zoom is a ratio (2.5 "
     "is 2.5x). A target beyond the limits draws a warning: the head stops at the limit.\n"
     "--velocity: --pan/--tilt/--zoom are signed percentages of the axis speeds (positive: "
     "right, up, in; an axis not given stops); the head moves until 'velmoractl stop', a "
     "limit, or the end of --duration.\n"
     "--raw sends the seven MovePTZ values unchanged: pan (degrees), pan mode, tilt, tilt "
     "mode, zoom (x100), zoom mode, speed (percent). Put '--' before them when one is "
     "negative.\nCtrl-C during --wait stops the head.\n\nExamples:\n"
     "  velmoractl move --pan 45 --tilt -10 --wait\n"
     "  velmoractl move --relative --pan 5 --speed 50\n"
     "  velmoractl move --zoom 2.5 -c 2\n"
     "  velmoractl move --velocity --pan 30 --duration 2\n"
     "  velmoractl move --raw -- 10 0 -5 0 200 0 80",
     kMoveEntries, CmdMove},
    {"stop", "", "Stop the head where it is",
     "Stops every axis of the channel's head (a still head stays still).\n\nExamples:\n"
     "  velmoractl stop\n  velmoractl stop -c 2 --wait",
     kWaitEntries, CmdStop},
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
    {"tour", "PRESET...", "Visit presets in turn",
     "Sends the head to each preset in turn (numbers or names, as for goto), waits until it "
     "stops there, stays --dwell seconds and goes on; --loop starts over until Ctrl-C, which "
     "stops the head. Each arrival prints a line (with --json, one JSON object per line).\n\n"
     "Examples:\n  velmoractl tour door window --dwell 5\n"
     "  velmoractl tour 1 2 3 --dwell 10 --loop --speed 50",
     kTourEntries, CmdTour},
    {"presets", "list | create NAME | set|clear|remove NUMBER|NAME", "Manage presets",
     "list: the names of the channel's presets, one a line (--set-only: only those that hold "
     "a position; --numbers: a table with each preset's number, '-' where the Coordinator "
     "does not tell it).\n"
     "create: create a named preset at the current position and print its number.\n"
     "set: store the current position in a preset.\n"
     "clear: make a preset forget its position.\n"
     "remove: remove a preset.\n"
     "An argument that is an integer names a preset by number unless --name is given.\n\n"
     "Examples:\n  velmoractl presets list --json\n  velmoractl presets list --numbers\n"
     "  velmoractl presets create door\n  velmoractl presets set 2\n"
     "  velmoractl presets clear door\n  velmoractl presets remove --name 42",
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

// The exit codes, as --help lists them.
const struct {
  // The table feeds the help text only. A handler's return value is not looked up here, so a new
  // exit code needs its own row to be documented.
  int code;
  const char *meaning;
} kExitCodeTable[] = {
    {kExitOk, "success"},
    {kExitFailure,
     "a failure reported by the library or the Coordinator, or a call or wait that timed out"},
    {kExitUsage, "a usage error (nothing is sent)"},
    {kExitNotRunning, "the Coordinator is not running"},
    {kExitInterrupted,
     "a wait, tour or timed continuous move ended by Ctrl-C or SIGTERM; the head was stopped"},
};

// Builds the verb list from kCommands, so a new row appears in --help without further work. Names
// are padded to 9 columns: "home" gets five spaces of padding and "ext-move" one, while a name
// longer than 9 would push its summary out of line. The text ends without a newline because Main
// adds the blank line that follows.
std::string Overview() {
  std::string s = "Commands:\n";
  for (const Command &c : kCommands) {
    g_autofree gchar *line = g_strdup_printf("  %-9s %s\n", c.name, c.summary);
    s += line;
  }
  s += "\n'velmoractl COMMAND --help' (or 'velmoractl help COMMAND') describes a command and "
       "its options.";
  return s;
}

// Used for the tool's own help and for the help of a single verb, so both end with the same exit
// codes and environment variables.
std::string Epilogue() {
  std::string s = "Exit status:\n";
  for (const auto &e : kExitCodeTable) {
    g_autofree gchar *line = g_strdup_printf("  %-4d %s\n", e.code, e.meaning);
    s += line;
  }
  s += "\nEnvironment: VELMORA_FRAMEWORK_CONF (configuration file), VELMORA_STATUS_CACHE_DIR "
       "(status cache), DBUS_SYSTEM_BUS_ADDRESS (system bus).";
  return s;
}

// Needs nothing from the Context but json. Main relies on this when --version comes without a
// verb, where the other global options have not been applied yet.
int PrintVersion(const Context &ctx) {
  if (ctx.json) {
    JsonWriter w;
    w.BeginObject();
    w.MemberBool("ok", true);
    w.Member("version", VELMORACTL_VERSION);
    w.Member("library_version", velmora_glib_version());
    w.EndObject();
    PrintJson(w);
  } else {
    printf("velmoractl %s (libvelmora-glib %s)\n", VELMORACTL_VERSION, velmora_glib_version());
  }
  return kExitOk;
}

// Fills the run context from the global options; false on a usage error.
bool ApplyGlobals(Context &ctx, int *exit_code) {
  // Set ahead of the checks, so the Context passed to Usage below already carries the requested
  // output form.
  ctx.json = opts.json;
  // A null string means the option was not given, and ctx.channel then keeps the default it was
  // constructed with. ParseGint runs only for text that is there.
  if (opts.channel != nullptr && !ParseGint(opts.channel, &ctx.channel)) {
    *exit_code = Usage(ctx, "--channel must be an integer, not '%s'", opts.channel);
    return false;
  }
  if (opts.timeout != nullptr) {
    // ParseSeconds sets the exit code itself on failure, unlike the ParseGint checks, which call
    // Usage here.
    if (!ParseSeconds(ctx, "--timeout", opts.timeout, &ctx.timeout_s, exit_code)) return false;
    // Keeps an explicit "--timeout 30" apart from the default of the same length. CmdWatch depends
    // on it: it arms its timer only when the option was given and otherwise runs without a time
    // limit.
    ctx.timeout_given = true;
  }
  if (opts.caller_tag != nullptr) {
    // A D-Bus string has to be valid UTF-8, so other bytes are refused here as a usage error. The
    // -1 checks up to the terminating NUL.
    if (!g_utf8_validate(opts.caller_tag, -1, nullptr)) {
      *exit_code = Usage(ctx, "--caller-tag must be UTF-8 text");
      return false;
    }
    ctx.tag = opts.caller_tag;
  }
  // The process id is put in first as the default, and a valid --caller-number then overwrites it.
  ctx.number = static_cast<gint>(getpid());
  if (opts.caller_number != nullptr && !ParseGint(opts.caller_number, &ctx.number)) {
    *exit_code = Usage(ctx, "--caller-number must be an integer, not '%s'", opts.caller_number);
    return false;
  }
  return true;
}

// Lets the early returns in Main release a context without a call at each one. Freeing it does not
// touch the parsed strings: they belong to opts and stay usable in the handler.
struct OptionContextDeleter {
  void operator()(GOptionContext *c) const { g_option_context_free(c); }
};
using OptionContextPtr = std::unique_ptr<GOptionContext, OptionContextDeleter>;

int Main(int argc, char **argv) {
  // The usage line of the help takes the program name from here. Once it is set, GOption does not
  // derive it from argv[0], which holds the verb in the second parse.
  g_set_prgname("velmoractl");
  Context ctx;
  // A usage error may come before the options are parsed; with --json it is JSON too.
  for (int i = 1; i < argc && !g_str_equal(argv[i], "--"); i++)
    if (g_str_equal(argv[i], "--json")) json_requested = true;

  // Global options up to the verb; the rest is the verb's.
  OptionContextPtr top(g_option_context_new("COMMAND [ARGUMENTS...]"));
  // Strict POSIX mode stops the parse at the first word that is not an option. For "velmoractl
  // --json move --pan 45" this pass consumes --json and leaves "move --pan 45"; without the mode
  // it would go on to --pan, which the global table does not know, and fail.
  g_option_context_set_strict_posix(top.get(), TRUE);
  g_option_context_add_main_entries(top.get(), kGlobalEntries, nullptr);
  g_option_context_set_summary(top.get(),
                               "Command-line client of the PTZ camera framework "
                               "(libvelmora-glib).");
  std::string description = Overview() + "\n\n" + Epilogue();
  g_option_context_set_description(top.get(), description.c_str());
  // Shared by both parses. GLib requires it to be null on entry, which holds for the second one
  // because a failure of the first returns at once.
  g_autoptr(GError) error = nullptr;
  // GOption handles --help itself: it prints the help and exits the process inside this call, and
  // likewise in the second parse. On a normal return the consumed options are gone from argv and
  // argc has shrunk to match.
  if (!g_option_context_parse(top.get(), &argc, &argv, &error))
    return Usage(ctx, "%s", error->message);
  // Only for --version without a verb. ApplyGlobals has not run at this point, so json is copied
  // by hand. With a verb, the check after the second parse answers instead.
  if (opts.version && argc < 2) {
    ctx.json = opts.json;
    return PrintVersion(ctx);
  }
  // After the parse an argc of 1 means that only the program name is left.
  if (argc < 2) return Usage(ctx, "missing command");

  const char *name = argv[1];
  // "help --help" is the tool's own help.
  if (g_str_equal(name, "help") && argc == 3 &&
      (g_str_equal(argv[2], "--help") || g_str_equal(argv[2], "-h"))) {
    // Without this case the rewrite below would turn "help --help" into a request for help on a
    // verb called "--help", and the lookup would reject it.
    g_autofree gchar *text = g_option_context_get_help(top.get(), TRUE, nullptr);
    fputs(text, stdout);
    return kExitOk;
  }
  // "help" and "help COMMAND" are the same as --help and COMMAND --help.
  char help_flag[] = "--help";
  // "velmoractl help goto" becomes {velmoractl, goto, --help}, so the second parse prints the help
  // of goto and exits. The array and help_flag live in Main's own scope because argv points at
  // them from here on. With no verb the second element is null, but that case returns before the
  // array is used.
  char *help_argv[] = {argv[0], argc >= 3 ? argv[2] : nullptr, help_flag, nullptr};
  if (g_str_equal(name, "help")) {
    if (argc > 3) return Usage(ctx, "help takes at most one command");
    if (argc == 2) {
      g_autofree gchar *text = g_option_context_get_help(top.get(), TRUE, nullptr);
      fputs(text, stdout);
      return kExitOk;
    }
    argc = 3;
    argv = help_argv;
    name = argv[1];
  }
  const Command *command = nullptr;
  for (const Command &c : kCommands)
    if (g_str_equal(c.name, name)) command = &c;
  // Also reached by "help" with an unknown verb, since the rewrite above has put that word into
  // name.
  if (command == nullptr) return Usage(ctx, "unknown command '%s'", name);
  // Set before the second parse, so that Usage receives a Context that names the verb when one of
  // its options is wrong.
  ctx.command = command->name;
  ctx.needs_bus = command->needs_bus;

  // Shown after the program name and the option marker in the usage line, for example "goto
  // NUMBER|NAME".
  g_autofree gchar *params = g_strdup_printf("%s %s", command->name, command->params);
  OptionContextPtr sub(g_option_context_new(params));
  // This context is left without strict POSIX mode, so options may stand between or after the
  // arguments, as in "goto door --speed 50" or "group add operators --flag 1 2 3".
  g_option_context_add_main_entries(sub.get(), command->entries, nullptr);
  // Adding the global table again is what makes "velmoractl status -c 2" work as well as
  // "velmoractl -c 2 status".
  g_option_context_add_main_entries(sub.get(), kGlobalEntries, nullptr);
  g_option_context_set_summary(sub.get(), command->summary);
  std::string help = std::string(command->help) + "\n\n" + Epilogue();
  g_option_context_set_description(sub.get(), help.c_str());
  // A global option given on both sides of the verb: the later value wins. GOption would
  // overwrite the earlier string without releasing it, so it is set aside first.
  gchar **global_strings[] = {&opts.channel, &opts.timeout, &opts.caller_tag, &opts.caller_number};
  // Taking the strings out leaves null in opts, so after the parse a value that is not null must
  // have come from the verb's side. Flags such as --json need no such care: they own no memory,
  // and an absent flag leaves the earlier value alone.
  gchar *earlier[G_N_ELEMENTS(global_strings)] = {};
  for (gsize i = 0; i < G_N_ELEMENTS(global_strings); i++)
    earlier[i] = g_steal_pointer(global_strings[i]);
  // The verb's arguments, with the verb in the place of argv[0].
  int sub_argc = argc - 1;
  char **sub_argv = argv + 1;
  gboolean parsed = g_option_context_parse(sub.get(), &sub_argc, &sub_argv, &error);
  // With "-c 1 status -c 2" the parse has set "2", so the saved "1" is freed; with "-c 1 status"
  // the channel is still null and "1" is put back. This runs before the result of the parse is
  // checked, so the saved strings are not lost on a failure either.
  for (gsize i = 0; i < G_N_ELEMENTS(global_strings); i++) {
    if (*global_strings[i] == nullptr)
      *global_strings[i] = earlier[i];
    else
      g_free(earlier[i]);
  }
  if (!parsed) return Usage(ctx, "%s", error->message);

  int rc = 0;
  // Has to follow the loop above, because until then a global option given before the verb is
  // missing from opts.
  if (!ApplyGlobals(ctx, &rc)) return rc;
  // --version wins over the verb, whose handler is not run. The global options have been checked
  // by now, so a malformed --channel is reported instead of the version.
  if (opts.version) return PrintVersion(ctx);
  return command->run(ctx);
}

}  // namespace
}  // namespace vctl

// Both process-wide settings have to be in place before Main. GOption converts string arguments
// from the locale's character set to UTF-8 while it parses, so a name with non-ASCII letters
// depends on the setlocale call coming first.
int main(int argc, char **argv) {
  // A reader that goes away (velmoractl watch | head) must not kill the tool mid-cleanup.
  signal(SIGPIPE, SIG_IGN);
  // The character set for GLib's messages; numbers keep the C locale's decimal point.
  setlocale(LC_CTYPE, "");
  return vctl::Main(argc, argv);
}
