// SPDX-License-Identifier: LGPL-2.1-or-later
// velmoractl end to end: the tool runs as a process against the simulator on the private bus.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "private_bus.h"
#include "simulator_fixture.h"

static const bool kBus = RegisterPrivateBus();

namespace {

// ---- A small validating JSON reader, enough to read velmoractl's output back ----

struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  const Json &operator[](const std::string &key) const {
    static const Json kMissing;
    auto it = members.find(key);
    return it == members.end() ? kMissing : it->second;
  }
  bool Has(const std::string &key) const { return members.count(key) != 0; }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string &text) : t_(text) {}

  // The whole text must be exactly one value (surrounding blanks aside).
  bool Parse(Json *out) {
    Blank();
    if (!Value(out, 0)) return false;
    Blank();
    return i_ == t_.size();
  }

 private:
  void Blank() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r'))
      i_++;
  }
  bool Literal(const char *word) {
    size_t n = strlen(word);
    if (t_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }
  bool Value(Json *v, int depth) {
    if (depth > 32 || i_ >= t_.size()) return false;
    char c = t_[i_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v->type = Json::kString;
      return String(&v->s);
    }
    if (Literal("true")) {
      v->type = Json::kBool;
      v->b = true;
      return true;
    }
    if (Literal("false")) {
      v->type = Json::kBool;
      return true;
    }
    if (Literal("null")) return true;
    return Number(v);
  }
  bool Number(Json *v) {
    size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') i_++;
    if (i_ >= t_.size() || !g_ascii_isdigit(t_[i_])) return false;
    if (t_[i_] == '0' && i_ + 1 < t_.size() && g_ascii_isdigit(t_[i_ + 1])) return false;
    while (i_ < t_.size() && g_ascii_isdigit(t_[i_])) i_++;
    if (i_ < t_.size() && t_[i_] == '.') {
      i_++;
      if (i_ >= t_.size() || !g_ascii_isdigit(t_[i_])) return false;
      while (i_ < t_.size() && g_ascii_isdigit(t_[i_])) i_++;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      i_++;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) i_++;
      if (i_ >= t_.size() || !g_ascii_isdigit(t_[i_])) return false;
      while (i_ < t_.size() && g_ascii_isdigit(t_[i_])) i_++;
    }
    v->type = Json::kNumber;
    v->n = g_ascii_strtod(t_.substr(start, i_ - start).c_str(), nullptr);
    return true;
  }
  bool String(std::string *out) {
    i_++;  // opening quote
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return g_utf8_validate(out->c_str(), -1, nullptr);
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (i_ >= t_.size()) return false;
      char e = t_[i_++];
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          if (i_ + 4 > t_.size()) return false;
          gint64 code = 0;
          if (!g_ascii_string_to_unsigned(t_.substr(i_, 4).c_str(), 16, 0, 0xffff,
                                          reinterpret_cast<guint64 *>(&code), nullptr))
            return false;
          i_ += 4;
          char utf8[8] = {};
          g_unichar_to_utf8(static_cast<gunichar>(code), utf8);
          *out += utf8;
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool Array(Json *v, int depth) {
    v->type = Json::kArray;
    i_++;
    Blank();
    if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
    for (;;) {
      Json item;
      Blank();
      if (!Value(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      Blank();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ']') return ++i_, true;
      if (t_[i_++] != ',') return false;
    }
  }
  bool Object(Json *v, int depth) {
    v->type = Json::kObject;
    i_++;
    Blank();
    if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
    for (;;) {
      Blank();
      std::string key;
      if (i_ >= t_.size() || t_[i_] != '"' || !String(&key)) return false;
      Blank();
      if (i_ >= t_.size() || t_[i_++] != ':') return false;
      Blank();
      Json value;
      if (!Value(&value, depth + 1)) return false;
      v->members[key] = std::move(value);
      Blank();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == '}') return ++i_, true;
      if (t_[i_++] != ',') return false;
    }
  }

  const std::string &t_;
  size_t i_ = 0;
};

::testing::AssertionResult ParseJson(const std::string &text, Json *out) {
  if (JsonReader(text).Parse(out)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not one valid JSON value: " << text;
}

// ---- The tool as a process ----

struct ToolRun {
  int exit_code = -1;  // -1: ended by a signal (a crash)
  std::string out;
  std::string err;
};

// Text output aligns its columns: runs of blanks count as one here.
std::string Squeeze(const std::string &text) {
  std::string s;
  for (char c : text)
    if (c != ' ' || s.empty() || s.back() != ' ') s += c;
  return s;
}

std::string Describe(const std::vector<std::string> &args) {
  std::string s = "velmoractl";
  for (const auto &a : args) s += " " + a;
  return s;
}

class ToolTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // The simulator inherits the world's configuration and cache; the tool gets them
    // through its envp (Tool()).
    world_ = new SimulatorWorld("velmora-tool-XXXXXX");
    conf_ = world_->config_path_.c_str();
    cache_ = world_->cache_dir_.c_str();
    // Ten times faster: waits and tours end sooner, and the motion depends on ticks alone.
    sim_up_ = world_->StartSimulator(2, 16, {"--time-scale=10"});
  }

  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_up_) << "the simulator did not start";
    g_autoptr(GVariant) reset = Control("Reset");
  }

  // The tool's environment: the private bus, the test configuration and status cache, and
  // then the variables of extra ("NAME", "VALUE") on top.
  static gchar **Environment(const std::vector<std::pair<std::string, std::string>> &extra = {}) {
    gchar **env = g_get_environ();
    env =
        g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", PrivateBus::Get().address().c_str(), TRUE);
    env = g_environ_setenv(env, "VELMORA_FRAMEWORK_CONF", conf_, TRUE);
    env = g_environ_setenv(env, "VELMORA_STATUS_CACHE_DIR", cache_, TRUE);
    for (const auto &e : extra)
      env = g_environ_setenv(env, e.first.c_str(), e.second.c_str(), TRUE);
    return env;
  }

  static std::vector<gchar *> Argv(const std::vector<std::string> &args) {
    std::vector<gchar *> argv = {const_cast<gchar *>(VELMORACTL_PATH)};
    for (const auto &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
  }

  static ToolRun Tool(const std::vector<std::string> &args,
                      const std::vector<std::pair<std::string, std::string>> &extra_env = {}) {
    std::vector<gchar *> argv = Argv(args);
    g_auto(GStrv) env = Environment(extra_env);
    g_autofree gchar *out = nullptr;
    g_autofree gchar *err = nullptr;
    gint status = 0;
    g_autoptr(GError) error = nullptr;
    ToolRun r;
    if (!g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &status, &error)) {
      ADD_FAILURE() << "cannot run velmoractl: " << error->message;
      return r;
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = out != nullptr ? out : "";
    r.err = err != nullptr ? err : "";
    return r;
  }

  static GVariant *Control(const char *method, GVariant *args = nullptr) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    g_autoptr(GError) error = nullptr;
    GVariant *reply =
        g_dbus_connection_call_sync(bus, "com.tavoro.PTZ.Coordinator", "/org/velmora/Simulator",
                                    "org.velmora.Simulator.Control", method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    return reply;
  }

  // Every call the simulator received, as "path method" lines.
  static std::vector<std::string> Calls() {
    g_autoptr(GVariant) reply = Control("GetCalls");
    std::vector<std::string> calls;
    if (reply == nullptr) return calls;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(reply, "(a(ssv))", &iter);
    const gchar *path = nullptr, *method = nullptr;
    GVariant *args = nullptr;
    while (g_variant_iter_loop(iter, "(&s&sv)", &path, &method, &args))
      calls.push_back(std::string(path) + " " + method);
    return calls;
  }

  static SimulatorWorld *world_;
  static const gchar *conf_;
  static const gchar *cache_;
  static bool sim_up_;
};

