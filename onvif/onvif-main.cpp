/* SPDX-License-Identifier: LGPL-2.1-or-later */
// velmora-onvif: reads its options, builds the server object and runs the main loop; or,
// as "adduser"/"deluser", edits the accounts file.
#include <glib-unix.h>
#include <libxml/parser.h>
#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "onvif-panel.h"
#include "onvif-server.h"

namespace {

// Reads the command line and the configuration, then either edits one account and exits or serves
// until SIGTERM or SIGINT. Settings come in layers: the defaults in ServerOptions and
// PanelOptions, then what ReadConfig finds, then the command-line options that main applies last.
// Setup and teardown follow a fixed order: the XML parser is set up before the server, the panel
// adds its routes before Listen, and on the way down the server goes before the panel. The exit
// status is 2 for a usage or configuration error, 1 for a failure while working and 0 otherwise.
const char kDefaultConfig[] = "/etc/velmora/onvif.conf";

// Filled by GOption; the strings are freed with the struct.
struct Cli {
  // These pointers stay null when the option is not given, which is how main tells an absent
  // option from an empty one: --panel-dir "" is not null and so replaces the configured folder
  // with none.
  char *config = nullptr;
  char *listen = nullptr;
  char *accounts = nullptr;
  char *level = nullptr;
  char *panel_dir = nullptr;
  ~Cli() {
    g_free(panel_dir);
    g_free(config);
    g_free(listen);
    g_free(accounts);
    g_free(level);
  }
};

// The configuration file's [Service] group; command-line options win over it.
bool ReadConfig(const char *path, bool explicit_path, onvif::ServerOptions *options,
                onvif::PanelOptions *panel, GError **error) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) local = nullptr;
  // A missing file is accepted only for the default path; the function then returns early and the
  // options keep their defaults. A file named with --config must exist, and other load errors,
  // such as a syntax error, fail for both.
  if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &local)) {
    if (!explicit_path && g_error_matches(local, G_FILE_ERROR, G_FILE_ERROR_NOENT)) return true;
    // Propagating takes ownership of the error, so it is stolen from the autoptr first; otherwise
    // it would be freed twice.
    g_propagate_prefixed_error(error, g_steal_pointer(&local), "%s: ", path);
    return false;
  }
  // A missing key gives null and leaves the earlier value alone. A key with nothing after the
  // equals sign gives an empty string, which does replace it; for PanelDir that means no panel.
  if (g_autofree char *v = g_key_file_get_string(file, "Service", "Listen", nullptr))
    options->listen = v;
  if (g_autofree char *v = g_key_file_get_string(file, "Service", "Accounts", nullptr))
    options->accounts_path = v;
  if (g_autofree char *v = g_key_file_get_string(file, "Service", "PanelDir", nullptr))
    options->panel_dir = v;
  // The key is looked up before it is read because g_key_file_get_integer returns 0 both for a
  // failure and for a real 0. Each failure below returns at once, so local is still null whenever
  // the next read is given its address, as GError requires.
  if (g_key_file_has_key(file, "Service", "PanelMoveTimeoutMs", nullptr)) {
    gint value = g_key_file_get_integer(file, "Service", "PanelMoveTimeoutMs", &local);
    // The limits are unsigned, so they are cast to keep the comparison signed: -1 then counts as
    // below the minimum instead of turning into a huge positive number.
    if (local || value < static_cast<gint>(onvif::PanelOptions::kMinMoveTimeoutMs) ||
        value > static_cast<gint>(onvif::PanelOptions::kMaxMoveTimeoutMs)) {
      g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                  "%s: PanelMoveTimeoutMs must be %u..%u milliseconds", path,
                  onvif::PanelOptions::kMinMoveTimeoutMs, onvif::PanelOptions::kMaxMoveTimeoutMs);
      return false;
    }
    panel->move_timeout_ms = static_cast<guint>(value);
  }
  // Pairs a key with the option it fills, so both durations share one range check and one message.
  // A further duration with the same limits needs only another row.
  struct {
    const char *key;
    guint *target;
  } durations[] = {{"DefaultTimeoutMs", &options->default_timeout_ms},
                   {"MaxTimeoutMs", &options->max_timeout_ms}};
  for (const auto &d : durations) {
    if (!g_key_file_has_key(file, "Service", d.key, nullptr)) continue;
    gint value = g_key_file_get_integer(file, "Service", d.key, &local);
    if (local || value < 100 || value > 8388607) {
      g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                  "%s: %s must be 100..8388607 milliseconds", path, d.key);
      return false;
    }
    *d.target = static_cast<guint>(value);
  }
  if (g_key_file_has_key(file, "Service", "CreatedWindowSeconds", nullptr)) {
    gint value = g_key_file_get_integer(file, "Service", "CreatedWindowSeconds", &local);
    if (local || value < 1 || value > 3600) {
      g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                  "%s: CreatedWindowSeconds must be 1..3600", path);
      return false;
    }
    options->created_window_s = value;
  }
  if (g_key_file_has_key(file, "Service", "Workers", nullptr)) {
    gint value = g_key_file_get_integer(file, "Service", "Workers", &local);
    if (local || value < 0 || value > static_cast<gint>(onvif::kMaxWorkers)) {
      g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                  "%s: Workers must be 0..%u (0: one per core, at most %u)", path,
                  onvif::kMaxWorkers, onvif::kDefaultMaxWorkers);
      return false;
    }
    options->workers = static_cast<guint>(value);
  }
  // Compared after both keys are read, so their order in the file does not matter. Setting just
  // one of them can fail too, since it is then measured against the other's default.
  if (options->default_timeout_ms > options->max_timeout_ms) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                "%s: DefaultTimeoutMs is longer than MaxTimeoutMs", path);
    return false;
  }
  return true;
}

