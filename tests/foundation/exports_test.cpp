// SPDX-License-Identifier: LGPL-2.1-or-later
// Each shared library exports exactly the names its linker version script lists, and
// libvelmora carries its soname and its lock objects as data.
#include <gtest/gtest.h>
#include <velmora.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The names (or name* patterns) a linker version script makes global, and its version node.
struct VersionScript {
  std::string node;
  std::set<std::string> globals;
};

VersionScript ReadVersionScript(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string script = std::regex_replace(text.str(), std::regex("/\\*[^*]*\\*/"), "");
  VersionScript result;
  std::smatch m;
  if (std::regex_search(script, m, std::regex("(\\w+)\\s*\\{"))) result.node = m[1];
  size_t global = script.find("global:"), local = script.find("local:");
  if (global == std::string::npos || local == std::string::npos) return result;
  std::stringstream names(script.substr(global + 7, local - global - 7));
  std::string name;
  while (std::getline(names, name, ';')) {
    name = std::regex_replace(name, std::regex("\\s+"), "");
    if (!name.empty()) result.globals.insert(name);
  }
  return result;
}

// Defined dynamic symbols of a shared library, without version suffixes and nodes.
std::set<std::string> DynamicSymbols(const std::string &library, const std::string &node) {
  std::string out = RunCommand("nm -D --defined-only --format=posix " + library);
  std::set<std::string> exported;
  std::stringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find(' '));
    name = name.substr(0, name.find('@'));
    if (!name.empty() && name != node) exported.insert(name);
  }
  return exported;
}

bool Matches(const std::string &pattern, const std::string &name) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == name;
}

struct Library {
  const char *path;
  const char *map;
};

const Library kLibraries[] = {
    {VELMORA_LIBRARY_PATH, VELMORA_MAP_PATH},
    {VELMORA_COMMON_LIBRARY_PATH, VELMORA_COMMON_MAP_PATH},
    {VELMORA_STATUSCACHE_LIBRARY_PATH, VELMORA_STATUSCACHE_MAP_PATH},
#ifdef VELMORA_GLIB_LIBRARY_PATH
    {VELMORA_GLIB_LIBRARY_PATH, VELMORA_GLIB_MAP_PATH},
#endif
};

// Each library exports exactly what its version script lists: every exact name, at least
// one symbol per pattern, and nothing that no entry matches.
TEST(Exports, DynamicSymbolTablesMatchTheVersionScripts) {
  for (const Library &library : kLibraries) {
    SCOPED_TRACE(library.path);
    const VersionScript script = ReadVersionScript(library.map);
    ASSERT_FALSE(script.node.empty());
    ASSERT_FALSE(script.globals.empty());
    const std::set<std::string> exported = DynamicSymbols(library.path, script.node);
    ASSERT_FALSE(exported.empty());
    for (const std::string &entry : script.globals) {
      bool found = false;
      for (const std::string &name : exported) found = found || Matches(entry, name);
      EXPECT_TRUE(found) << "not exported: " << entry;
    }
    for (const std::string &name : exported) {
      bool listed = false;
      for (const std::string &entry : script.globals) listed = listed || Matches(entry, name);
      EXPECT_TRUE(listed) << "exported but not listed: " << name;
    }
  }
}

TEST(Exports, LockSymbolsAreData) {
  std::string out =
      RunCommand(std::string("nm -D --defined-only ") + VELMORA_LIBRARY_PATH + " | grep ' g__'");
  for (const char *lock : {"g__clientlock_lock", "g__counterlock_lock", "g__cblistlock_lock"}) {
    // B: zero-initialised data.
    EXPECT_NE(out.find(std::string(" B ") + lock), std::string::npos) << lock;
  }
}

TEST(Exports, SonameIsVersioned) {
  std::string out = RunCommand(std::string("readelf -d ") + VELMORA_LIBRARY_PATH);
  EXPECT_NE(out.find("Library soname: [libvelmora.so.1]"), std::string::npos) << out;
}

TEST(Exports, HeaderCompilesAsCxx) {
  // This file includes the header as C++; the lock objects link with C names.
  EXPECT_NE(&G_LOCK_NAME(clientlock), nullptr);
  EXPECT_EQ(VELMORA_ERROR_CODE, 127);
}

}  // namespace
