// SPDX-License-Identifier: LGPL-2.1-or-later
// velmora-statuscache: prints and sets the groups of the status cache.
//
//   velmora-statuscache [--dir DIR] list
//   velmora-statuscache [--dir DIR] get GROUP [KEY...]
//   velmora-statuscache [--dir DIR] [--replace] set GROUP KEY=TYPE:VALUE...
//
// TYPE is i32, f32 or hex (1 to 32 bytes as hex digits). set keeps the group's other keys
// unless --replace is given, and always keeps the other groups.
#include <glib.h>
#include <status_cache.h>
#include <velmora-version.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Filled by g_option_context_parse through the pointers in kOptions and read only after that.
// opt_dir stays NULL without --dir; otherwise it holds an allocated string that main frees.
gchar *opt_dir = nullptr;
gboolean opt_replace = FALSE;
gboolean opt_version = FALSE;

const GOptionEntry kOptions[] = {
    {"dir", 'd', 0, G_OPTION_ARG_FILENAME, &opt_dir,
     "Cache folder (default: $" STATUS_CACHE_DIR_ENV " or " STATUS_CACHE_DEFAULT_DIR ")", "DIR"},
    {"replace", 'r', 0, G_OPTION_ARG_NONE, &opt_replace,
     "set: replace the whole group instead of updating the given keys", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &opt_version, "Print the version and exit", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// An item carries a size but no type, so the same bytes are shown under each reading that fits. On
// a little-endian machine K=f32:1 prints as K size=4 i32=1065353216 f32=1 hex=0000803f.
void print_item(const ScItem &item) {
  GString *line = g_string_new(nullptr);
  g_string_append_printf(line, "%s size=%d", item.key, item.size);
  // A size that is no multiple of 4, such as 6, gets only the hex form; the second 4-byte step
  // would read past its end.
  if (item.size % 4 == 0) {
    g_string_append(line, " i32=");
    for (gint32 off = 0; off < item.size; off += 4) {
      gint32 v;
      memcpy(&v, item.value + off, 4);
      g_string_append_printf(line, "%s%d", off ? "," : "", v);
    }
    g_string_append(line, " f32=");
    for (gint32 off = 0; off < item.size; off += 4) {
      gfloat f;
      memcpy(&f, item.value + off, 4);
      // Nine significant digits are enough to get the same float back when the text is parsed
      // again.
      g_string_append_printf(line, "%s%.9g", off ? "," : "", static_cast<double>(f));
    }
  }
  g_string_append(line, " hex=");
  for (gint32 i = 0; i < item.size; i++) g_string_append_printf(line, "%02x", item.value[i]);
  g_print("%s\n", line->str);
  g_string_free(line, TRUE);
}

int cmd_list() {
  static char names[SC_MAX_GROUPS][SC_NAME_MAX + 1];
  int n = sc_list_groups(names, SC_MAX_GROUPS);
  if (n < 0) {
    g_printerr("The status cache cannot be read\n");
    return 1;
  }
  // sc_list_groups goes on counting used slots once the array is full, so n is checked against the
  // array size too.
  for (int i = 0; i < n && i < SC_MAX_GROUPS; i++) g_print("%s\n", names[i]);
  return 0;
}

int cmd_get(int argc, char **argv) {
  if (argc < 1) {
    g_printerr("get needs a GROUP\n");
    return 2;
  }
  ScItem items[SC_MAX_KEYS];
  int n = sc_read_group_items(argv[0], items, SC_MAX_KEYS);
  if (n < 0) {
    g_printerr("Group %s cannot be read (cache unreadable or writer mid-update)\n", argv[0]);
    return 1;
  }
  // Zero stands for a missing group as well as for one without values, so both end here.
  if (n == 0) {
    g_printerr("No values in group %s\n", argv[0]);
    return 1;
  }
  if (argc == 1) {
    for (int i = 0; i < n; i++) print_item(items[i]);
    return 0;
  }
  // A missing key sets the exit status but does not stop the loop, so the remaining keys are still
  // printed.
  int status = 0;
  for (int k = 1; k < argc; k++) {
    bool found = false;
    for (int i = 0; i < n && !found; i++) {
      if (strcmp(items[i].key, argv[k]) == 0) {
        print_item(items[i]);
        found = true;
      }
    }
    if (!found) {
      g_printerr("%s: not in group %s\n", argv[k], argv[0]);
      status = 1;
    }
  }
  return status;
}

// Parses VALUE of TYPE into item. FALSE with a message on a bad value.
bool parse_value(const char *type, const char *text, ScItem *item) {
  char *end = nullptr;
  // Cleared first because the number parsers report an out-of-range value through errno and do not
  // reset it on success.
  errno = 0;
  if (strcmp(type, "i32") == 0) {
    // Base 0 follows the prefix: 0x10 is 16 and 010 is 8. Parsing to 64 bits first lets the range
    // check refuse 2147483648 instead of wrapping it.
    gint64 v = g_ascii_strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < G_MININT32 || v > G_MAXINT32) return false;
    gint32 v32 = static_cast<gint32>(v);
    memcpy(item->value, &v32, 4);
    item->size = 4;
    return true;
  }
  if (strcmp(type, "f32") == 0) {
    gdouble v = g_ascii_strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0') return false;
    gfloat f = static_cast<gfloat>(v);
    memcpy(item->value, &f, 4);
    item->size = 4;
    return true;
  }
  if (strcmp(type, "hex") == 0) {
    size_t len = strlen(text);
    // Two digits make one byte, so an odd count is refused, and the length check keeps the writes
    // below inside item->value.
    if (len == 0 || len % 2 != 0 || len / 2 > SC_VALUE_MAX) return false;
    for (size_t i = 0; i < len; i += 2) {
      int hi = g_ascii_xdigit_value(text[i]), lo = g_ascii_xdigit_value(text[i + 1]);
      if (hi < 0 || lo < 0) return false;
      // For 2f this gives 2 * 16 + 15 = 47, stored at index i / 2.
      item->value[i / 2] = static_cast<guint8>(hi * 16 + lo);
    }
    item->size = static_cast<gint32>(len / 2);
    return true;
  }
  return false;
}

// Parses KEY=TYPE:VALUE.
bool parse_assignment(const char *arg, ScItem *item) {
  // The first = ends the key and the first : after it ends the type, so a key cannot contain =
  // while later colons stay in the value. In K=i32:5 the type is 5 - 1 - 1 = 3 characters long.
  const char *eq = strchr(arg, '=');
  const char *colon = eq ? strchr(eq + 1, ':') : nullptr;
  if (eq == nullptr || colon == nullptr || eq == arg || eq - arg > SC_NAME_MAX) return false;
  // Zeroing the item also terminates the key, since at most SC_NAME_MAX bytes are copied into its
  // SC_NAME_MAX + 1.
  memset(item, 0, sizeof(*item));
  memcpy(item->key, arg, static_cast<size_t>(eq - arg));
  g_autofree gchar *type = g_strndup(eq + 1, static_cast<gsize>(colon - eq - 1));
  return parse_value(type, colon + 1, item);
}

// sc_writer_set_group replaces a group's whole contents, so keeping the other keys means reading
// them first, merging the arguments in and writing everything back.
int cmd_set(int argc, char **argv) {
  if (argc < 2) {
    g_printerr("set needs a GROUP and at least one KEY=TYPE:VALUE\n");
    return 2;
  }
  const char *group = argv[0];
  ScItem items[SC_MAX_KEYS];
  int n = 0;
  if (!opt_replace) {
    n = sc_read_group_items(group, items, SC_MAX_KEYS);
    if (n < 0) {
      g_printerr("Group %s cannot be read; writing only the given keys\n", group);
      n = 0;
    }
  }
  // All arguments are parsed before the writer is opened, so a bad one leaves the cache untouched.
  for (int a = 1; a < argc; a++) {
    ScItem item;
    if (!parse_assignment(argv[a], &item)) {
      g_printerr("Bad value %s (expected KEY=TYPE:VALUE, TYPE i32, f32 or hex)\n", argv[a]);
      return 2;
    }
    // A key already present is overwritten in its place, which keeps the stored order. It also
    // means that A=i32:1 A=i32:2 stores one A with value 2, where the writer would refuse a
    // duplicate.
    int slot = 0;
    while (slot < n && strcmp(items[slot].key, item.key) != 0) slot++;
    if (slot == n) {
      // Only a new key needs room; a full group can still have its existing keys updated.
      if (n == SC_MAX_KEYS) {
        g_printerr("A group holds at most %d keys\n", SC_MAX_KEYS);
        return 2;
      }
      n++;
    }
    items[slot] = item;
  }
  ScValue values[SC_MAX_KEYS];
  // The values point into items, which must therefore stay alive and unchanged until
  // sc_writer_set_group returns.
  for (int i = 0; i < n; i++) values[i] = {items[i].key, items[i].size, items[i].value};

  g_autoptr(GError) error = nullptr;
  g_autoptr(ScWriter) writer = sc_writer_open(opt_dir, &error);
  if (writer == nullptr ||
      !sc_writer_set_group(writer, group, values, static_cast<gsize>(n), &error)) {
    g_printerr("%s\n", error ? error->message : "Cannot write the status cache");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  g_autoptr(GOptionContext) context =
      g_option_context_new("list | get GROUP [KEY...] | set GROUP KEY=TYPE:VALUE...");
  g_option_context_set_summary(context,
                               "Prints and sets the groups of the status cache.\n"
                               "TYPE is i32, f32 or hex (1 to 32 bytes as hex digits).");
  g_option_context_add_main_entries(context, kOptions, nullptr);
  g_autoptr(GError) error = nullptr;
  // Parsing removes the recognized options from argc and argv, so the command is at argv[1]
  // wherever --dir stood.
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("%s\n", error->message);
    return 2;
  }
  if (opt_version) {
    g_print("velmora-statuscache %s\n", VELMORA_VERSION_STRING);
    return 0;
  }
  // The reader takes its folder from the environment; point it where the writer goes.
  if (opt_dir != nullptr) g_setenv(STATUS_CACHE_DIR_ENV, opt_dir, TRUE);

  // Status 2 marks a usage error and stays set when no command matches; the commands return 0 for
  // success and 1 for a cache or lookup failure.
  int status = 2;
  if (argc >= 2 && strcmp(argv[1], "list") == 0 && argc == 2)
    status = cmd_list();
  else if (argc >= 2 && strcmp(argv[1], "get") == 0)
    status = cmd_get(argc - 2, argv + 2);
  else if (argc >= 2 && strcmp(argv[1], "set") == 0)
    status = cmd_set(argc - 2, argv + 2);
  else {
    g_autofree gchar *help = g_option_context_get_help(context, TRUE, nullptr);
    g_printerr("%s", help);
  }
  g_free(opt_dir);
  return status;
}