SimulatorWorld *ToolTest::world_ = nullptr;
const gchar *ToolTest::conf_ = nullptr;
const gchar *ToolTest::cache_ = nullptr;
bool ToolTest::sim_up_ = false;

// One step of a session: arguments, the exit code and a fragment that stdout (or, for a
// failure, stderr) must hold. With json set, the step runs again with --json, which must give
// one JSON object whose "ok" matches the exit code.
struct Step {
  std::vector<std::string> args;
  int exit_code;
  const char *fragment;
  bool json;
};

// Every subcommand in one session on a fresh simulator. The steps build on each other: the
// presets created early are gone to and removed later.
TEST_F(ToolTest, EverySubcommandInOneSession) {
  const Step kSteps[] = {
      {{"counts"}, 0, "max_presets 16", true},
      {{"caps"}, 0, "move_capabilities", true},
      {{"-c", "2", "caps"}, 0, "extra_capabilities", true},
      // A global option on both sides of the command: the later one counts.
      {{"-c", "9", "--timeout", "1", "caps", "-c", "2", "--timeout", "2"}, 0, "channel 2", true},
      {{"status"}, 0, "pan_deg", true},
      {{"limits"}, 0, "max_tilt", true},
      {{"moving"}, 0, "moving no", true},
      {{"move", "--pan", "30", "--tilt", "10", "--wait"},
       0,
       "channel 1: stopped at pan 30.0 tilt 10.0 zoom 1.00",
       false},
      {{"move", "--relative", "--pan", "-5", "--zoom", "1", "--wait"},
       0,
       "stopped at pan 25.0 tilt 10.0 zoom 2.00",
       false},
      {{"move", "--wait", "--raw", "--", "-20", "0", "-5", "0", "300", "0", "100"},
       0,
       "stopped at pan -20.0 tilt -5.0 zoom 3.00",
       false},
      {{"presets", "create", "door"}, 0, "created preset 1 \"door\"", false},
      {{"move", "--pan", "40", "--tilt", "0", "--zoom", "1", "--wait"}, 0, "pan 40.0", false},
      {{"presets", "set", "window"}, 0, "set preset \"window\"", false},
      {{"presets", "set", "5"}, 0, "set preset 5", false},
      {{"presets", "list"}, 0, "door\nwindow\nPreset 5\n", true},
      {{"presets", "clear", "5"}, 0, "cleared preset 5", false},
      {{"presets", "list", "--set-only"}, 0, "door\nwindow\n", false},
      {{"goto", "door", "--wait", "--speed", "100"},
       0,
       "stopped at pan -20.0 tilt -5.0 zoom 3.00",
       false},
      {{"goto", "2", "--wait"}, 0, "stopped at pan 40.0 tilt 0.0 zoom 1.00", false},
      {{"goto", "--name", "door"}, 0, "going to preset \"door\"", true},
      {{"home", "--wait"}, 0, "stopped at pan 0.0 tilt 0.0 zoom 1.00", false},
      {{"goto", "5"}, 1, "holds no position", true},
      {{"presets", "remove", "window"}, 0, "removed preset \"window\"", false},
      {{"presets", "remove", "5"}, 0, "removed preset 5", false},
      {{"goto", "window"}, 1, "There is no preset named \"window\"", true},
      // A preset number out of range is a usage error, as a channel out of range is.
      {{"goto", "17"}, 2, "preset 17 is out of range (this camera has presets 1..16)", true},
      {{"presets", "remove", "0"}, 2, "preset 0 is out of range", true},
      {{"-c", "2", "move", "--pan", "-90", "--wait", "--timeout", "20"},
       0,
       "channel 2: stopped at pan -90.0",
       false},
      {{"ext-move", "0"}, 0, "result answered", true},
      {{"ext-move", "--async", "0", "0", "0", "0", "50"}, 0, "reply_words 5 ", true},
      {{"image", "1", "2", "3", "4"}, 0, "answered", true},
      {{"image", "--async", "1", "2", "3", "4", "--caller-number", "9"},
       0,
       "reply_words 18 9 1 2 3 4",
       true},
      {{"aux", "wiper"}, 0, "answered", true},
      {{"aux", "--async", "wiper"}, 0, "reply_length", true},
      {{"osd", "3", "--caller-number", "4"}, 0, "reply_words 11 4 3", true},
      {{"queue", "1", "--caller-tag", "q1", "--caller-number", "77"},
       0,
       "reply1 1\nreply2 1\nreply3 77",
       false},
      {{"queue", "--async", "1", "--caller-tag", "q2", "--caller-number", "78"},
       0,
       "reply1 1\nreply2 2\nreply3 78",
       false},
      {{"queue", "0", "--caller-tag", "q2"}, 0, "reply2 2", true},
      {{"group", "add", "operators", "--flag", "1", "2", "3"},
       0,
       "added user group \"operators\" with index",
       false},
      {{"group", "remove", "99999"}, 1, "velmoractl group: cannot remove the user group: ", true},
  };
  for (const Step &step : kSteps) {
    SCOPED_TRACE(Describe(step.args));
    ToolRun r = Tool(step.args);
    ASSERT_EQ(r.exit_code, step.exit_code) << "stdout: " << r.out << "\nstderr: " << r.err;
    if (step.exit_code == 0)
      EXPECT_NE(Squeeze(r.out).find(step.fragment), std::string::npos) << r.out << r.err;
    else
      EXPECT_NE(r.err.find(step.fragment), std::string::npos) << r.err;
    if (!step.json) continue;
    std::vector<std::string> args = step.args;
    args.push_back("--json");
    ToolRun j = Tool(args);
    EXPECT_EQ(j.exit_code, step.exit_code) << j.err;
    Json doc;
    ASSERT_TRUE(ParseJson(j.out, &doc));
    ASSERT_EQ(doc.type, Json::kObject);
    EXPECT_EQ(doc["ok"].type, Json::kBool);
    EXPECT_EQ(doc["ok"].b, step.exit_code == 0);
    if (step.exit_code != 0) {
      EXPECT_EQ(doc["error"]["message"].type, Json::kString);
      EXPECT_NE(r.err.find(doc["error"]["message"].s), std::string::npos);
    }
  }
}