// The password from standard input: its first line (typed, with echo off where it is a
// terminal, or piped). Never an argument, which every user could read in the process list.
bool ReadPassword(std::string *password) {
  if (isatty(STDIN_FILENO)) {
    char *typed = getpass("Password: ");
    if (!typed) return false;
    *password = typed;
    // getpass returns the same static buffer on each call, so the first entry has to be copied
    // into *password before the second prompt overwrites it. Comparing the two returned pointers'
    // text would always find them equal.
    char *again = getpass("Again: ");
    bool same = again && *password == again;
    if (!same) std::cerr << "velmora-onvif: the two passwords differ\n";
    return same;
  }
  // An empty line counts as read here and gives an empty password; the result is false only when
  // the input ends before a line could be read.
  return static_cast<bool>(std::getline(std::cin, *password));
}

// main passes its arguments shifted by one, so argv[0] is the command and argv[1] the account
// name, and a valid call has an argc of exactly 2. Returns the process's exit status.
int Accounts(int argc, char **argv, const std::string &command, onvif::ServerOptions &options,
             const Cli &cli) {
  if (argc != 2) {
    std::cerr << "usage: velmora-onvif " << command << " [--accounts FILE]"
              << (command == "adduser" ? " [--level User|Operator|Administrator]" : "")
              << " NAME\n";
    return 2;
  }
  g_autoptr(GError) error = nullptr;
  if (command == "deluser") {
    if (!onvif::Accounts::Remove(options.accounts_path, argv[1], &error)) {
      std::cerr << "velmora-onvif deluser: " << error->message << "\n";
      return 1;
    }
    std::cout << "removed account '" << argv[1] << "' from " << options.accounts_path << "\n";
    return 0;
  }
  // The level used when --level is absent. It is settled before the password is asked for, so a
  // mistyped level ends the command without a prompt.
  onvif::Level level = onvif::Level::kOperator;
  if (cli.level && !onvif::ParseLevel(cli.level, &level)) {
    std::cerr << "velmora-onvif adduser: --level must be User, Operator or Administrator\n";
    return 2;
  }
  std::string password;
  if (!ReadPassword(&password)) {
    std::cerr << "velmora-onvif adduser: no password on standard input\n";
    return 1;
  }
  if (!onvif::Accounts::Add(options.accounts_path, argv[1], level, password, &error)) {
    std::cerr << "velmora-onvif adduser: " << error->message << "\n";
    return 1;
  }
  std::cout << "account '" << argv[1] << "' (" << onvif::LevelName(level) << ") written to "
            << options.accounts_path << "\n";
  return 0;
}

