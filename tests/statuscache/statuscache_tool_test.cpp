// SPDX-License-Identifier: LGPL-2.1-or-later
// velmora-statuscache: what set writes is what readers get, other groups and keys survive,
// and bad input is refused without touching the cache.
#include <gtest/gtest.h>
#include <status_cache.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "simulator_fixture.h"

namespace {

std::string MakeCacheDir() {
  char tmpl[] = "/tmp/velmora-sc-tool-test-XXXXXX";
  const char *dir = g_mkdtemp(tmpl);
  if (dir == nullptr) abort();
  g_setenv(STATUS_CACHE_DIR_ENV, dir, TRUE);
  return dir;
}
const std::string kDir = MakeCacheDir();

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool with args; --dir is given on the command line, not through the environment.
ToolRun Tool(std::vector<std::string> args) {
  std::vector<const char *> argv{VELMORA_STATUSCACHE_TOOL, "--dir", kDir.c_str()};
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  ToolRun r;
  int wait_status = 0;
  g_autoptr(GError) error = nullptr;
  // The child must not inherit the folder from the environment.
  g_auto(GStrv) env = g_environ_unsetenv(g_get_environ(), STATUS_CACHE_DIR_ENV);
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), env, G_SPAWN_DEFAULT, nullptr,
                    nullptr, &out, &err, &wait_status, &error)) {
    ADD_FAILURE() << error->message;
    return r;
  }
  r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  r.out = out;
  r.err = err;
  return r;
}

gint32 ReadInt(const char *group, const char *key, int *rc) {
  gint32 v = 0;
  StatusCacheEntry e{key, 4, &v, 0};
  StatusCacheEntry *list[] = {&e, nullptr};
  *rc = sc_get_group(group, list, 0);
  return v;
}

TEST(StatusCacheToolTest, SetGetAndList) {
  ToolRun r = Tool({"set", "PTZ_POSITION_IS1", "PAN_DEG=f32:12.5", "PAN_STATUS=i32:-3",
                    "TIME_VAL=hex:0102030405060708"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Tool({"set", "OTHER", "A=i32:0x10"}).status, 0);

  // A reader of this process sees the values with the sizes the types imply.
  int rc = 0;
  gfloat pan = 0;
  guint8 time_val[8] = {};
  gint32 status = 0;
  StatusCacheEntry e1{"PAN_DEG", 4, &pan, 0}, e2{"PAN_STATUS", 4, &status, 0},
      e3{"TIME_VAL", 8, time_val, 0};
  StatusCacheEntry *list[] = {&e1, &e2, &e3, nullptr};
  ASSERT_EQ(sc_get_group("PTZ_POSITION_IS1", list, 0), 3);
  EXPECT_EQ(pan, 12.5f);
  EXPECT_EQ(status, -3);
  EXPECT_EQ(time_val[0], 1);
  EXPECT_EQ(time_val[7], 8);
  EXPECT_EQ(ReadInt("OTHER", "A", &rc), 16);  // the first group was kept

  r = Tool({"get", "PTZ_POSITION_IS1", "PAN_STATUS", "PAN_DEG"});
  ASSERT_EQ(r.status, 0) << r.err;
  // In the order asked; -3 as a float is a NaN, whose spelling is the C library's.
  EXPECT_EQ(r.out.rfind("PAN_STATUS size=4 i32=-3 f32=", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" hex=fdffffff\nPAN_DEG size=4 i32=1095237632 f32=12.5 hex=00004841\n"),
            std::string::npos)
      << r.out;
  r = Tool({"get", "PTZ_POSITION_IS1"});
  EXPECT_NE(r.out.find("TIME_VAL size=8 i32=67305985,134678021"), std::string::npos) << r.out;
  r = Tool({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == "PTZ_POSITION_IS1\nOTHER\n" || r.out == "OTHER\nPTZ_POSITION_IS1\n")
      << r.out;

  // set updates the named keys and keeps the others; --replace drops them.
  ASSERT_EQ(Tool({"set", "PTZ_POSITION_IS1", "PAN_STATUS=i32:1"}).status, 0);
  EXPECT_EQ(sc_get_group("PTZ_POSITION_IS1", list, 0), 3);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(Tool({"--replace", "set", "PTZ_POSITION_IS1", "X=i32:2"}).status, 0);
  EXPECT_EQ(sc_get_group("PTZ_POSITION_IS1", list, 0), 0);
  EXPECT_EQ(ReadInt("PTZ_POSITION_IS1", "X", &rc), 2);

  r = Tool({"get", "PTZ_POSITION_IS1", "X", "NOPE"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("NOPE"), std::string::npos);
  EXPECT_EQ(Tool({"get", "NO_GROUP"}).status, 1);
}

TEST(StatusCacheToolTest, RefusesBadInput) {
  ASSERT_EQ(Tool({"set", "G", "A=i32:5"}).status, 0);
  const std::vector<std::vector<std::string>> bad = {
      {"set", "G", "A"},                              // no type
      {"set", "G", "A=i32"},                          // no value
      {"set", "G", "=i32:1"},                         // no key
      {"set", "G", "A=i32:99999999999"},              // out of range
      {"set", "G", "A=i32:12x"},                      // trailing garbage
      {"set", "G", "A=f32:"},                         // empty float
      {"set", "G", "A=hex:abc"},                      // odd digit count
      {"set", "G", "A=hex:zz"},                       // not hex
      {"set", "G", "A=hex:" + std::string(66, '0')},  // 33 bytes
      {"set", "G", "A=u8:1"},                         // unknown type
      {"set", "G"},                                   // nothing to set
      {"frobnicate"},
      {},
  };
  for (const auto &args : bad) {
    ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
  }
  int rc = 0;
  EXPECT_EQ(ReadInt("G", "A", &rc), 5);  // untouched
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(RemoveTree(kDir));
}

}  // namespace