// The values of --json output, read back.
TEST_F(ToolTest, JsonValuesMatchTheCamera) {
  Json doc;
  ToolRun r = Tool({"counts", "--json"});
  ASSERT_TRUE(ParseJson(r.out, &doc));
  EXPECT_EQ(doc["channels"].n, 2);
  EXPECT_EQ(doc["max_presets"].n, 16);

  ASSERT_EQ(Tool({"-c", "2", "move", "--pan", "12.5", "--tilt", "-3.25", "--zoom", "2.5", "--wait"})
                .exit_code,
            0);
  r = Tool({"-c", "2", "status", "--json"});
  ASSERT_TRUE(ParseJson(r.out, &doc));
  EXPECT_EQ(doc["channel"].n, 2);
  EXPECT_NEAR(doc["pan_deg"].n, 12.5, 0.01);
  EXPECT_NEAR(doc["tilt_deg"].n, -3.25, 0.01);
  EXPECT_NEAR(doc["zoom_mag"].n, 2.5, 0.01);
  EXPECT_EQ(doc["time_val"].type, Json::kArray);
  EXPECT_EQ(doc["time_val"].items.size(), 2u);

  // Names that need escaping come back unchanged.
  const std::string odd = "say \"hi\"\\\t\x01 ünï";
  r = Tool({"presets", "create", odd, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(ParseJson(r.out, &doc));
  EXPECT_EQ(doc["name"].s, odd);
  EXPECT_EQ(doc["number"].n, 1);
  r = Tool({"presets", "list", "--json"});
  ASSERT_TRUE(ParseJson(r.out, &doc));
  ASSERT_EQ(doc["presets"].items.size(), 1u);
  EXPECT_EQ(doc["presets"].items[0].s, odd);

  r = Tool({"group", "add", "crew", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(ParseJson(r.out, &doc));
  ASSERT_EQ(doc["index"].type, Json::kNumber);
  std::string index = std::to_string(static_cast<int>(doc["index"].n));
  EXPECT_EQ(Tool({"group", "remove", index}).exit_code, 0);
  EXPECT_EQ(Tool({"group", "remove", index}).exit_code, 1);

  r = Tool({"queue", "1", "--json", "--caller-number", "-5"});
  ASSERT_TRUE(ParseJson(r.out, &doc));
  EXPECT_EQ(doc["reply3"].n, -5);
}

// Bad input: exit code 2, one line on stderr, nothing on stdout, and not a single request
// reaches the simulator.
TEST_F(ToolTest, UsageErrorsSendNothing) {
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"bogus"},
      {"help", "bogus"},
      {"help", "move", "goto"},
      {"--json"},
      {"--nope", "status"},
      {"status", "--nope"},
      {"status", "extra"},
      {"-c", "abc", "status"},
      {"-c", "", "status"},
      {"-c", "0", "status"},
      {"-c", "3", "goto", "1"},
      {"-c", "-1", "move", "--pan", "1"},
      {"-c", "99999999999", "caps"},
      {"-c", "3", "image", "1", "2", "3", "4"},
      {"-c", "3", "osd", "1"},
      {"-c", "3", "watch"},
      {"move"},
      {"move", "--pan", "ten"},
      {"move", "--pan", "1e999"},
      {"move", "--pan", "nan"},
      {"move", "--pan", " 5"},
      {"move", "--tilt", "5x"},
      {"move", "--zoom", "two"},
      {"move", "--pan", "1", "--speed", "101"},
      {"move", "--pan", "1", "--speed", "-1"},
      {"move", "--pan", "1", "--speed", "fast"},
      {"move", "--pan", "1", "extra"},
      {"move", "--raw", "1", "0", "2", "0", "100", "0"},
      {"move", "--raw", "1", "0", "2", "0", "1.5", "0", "100"},
      {"move", "--raw", "--pan", "1", "1", "0", "2", "0", "100", "0", "100"},
      {"home", "--speed", "x"},
      {"home", "now"},
      {"goto"},
      {"goto", "1", "2"},
      {"goto", "1", "--speed", "200"},
      {"presets"},
      {"presets", "rename", "a"},
      {"presets", "create"},
      {"presets", "set"},
      {"presets", "remove", "a", "b"},
      {"presets", "list", "x"},
      {"watch", "--count", "0"},
      {"watch", "--count", "many"},
      {"ext-move"},
      {"ext-move", "x"},
      {"ext-move", "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",
       "10",       "11", "12", "13", "14", "15", "16", "17", "18", "19",
       "20",       "21", "22", "23", "24", "25", "26", "27", "28", "29"},
      {"image", "1", "2", "3"},
      {"image", "1", "2", "3", "4.0"},
      {"aux"},
      {"aux", "a", "b"},
      {"osd"},
      {"osd", "menu"},
      {"queue"},
      {"queue", "1.5"},
      {"queue", "2147483648"},
      {"group"},
      {"group", "add"},
      {"group", "add", "x", "1", "two"},
      {"group", "remove"},
      {"group", "remove", "x"},
      {"group", "rename"},
      {"--timeout", "-1", "home", "--wait"},
      {"--timeout", "0", "home", "--wait"},
      {"--timeout", "soon", "queue", "--async", "1"},
      {"--caller-number", "x", "home"},
      {"stop", "now"},
      {"-c", "3", "stop"},
      {"move", "--velocity", "--pan", "101"},
      {"move", "--velocity", "--tilt", "-100.5"},
      {"move", "--velocity", "--pan", "1", "--speed", "5"},
      {"move", "--velocity", "--relative", "--pan", "1"},
      {"move", "--velocity", "--pan", "1", "--duration", "0"},
      {"move", "--velocity", "--pan", "1", "--duration", "soon"},
      {"move", "--pan", "1", "--duration", "2"},
      {"move", "--raw", "--velocity", "1", "0", "2", "0", "100", "0", "100"},
      {"tour"},
      {"tour", "1", "--dwell", "-1"},
      {"tour", "1", "--dwell", "x"},
      {"tour", "1", "--speed", "101"},
      {"-c", "3", "tour", "1"},
  };
  size_t before = Calls().size();
  for (const auto &args : kCases) {
    SCOPED_TRACE(Describe(args));
    ToolRun r = Tool(args);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    if (std::find(args.begin(), args.end(), "--json") == args.end()) {
      EXPECT_EQ(r.out, "");
    }
    // One line, naming the tool.
    EXPECT_EQ(r.err.rfind("velmoractl", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // With --json the same error is an object on stdout, wherever the parsing stopped.
    std::vector<std::string> json_args = {"--json"};
    json_args.insert(json_args.end(), args.begin(), args.end());
    ToolRun j = Tool(json_args);
    EXPECT_EQ(j.exit_code, 2) << j.out << j.err;
    Json doc;
    ASSERT_TRUE(ParseJson(j.out, &doc));
    EXPECT_FALSE(doc["ok"].b);
    EXPECT_EQ(doc["exit_code"].n, 2);
    EXPECT_EQ(doc["error"]["name"].s, "usage");
    EXPECT_NE(j.err.find(doc["error"]["message"].s), std::string::npos) << j.err;
  }
  EXPECT_EQ(Calls().size(), before);
}

TEST_F(ToolTest, HelpForTheToolAndEverySubcommand) {
  ToolRun top = Tool({"--help"});
  ASSERT_EQ(top.exit_code, 0);
  const char *kCommands[] = {"counts",   "status", "limits", "moving", "caps",    "move",
                             "stop",     "home",   "goto",   "tour",   "presets", "watch",
                             "ext-move", "image",  "aux",    "osd",    "queue",   "group"};
  EXPECT_NE(top.out.find("Exit status"), std::string::npos);
  EXPECT_EQ(Tool({"help"}).out, top.out);
  ToolRun help_help = Tool({"help", "--help"});
  EXPECT_EQ(help_help.exit_code, 0);
  EXPECT_EQ(help_help.out, top.out);
  for (const char *c : kCommands) {
    SCOPED_TRACE(c);
    EXPECT_NE(top.out.find(std::string("  ") + c + " "), std::string::npos);
    ToolRun r = Tool({c, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Tool({"help", c}).out, r.out);
    EXPECT_NE(r.out.find(std::string("velmoractl ") + c), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Examples:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--channel"), std::string::npos) << r.out;
  }
}

// Failures reported by the library and the Coordinator: exit code 1 with the error's text.
TEST_F(ToolTest, FailuresCarryTheErrorText) {
  // A synchronous socket command answered with an error payload.
  g_autoptr(GVariant) fault1 =
      Control("SetSocketFault", g_variant_new("(suiisu)", "error", 1u, 7, 42, "lens cap on", 0u));
  ToolRun r = Tool({"image", "1", "2", "3", "4", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("lens cap on"), std::string::npos) << r.err;
  Json doc;
  ASSERT_TRUE(ParseJson(r.out, &doc));
  EXPECT_EQ(doc["error"]["code"].n, 42);
  EXPECT_EQ(doc["error"]["message"].s, "lens cap on");

  // The same on the asynchronous path, where the tool decodes the error payload itself.
  g_autoptr(GVariant) fault2 =
      Control("SetSocketFault", g_variant_new("(suiisu)", "error", 1u, 7, 43, "wiper stuck", 0u));
  r = Tool({"aux", "--async", "wipe"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("wiper stuck (code 43)"), std::string::npos) << r.err;

  // An asynchronous reply that never comes: bounded by --timeout.
  g_autoptr(GVariant) fault3 =
      Control("SetSocketFault", g_variant_new("(suiisu)", "drop", 1u, 0, 0, "", 0u));
  r = Tool({"queue", "--async", "1", "--timeout", "0.5"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no reply within 0.5 s"), std::string::npos) << r.err;
  // The synchronous path too, where the C library's own bound is far longer.
  g_autoptr(GVariant) fault5 =
      Control("SetSocketFault", g_variant_new("(suiisu)", "drop", 1u, 0, 0, "", 0u));
  r = Tool({"queue", "1", "--timeout", "0.5"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no reply within 0.5 s"), std::string::npos) << r.err;

  // A D-Bus error of the Coordinator reaches stderr with its message.
  g_autoptr(GVariant) fault4 = Control(
      "FailNext",
      g_variant_new("(suss)", "GotoHome", 1u, "org.velmora.Test.Error.Jammed", "gear jammed"));
  r = Tool({"home", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("gear jammed"), std::string::npos) << r.err;
  ASSERT_TRUE(ParseJson(r.out, &doc));
  EXPECT_EQ(doc["error"]["dbus_error"].s, "org.velmora.Test.Error.Jammed");

  // --wait that runs out of time: a slow move with a short bound. The head is stopped, and
  // the message says so.
  r = Tool({"move", "--pan", "180", "--speed", "1", "--wait", "--timeout", "0.3"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("did not stop within 0.3 s; stopped the head at pan "), std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(Squeeze(Tool({"moving"}).out), "channel 1\nmoving no\n");
}

// The watch: events printed as they arrive, in text and as JSON lines; SIGTERM ends it with
// exit code 0.
TEST_F(ToolTest, WatchPrintsEventsUntilStopped) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"-c", "2", "watch"};
    if (json) args.push_back("--json");
    std::vector<gchar *> argv = Argv(args);
    g_auto(GStrv) env = Environment();
    GPid pid = 0;
    gint out_fd = -1, err_fd = -1;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), env, G_SPAWN_DO_NOT_REAP_CHILD,
                                         nullptr, nullptr, &pid, nullptr, &out_fd, &err_fd, &error))
        << error->message;
    g_autoptr(GIOChannel) out = g_io_channel_unix_new(out_fd);
    g_autoptr(GIOChannel) err = g_io_channel_unix_new(err_fd);
    g_io_channel_set_close_on_unref(out, TRUE);
    g_io_channel_set_close_on_unref(err, TRUE);

    // Ready once the subscription is in place.
    g_autofree gchar *ready = nullptr;
    ASSERT_EQ(g_io_channel_read_line(err, &ready, nullptr, nullptr, nullptr), G_IO_STATUS_NORMAL);
    EXPECT_NE(std::string(ready).find("watching channel 2"), std::string::npos) << ready;

    // An event of channel 1 is not for this watch; the move on channel 2 gives "moving" and
    // "stopped".
    g_autoptr(GVariant) emitted = Control("EmitPtzAction", g_variant_new("(is)", 1, "stopped"));
    ASSERT_EQ(Tool({"-c", "2", "move", "--tilt", "15", "--wait"}).exit_code, 0);

    std::vector<std::string> lines;
    for (int i = 0; i < 2; i++) {
      g_autofree gchar *line = nullptr;
      ASSERT_EQ(g_io_channel_read_line(out, &line, nullptr, nullptr, nullptr), G_IO_STATUS_NORMAL);
      lines.push_back(line);
    }
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    g_spawn_close_pid(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    g_autofree gchar *rest = nullptr;
    g_io_channel_read_to_end(out, &rest, nullptr, nullptr);
    EXPECT_STREQ(rest, "") << "an event of another channel was printed";

    if (!json) {
      EXPECT_EQ(lines[0].rfind("channel 2 moving", 0), 0u) << lines[0];
      EXPECT_NE(lines[1].find("channel 2 stopped pan 0.0 tilt 15.0 zoom 1.00"), std::string::npos)
          << lines[1];
      continue;
    }
    Json first, last;
    ASSERT_TRUE(ParseJson(lines[0], &first));
    ASSERT_TRUE(ParseJson(lines[1], &last));
    EXPECT_EQ(first["state"].s, "moving");
    EXPECT_EQ(last["state"].s, "stopped");
    EXPECT_EQ(last["channel"].n, 2);
    EXPECT_NEAR(last["tilt"].n, 15.0, 0.01);
  }
}

// --count ends the watch by itself; --timeout bounds it.
TEST_F(ToolTest, WatchCountAndTimeout) {
  ToolRun r = Tool({"watch", "--count", "1", "--timeout", "0.5"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("0 of 1 events within 0.5 s"), std::string::npos) << r.err;
  r = Tool({"watch", "--timeout", "0.3"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// Matches the tool's output against a golden text: both squeezed, line by line; a golden
// line that ends in '*' only fixes the start of its line (for clocks and process ids).
::testing::AssertionResult MatchesGolden(const std::string &output, const std::string &golden) {
  g_auto(GStrv) got = g_strsplit(Squeeze(output).c_str(), "\n", -1);
  g_auto(GStrv) want = g_strsplit(Squeeze(golden).c_str(), "\n", -1);
  guint n = g_strv_length(want);
  bool same = g_strv_length(got) == n;
  for (guint i = 0; same && i < n; i++) {
    std::string w = want[i];
    same = !w.empty() && w.back() == '*'
               ? g_str_has_prefix(got[i], w.substr(0, w.size() - 1).c_str())
               : w == got[i];
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "output:\n" << output << "\ngolden:\n" << golden;
}

struct Golden {
  std::vector<std::string> args;
  int exit_code;
  const char *out;  // stdout, whole
  const char *err;  // stderr, whole
};

void RunGolden(const Golden &g, const std::string &conf) {
  SCOPED_TRACE(Describe(g.args));
  ToolRun r = ToolTest::Tool(g.args);
  EXPECT_EQ(r.exit_code, g.exit_code) << r.out << r.err;
  std::string out = g.out, err = g.err;
  for (std::string *text : {&out, &err})
    for (size_t at; (at = text->find("{conf}")) != std::string::npos;) text->replace(at, 6, conf);
  EXPECT_TRUE(MatchesGolden(r.out, out));
  EXPECT_TRUE(MatchesGolden(r.err, err));
}

// The text output of every verb, whole, in one session on a fresh simulator: what a person
// sees, warnings and failures included.
TEST_F(ToolTest, GoldenOutputOfEveryVerb) {
  const Golden kSteps[] = {
      {{"counts"}, 0, "channels 2\nmax_presets 16\nconfig {conf}\nconfig_missing no\n", ""},
      {{"caps"},
       0,
       "channel 1\n"
       "move_capabilities pan tilt zoom absolute relative presets (0x0000003f)\n"
       "extra_capabilities extended-move auxiliary osd-menu image queue (0x0000001f)\n",
       ""},
      {{"limits"},
       0,
       "channel 1\nmin_pan_deg -180.00\nmax_pan_deg 180.00\nmin_tilt_deg -90.00\n"
       "max_tilt_deg 90.00\nmin_zoom_ratio 1.00\nmax_zoom_ratio 20.00\nmin_iris 0\n"
       "max_iris 100\nmin_focus 0\nmax_focus 1000\nmin_brightness 0\nmax_brightness 100\n"
       "min_field_angle 331\nmax_field_angle 6000\n",
       ""},
      {{"moving"}, 0, "channel 1\nmoving no\n", ""},
      // A target beyond the limits: the head goes as far as it can, and the tool says so.
      {{"move", "--pan", "200", "--tilt", "10", "--wait"},
       0,
       "channel 1: stopped at pan 180.0 tilt 10.0 zoom 1.00\n",
       "velmoractl move: warning: the pan target 200 is outside the limits -180..180; the head "
       "stops at 180\n"},
      {{"move", "--relative", "--tilt", "-150", "--zoom", "1", "--wait"},
       0,
       "channel 1: stopped at pan 180.0 tilt -90.0 zoom 2.00\n",
       "velmoractl move: warning: the tilt target -140 is outside the limits -90..90; the head "
       "stops at -90\n"},
      {{"status"},
       0,
       "channel 1\npan_deg 180.00\npan_status 0\ntilt_deg -90.00\ntilt_status 0\n"
       "zoom_orvex 200\nzoom_status 0\nzoom_mag 2.00\nzoom_hfov *\nzoom_vfov *\niris_orvex *\n"
       "iris_status 0\nfocus_orvex *\nfocus_status 0\nbrightness_orvex *\n"
       "brightness_status 0\nupdate_rate *\ntime_val *\n",
       ""},
      {{"presets", "create", "door"}, 0, "channel 1: created preset 1 \"door\"\n", ""},
      {{"home", "--wait"}, 0, "channel 1: stopped at pan 0.0 tilt 0.0 zoom 1.00\n", ""},
      {{"presets", "set", "3"}, 0, "channel 1: set preset 3\n", ""},
      {{"presets", "list"}, 0, "door\nPreset 3\n", ""},
      {{"presets", "list", "--numbers"}, 0, " - set door\n - set Preset 3\n", ""},
      {{"goto", "door", "--wait"}, 0, "channel 1: stopped at pan 180.0 tilt -90.0 zoom 2.00\n", ""},
      {{"tour", "3", "door", "--dwell", "0.05"},
       0,
       "channel 1: preset 3: stopped at pan 0.0 tilt 0.0 zoom 1.00\n"
       "channel 1: preset \"door\": stopped at pan 180.0 tilt -90.0 zoom 2.00\n",
       ""},
      {{"stop"}, 0, "channel 1: stopping\n", ""},
      {{"stop", "--wait"}, 0, "channel 1: stopped at pan 180.0 tilt -90.0 zoom 2.00\n", ""},
      {{"watch", "--timeout", "0.2"}, 0, "", "velmoractl: watching channel 1 (Ctrl-C to stop)\n"},
      {{"queue", "1", "--caller-number", "5"}, 0, "channel 1\nreply1 1\nreply2 1\nreply3 5\n", ""},
      {{"image", "1", "2", "3", "4"}, 0, "channel 1\nresult answered\n", ""},
      {{"ext-move", "0"}, 0, "channel 1\nresult answered\n", ""},
      {{"aux", "wiper"}, 0, "channel 1\nresult answered\n", ""},
      {{"osd", "3", "--caller-number", "4"},
       0,
       "channel 1\nreply_length 12\nreply_hex 0b0000000400000003000000\nreply_words 11 4 3\n",
       ""},
      {{"group", "add", "crew"}, 0, "added user group \"crew\" with index 0\n", ""},
      {{"group", "remove", "0"}, 0, "removed user group 0\n", ""},
      {{"--version"},
       0,
       "velmoractl " VELMORA_VERSION " (libvelmora-glib " VELMORA_VERSION ")\n",
       ""},
      {{"goto", "nowhere"},
       1,
       "",
       "velmoractl goto: going to preset \"nowhere\" failed: The Coordinator refused: There is "
       "no preset named \"nowhere\" (org.velmora.Simulator.Error.UnknownPreset)\n"},
      {{"-c", "3", "stop"},
       2,
       "",
       "velmoractl stop: channel 3 is out of range (this camera has 2 channels); give "
       "--channel 1..2, or set Channels= in {conf} (see 'velmoractl stop --help')\n"},
  };
  for (const Golden &g : kSteps) RunGolden(g, conf_);
}

// A missing framework configuration: the tool says so, and what to do, on every verb.
TEST_F(ToolTest, MissingConfigurationIsReported) {
  const std::vector<std::pair<std::string, std::string>> kMissing = {
      {"VELMORA_FRAMEWORK_CONF", world_->dir_.path() + "/absent.conf"}};
  const std::string warning = std::string("warning: cannot read the framework configuration ") +
                              world_->dir_.path() +
                              "/absent.conf, so the defaults apply (1 channel, 0 presets)";
  ToolRun r = Tool({"counts", "--json"}, kMissing);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Json doc;
  ASSERT_TRUE(ParseJson(r.out, &doc));
  EXPECT_TRUE(doc["config_missing"].b);
  EXPECT_EQ(doc["channels"].n, 1);
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("set VELMORA_FRAMEWORK_CONF"), std::string::npos) << r.err;

  r = Tool({"-c", "2", "moving"}, kMissing);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("channel 2 is out of range (this camera has 1 channel); give --channel "
                       "1..1"),
            std::string::npos)
      << r.err;
}

// Every verb that --help lists gives one JSON document with no terminal attached (stdout is
// a pipe here). A verb added to the list without a case here fails the test.
TEST_F(ToolTest, JsonOfEveryListedVerbParses) {
  ASSERT_EQ(Tool({"presets", "create", "door"}).exit_code, 0);
  ASSERT_EQ(Tool({"presets", "set", "2"}).exit_code, 0);
  const std::map<std::string, std::pair<std::vector<std::string>, const char *>> kCases = {
      {"counts", {{"counts"}, "config_missing"}},
      {"status", {{"status"}, "zoom_mag"}},
      {"limits", {{"limits"}, "max_pan_deg"}},
      {"moving", {{"moving"}, "moving"}},
      {"caps", {{"caps"}, "move_capabilities_names"}},
      {"move", {{"move", "--pan", "5", "--wait"}, "pan"}},
      {"stop", {{"stop", "--wait"}, "tilt"}},
      {"home", {{"home", "--wait"}, "zoom"}},
      {"goto", {{"goto", "door", "--wait"}, "pan"}},
      {"tour", {{"tour", "2"}, "preset"}},
      {"presets", {{"presets", "list"}, "entries"}},
      {"ext-move", {{"ext-move", "--async", "1"}, "reply_words"}},
      {"image", {{"image", "1", "2", "3", "4"}, "result"}},
      {"aux", {{"aux", "wiper"}, "result"}},
      {"osd", {{"osd", "1"}, "reply_hex"}},
      {"queue", {{"queue", "0"}, "reply2"}},
      {"group", {{"group", "add", "crew"}, "index"}},
  };
  // The verbs as --help lists them: the lines under "Commands:" up to the blank line.
  std::vector<std::string> verbs;
  std::string help = Tool({"--help"}).out;
  size_t at = help.find("\nCommands:\n");
  ASSERT_NE(at, std::string::npos) << help;
  g_auto(GStrv) lines = g_strsplit(help.c_str() + at + 11, "\n", -1);
  for (guint i = 0; lines[i] != nullptr && lines[i][0] != '\0'; i++) {
    g_auto(GStrv) words = g_strsplit_set(g_strstrip(lines[i]), " ", 2);
    verbs.push_back(words[0]);
  }
  EXPECT_GE(verbs.size(), 18u);
  for (const std::string &verb : verbs) {
    SCOPED_TRACE(verb);
    if (verb == "watch") continue;  // JSON lines of events: WatchPrintsEventsUntilStopped
    auto c = kCases.find(verb);
    ASSERT_NE(c, kCases.end()) << "no JSON case for a verb that --help lists";
    std::vector<std::string> args = c->second.first;
    args.push_back("--json");
    ToolRun r = Tool(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json doc;
    ASSERT_TRUE(ParseJson(r.out, &doc));
    EXPECT_TRUE(doc["ok"].b) << r.out;
    EXPECT_TRUE(doc.Has(c->second.second)) << r.out;
  }
  // Version too, and the values of the new fields.
  Json doc;
  ASSERT_TRUE(ParseJson(Tool({"--version", "--json"}).out, &doc));
  EXPECT_EQ(doc["version"].s, VELMORA_VERSION);
  ASSERT_TRUE(ParseJson(Tool({"caps", "--json"}).out, &doc));
  EXPECT_EQ(doc["move_capabilities"].n, 63);
  ASSERT_EQ(doc["move_capabilities_names"].items.size(), 6u);
  EXPECT_EQ(doc["move_capabilities_names"].items[5].s, "presets");
  ASSERT_TRUE(ParseJson(Tool({"limits", "--json"}).out, &doc));
  EXPECT_EQ(doc["max_pan_deg"].n, 180);
  EXPECT_EQ(doc["max_pan"].n, 18000);  // the raw hundredths stay under their old name
  ASSERT_TRUE(ParseJson(Tool({"presets", "list", "--set-only", "--json"}).out, &doc));
  ASSERT_EQ(doc["entries"].items.size(), 2u);
  EXPECT_EQ(doc["entries"].items[1]["name"].s, "Preset 2");
  EXPECT_TRUE(doc["entries"].items[1]["set"].b);
}

// A field of 'velmoractl status --json'.
double StatusField(const char *key) {
  Json doc;
  EXPECT_TRUE(ParseJson(ToolTest::Tool({"status", "--json"}).out, &doc));
  return doc[key].n;
}

// Waits (a few seconds at most) until the status field key is no longer before.
bool WaitForStatusChange(const char *key, double before) {
  for (int i = 0; i < 500; i++) {
    if (StatusField(key) != before) return true;
    g_usleep(10 * 1000);
  }
  return false;
}

// stop, and a continuous move: with --duration the library stops the head itself; without,
// the head moves until the tool has left the bus.
ToolRun SignalDuringMotion(const std::vector<std::string> &args, int sig, const char *key);

TEST_F(ToolTest, ContinuousMoveAndStop) {
  ToolRun r = Tool({"move", "--velocity", "--pan", "10", "--duration", "0.2", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Json doc;
  ASSERT_TRUE(ParseJson(r.out, &doc));
  EXPECT_GT(doc["pan"].n, 1.0);    // it moved right ...
  EXPECT_LT(doc["pan"].n, 180.0);  // ... and stopped short of the limit
  EXPECT_EQ(Squeeze(Tool({"moving"}).out), "channel 1\nmoving no\n");

  // Without a duration the tool holds the motion until it ends: the Coordinator stops the
  // continuous motion of a client that leaves the bus. Ctrl-C stops the head.
  r = SignalDuringMotion({"move", "--velocity", "--tilt", "-2"}, SIGINT, "tilt_deg");
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_EQ(r.out,
            "channel 1: moving continuously (pan 0%, tilt -2%, zoom 0%) until velmoractl "
            "ends; Ctrl-C stops it\n");
  EXPECT_EQ(Squeeze(Tool({"moving"}).out), "channel 1\nmoving no\n");
  r = Tool({"stop", "--wait", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(ParseJson(r.out, &doc));
  double tilt = doc["tilt"].n;
  EXPECT_LE(tilt, 0.0);
  EXPECT_GT(tilt, -90.0);
  EXPECT_EQ(Squeeze(Tool({"moving"}).out), "channel 1\nmoving no\n");
  ASSERT_TRUE(ParseJson(Tool({"status", "--json"}).out, &doc));
  EXPECT_EQ(doc["tilt_deg"].n, tilt);  // it stays where it stopped
}

// Runs the tool in the background until the status field key has changed (the head is on
// its way), then sends it a signal.
ToolRun SignalDuringMotion(const std::vector<std::string> &args, int sig, const char *key) {
  ToolRun r;
  double before = StatusField(key);
  std::vector<gchar *> argv = ToolTest::Argv(args);
  g_auto(GStrv) env = ToolTest::Environment();
  GPid pid = 0;
  gint out_fd = -1, err_fd = -1;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                nullptr, &pid, nullptr, &out_fd, &err_fd, &error)) {
    ADD_FAILURE() << error->message;
    return r;
  }
  EXPECT_TRUE(WaitForStatusChange(key, before)) << "the head never moved";
  kill(pid, sig);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  g_spawn_close_pid(pid);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  g_autoptr(GIOChannel) out = g_io_channel_unix_new(out_fd);
  g_autoptr(GIOChannel) err = g_io_channel_unix_new(err_fd);
  g_io_channel_set_close_on_unref(out, TRUE);
  g_io_channel_set_close_on_unref(err, TRUE);
  g_autofree gchar *out_text = nullptr;
  g_autofree gchar *err_text = nullptr;
  g_io_channel_read_to_end(out, &out_text, nullptr, nullptr);
  g_io_channel_read_to_end(err, &err_text, nullptr, nullptr);
  r.out = out_text != nullptr ? out_text : "";
  r.err = err_text != nullptr ? err_text : "";
  return r;
}

// Ctrl-C (SIGINT) or SIGTERM while the tool waits for the head: the head stops where it is,
// the tool says so and exits 130. A slow move keeps the head going long enough.
TEST_F(ToolTest, InterruptedWaitStopsTheHead) {
  struct Case {
    std::vector<std::string> args;
    int sig;
    const char *key;  // the axis that moves: it must stop strictly between from and to
    double from, to;
  };
  ASSERT_EQ(Tool({"presets", "set", "4"}).exit_code, 0);  // home, 0 0
  const Case kCases[] = {
      {{"move", "--pan", "30", "--speed", "1", "--wait"}, SIGINT, "pan_deg", -30, 30},
      {{"move", "--velocity", "--tilt", "1", "--duration", "60"}, SIGINT, "tilt_deg", 0, 90},
      {{"tour", "4", "--speed", "1", "--loop"}, SIGTERM, "pan_deg", -30, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(Describe(c.args));
    ASSERT_EQ(Tool({"move", "--pan", "-30", "--tilt", "0", "--wait"}).exit_code, 0);
    ToolRun r = SignalDuringMotion(c.args, c.sig, c.key);
    EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("velmoractl " + c.args[0] + ": interrupted; stopped the head at pan ", 0),
              0u)
        << r.err;
    EXPECT_EQ(Squeeze(Tool({"moving"}).out), "channel 1\nmoving no\n");
    Json doc;
    ASSERT_TRUE(ParseJson(Tool({"status", "--json"}).out, &doc));
    EXPECT_GT(doc[c.key].n, c.from);
    EXPECT_LT(doc[c.key].n, c.to);
  }
  // With --json the interruption is one document.
  ToolRun r = SignalDuringMotion({"move", "--pan", "30", "--speed", "1", "--wait", "--json"},
                                 SIGINT, "pan_deg");
  EXPECT_EQ(r.exit_code, 130);
  Json doc;
  ASSERT_TRUE(ParseJson(r.out, &doc));
  EXPECT_FALSE(doc["ok"].b);
  EXPECT_TRUE(doc["interrupted"].b);
  EXPECT_TRUE(doc["stopped"].b);
}

// With the Coordinator gone every verb that needs it fails with exit code 3 and a line that
// says to start it; status reads warn that the cache may be old. The simulator comes back
// at the end.
TEST_F(ToolTest, CoordinatorNotRunning) {
  world_->simulator_.Stop();
  ASSERT_TRUE(WaitForBusNameGone("com.tavoro.PTZ.Coordinator", 5000));
  const std::vector<std::vector<std::string>> kCases = {
      {"home"},
      {"caps"},
      {"stop"},
      {"move", "--pan", "1", "--wait"},
      {"presets", "list"},
      {"tour", "1"},
      {"group", "add", "x"},
      {"queue", "1"},
      {"image", "--async", "1", "2", "3", "4"},
  };
  for (const auto &args : kCases) {
    SCOPED_TRACE(Describe(args));
    ToolRun r = Tool(args);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("velmoractl " + args[0] + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("not running"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DBUS_SYSTEM_BUS_ADDRESS"), std::string::npos) << r.err;
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    r = Tool(json_args);
    EXPECT_EQ(r.exit_code, 3);
    Json doc;
    ASSERT_TRUE(ParseJson(r.out, &doc));
    EXPECT_FALSE(doc["ok"].b);
    EXPECT_EQ(doc["error"]["name"].s, "not-running");
    EXPECT_EQ(doc["exit_code"].n, 3);
    // One message: "not running" is not said twice.
    size_t first = r.err.find("not running");
    EXPECT_EQ(r.err.find("not running", first + 1), std::string::npos) << r.err;
  }
  // A watch may start before the Coordinator, but it says that none is there.
  ToolRun watch = Tool({"watch", "--timeout", "0.2"});
  EXPECT_EQ(watch.exit_code, 0);
  EXPECT_TRUE(MatchesGolden(watch.err,
                            "velmoractl watch: warning: the Coordinator is not running (no owner "
                            "of the bus name com.tavoro.PTZ.Coordinator on the system bus at "
                            "unix:*\nvelmoractl: watching channel 1 (Ctrl-C to stop)\n"));
  // The golden line of a bus verb (the typed library's message, which may name the bus
  // address after "system bus").
  ToolRun r = Tool({"home"});
  EXPECT_TRUE(MatchesGolden(r.err,
                            "velmoractl home: going home failed: The Coordinator is not running "
                            "(no owner of the bus name com.tavoro.PTZ.Coordinator on the system "
                            "bus*\n"));
  EXPECT_NE(r.err.find("DBUS_SYSTEM_BUS_ADDRESS"), std::string::npos) << r.err;
  r = Tool({"moving"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "velmoractl moving: warning: the Coordinator is not running, so the status "
            "cache may be out of date\n");
  sim_up_ = world_->StartSimulator(2, 16, {"--time-scale=10"});
  ASSERT_TRUE(sim_up_);
}

// No system bus at all: the verbs that need the Coordinator fail with exit code 3 and one
// line naming the bus address; the status cache reads need no bus and still answer.
TEST_F(ToolTest, NoSystemBus) {
  ASSERT_EQ(Tool({"move", "--pan", "7", "--wait"}).exit_code, 0);
  const std::string address = "unix:path=" + world_->dir_.path() + "/no-bus";
  const std::vector<std::pair<std::string, std::string>> kNoBus = {
      {"DBUS_SYSTEM_BUS_ADDRESS", address}};
  const std::vector<std::vector<std::string>> kBusVerbs = {
      {"caps"}, {"home"}, {"goto", "1"}, {"presets", "list"}, {"queue", "1"}, {"watch"}};
  for (const auto &args : kBusVerbs) {
    SCOPED_TRACE(Describe(args));
    ToolRun r = Tool(args, kNoBus);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("no system bus answers at " + address), std::string::npos) << r.err;
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    r = Tool(json_args, kNoBus);
    Json doc;
    ASSERT_TRUE(ParseJson(r.out, &doc));
    EXPECT_EQ(doc["error"]["name"].s, "not-running");
  }
  const std::string stale =
      "warning: no system bus answers at " + address + ", so the status cache may be out of date\n";
  ToolRun r = Tool({"status"}, kNoBus);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(Squeeze(r.out).find("pan_deg 7.00"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "velmoractl status: " + stale);
  r = Tool({"limits"}, kNoBus);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(Squeeze(r.out).find("max_pan_deg 180.00"), std::string::npos) << r.out;
  r = Tool({"moving"}, kNoBus);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Squeeze(r.out), "channel 1\nmoving no\n");
}

}  // namespace