// Staying installed after the signal matters: main removes both sources by id once the loop ends,
// and GLib complains about removing a source that is already gone.
gboolean OnSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
  Cli cli;
  GOptionEntry entries[] = {
      {"config", 'c', 0, G_OPTION_ARG_FILENAME, &cli.config,
       "Configuration file (default /etc/velmora/onvif.conf)", "FILE"},
      {"listen", 'l', 0, G_OPTION_ARG_STRING, &cli.listen,
       "Address and port to listen on (default 127.0.0.1:8080; port 0: any free one)", "ADDR:PORT"},
      {"accounts", 'a', 0, G_OPTION_ARG_FILENAME, &cli.accounts,
       "Accounts file (default /var/lib/velmora-onvif/accounts.conf)", "FILE"},
      {"panel-dir", 0, 0, G_OPTION_ARG_FILENAME, &cli.panel_dir,
       "The web panel's files (default " VELMORA_ONVIF_PANEL_DIR "; empty: no panel)", "DIR"},
      {"level", 0, 0, G_OPTION_ARG_STRING, &cli.level,
       "adduser: the account's level, User, Operator (default) or Administrator", "LEVEL"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) context = g_option_context_new("[adduser NAME | deluser NAME]");
  g_option_context_set_summary(context,
                               "Serves the cameras' PTZ to ONVIF clients (Device, Media and PTZ "
                               "services), or edits its accounts.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  // Parsing takes the options it knows out of argv, so what remains is the program name followed
  // by the command and its account name.
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    std::cerr << "velmora-onvif: " << error->message << "\n";
    return 2;
  }
  onvif::ServerOptions options;
  onvif::PanelOptions panel_options;
  options.panel_dir = VELMORA_ONVIF_PANEL_DIR;
  if (!ReadConfig(cli.config ? cli.config : kDefaultConfig, cli.config != nullptr, &options,
                  &panel_options, &error)) {
    std::cerr << "velmora-onvif: " << error->message << "\n";
    return 2;
  }
  // Applied after ReadConfig, which would otherwise overwrite them. The account commands below
  // need the result as well, since the accounts path may come from either place.
  if (cli.listen) options.listen = cli.listen;
  if (cli.accounts) options.accounts_path = cli.accounts;
  if (cli.panel_dir) options.panel_dir = cli.panel_dir;

  if (argc >= 2) {
    std::string command = argv[1];
    if (command == "adduser" || command == "deluser")
      return Accounts(argc - 1, argv + 1, command, options, cli);
    std::cerr << "velmora-onvif: unknown command '" << command << "' (adduser, deluser)\n";
    return 2;
  }

  // libxml2 wants its global state set up once from the main thread before other threads parse, so
  // this comes before the server is created.
  xmlInitParser();
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  std::unique_ptr<onvif::Server> server = onvif::Server::Create(options, &error);
  if (!server) {
    std::cerr << "velmora-onvif: " << error->message << "\n";
    return 1;
  }
  // The panel's files: a folder named on the command line or in the configuration must be
  // there; the default one is optional (a build tree runs without it), its API stays.
  panel_options.dir = options.panel_dir;
  bool default_dir = !cli.panel_dir && options.panel_dir == VELMORA_ONVIF_PANEL_DIR;
  if (default_dir && !g_file_test(panel_options.dir.c_str(), G_FILE_TEST_IS_DIR))
    panel_options.dir.clear();
  std::unique_ptr<onvif::Panel> panel = onvif::Panel::Create(server.get(), panel_options, &error);
  if (!panel) {
    std::cerr << "velmora-onvif: the web panel: " << error->message << "\n";
    return 1;
  }
  // The routes hold a plain pointer to the panel, so the panel must outlive the server. They are
  // handed over before Listen, so no request can arrive while they are missing.
  server->AddRoutes([p = panel.get()](SoupServer *soup) { p->Install(soup); });
  if (!server->Listen(&error)) {
    std::cerr << "velmora-onvif: " << error->message << "\n";
    return 1;
  }
  // Loaded here just to warn on the console; this object is not given to the server. Neither an
  // unreadable file nor an empty one ends the service.
  onvif::Accounts accounts;
  g_autoptr(GError) accounts_error = nullptr;
  if (!accounts.Refresh(options.accounts_path, &accounts_error)) {
    std::cerr << "velmora-onvif: " << accounts_error->message << "\n";
  } else if (accounts.empty()) {
    std::cerr << "velmora-onvif: no account in " << options.accounts_path
              << ": every call but GetSystemDateAndTime is refused until one is added with\n"
              << "  velmora-onvif adduser --accounts " << options.accounts_path
              << " --level Operator NAME   (it reads the password from standard input)\n";
  }
  std::cout << "velmora-onvif: serving " << server->device_url() << std::endl;
  if (!panel_options.dir.empty()) {
    std::string url = server->device_url();
    std::cout << "velmora-onvif: web panel at " << url.substr(0, url.find("/onvif/")) << "/panel/"
              << std::endl;
  }
  guint term = g_unix_signal_add(SIGTERM, OnSignal, loop);
  guint interrupt = g_unix_signal_add(SIGINT, OnSignal, loop);
  g_main_loop_run(loop);
  g_source_remove(term);
  g_source_remove(interrupt);
  // Calls still on their way finish, and their answers go out, for a short while; then every
  // worker closes its connections and ends (Server::Stop).
  server->Stop(500);
  // Destroyed by hand because the locals would go in reverse order of declaration, the panel
  // first, while the server's routes still point at it. The parser's global state is released
  // last, after its users are gone.
  server.reset();
  panel.reset();
  xmlCleanupParser();
  return 0;
}
