// SPDX-License-Identifier: LGPL-2.1-or-later
// The status cache: values in and out, one snapshot per read under concurrent writers,
// recreated and damaged files, and writers that die mid-update.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velmora_common/ownership.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sc_layout.h"
#include "simulator_fixture.h"
#include "status_cache.h"

namespace {

// One cache folder for the whole binary: the reader maps the cache of the folder that the
// environment names when it first opens it.
std::string MakeCacheDir() {
  char tmpl[] = "/tmp/velmora-sc-test-XXXXXX";
  const char *dir = g_mkdtemp(tmpl);
  if (dir == nullptr) abort();
  g_setenv(STATUS_CACHE_DIR_ENV, dir, TRUE);
  return dir;
}
const std::string kDir = MakeCacheDir();

class RemoveDirEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!RemoveTree(kDir)) ADD_FAILURE() << "cannot remove " << kDir;
  }
};
::testing::Environment *const kCleanup =
    ::testing::AddGlobalTestEnvironment(new RemoveDirEnvironment);

std::string CachePath() { return kDir + "/" + sc::kFileName; }

using WriterDeleter = velmora::FreeWith<sc_writer_free>;
using WriterPtr = std::unique_ptr<ScWriter, WriterDeleter>;

WriterPtr NewCache() {
  GError *error = nullptr;
  ScWriter *w = sc_writer_new(nullptr, &error);
  EXPECT_NE(w, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  return WriterPtr(w);
}

// Writes group as the given 4-byte integers under keys K0, K1, ...
void SetInts(ScWriter *w, const char *group, const std::vector<gint32> &values) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < values.size(); i++) keys.push_back("K" + std::to_string(i));
  std::vector<ScValue> v;
  for (size_t i = 0; i < values.size(); i++) v.push_back({keys[i].c_str(), 4, &values[i]});
  GError *error = nullptr;
  ASSERT_TRUE(sc_writer_set_group(w, group, v.data(), v.size(), &error))
      << (error ? error->message : "");
}

// Reads n 4-byte integers K0.. of group; returns sc_get_group's result.
int GetInts(const char *group, int n, std::vector<gint32> *out) {
  out->assign(n, -12345);
  std::vector<std::string> keys;
  for (int i = 0; i < n; i++) keys.push_back("K" + std::to_string(i));
  std::vector<StatusCacheEntry> entries(n);
  std::vector<StatusCacheEntry *> list;
  for (int i = 0; i < n; i++) {
    entries[i] = {keys[i].c_str(), 4, &(*out)[i], 0};
    list.push_back(&entries[i]);
  }
  list.push_back(nullptr);
  return sc_get_group(group, list.data(), 0);
}

// Puts bytes in place of the cache file (as a foreign writer would) and makes the reader
// open it afresh.
void ReplaceFileWith(const std::string &bytes) {
  std::string tmp = kDir + "/raw.tmp";
  ASSERT_TRUE(g_file_set_contents(tmp.c_str(), bytes.data(), bytes.size(), nullptr));
  ASSERT_EQ(g_rename(tmp.c_str(), CachePath().c_str()), 0);
  sc_reader_reset();
}

// A valid, empty cache file as bytes.
std::string EmptyCacheBytes() {
  std::string bytes(sc::kFileSize, '\0');
  sc::fill_header(reinterpret_cast<sc::FileHeader *>(&bytes[0]));
  return bytes;
}

// Read-write mapping of the current cache file, for damaging it in place.
struct RawMapping {
  RawMapping() {
    int fd = open(CachePath().c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    base = mmap(nullptr, sc::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(base, MAP_FAILED);
  }
  ~RawMapping() { munmap(base, sc::kFileSize); }
  sc::GroupSlot *Find(const char *group) {
    for (uint32_t i = 0; i < sc::kMaxGroups; i++) {
      sc::GroupSlot *g = sc::group_at(base, i);
      if (g->state == sc::kSlotUsed && strcmp(g->name, group) == 0) return g;
    }
    return nullptr;
  }
  void *base;
};

TEST(StatusCacheTest, DeliversOnlyMatchingKeysAndSizes) {
  WriterPtr w = NewCache();
  gint32 i32 = -7;
  gfloat f32 = 12.5f;
  guint8 eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ScValue values[] = {{"INT", 4, &i32}, {"FLOAT", 4, &f32}, {"EIGHT", 8, eight}};
  ASSERT_TRUE(sc_writer_set_group(w.get(), "G", values, 3, nullptr));

  gint32 got_i = 0, missing = 99, wrong_size = 99;
  gfloat got_f = 0;
  guint8 got_eight[8] = {};
  gint64 too_big = 99;
  StatusCacheEntry e_int{"INT", 4, &got_i, 0}, e_float{"FLOAT", 4, &got_f, 0},
      e_eight{"EIGHT", 8, got_eight, 0}, e_missing{"NOPE", 4, &missing, 0},
      e_short{"EIGHT", 4, &wrong_size, 0}, e_long{"INT", 8, &too_big, 0};
  // Asked out of the stored order, with the undeliverable ones in between.
  StatusCacheEntry *list[] = {&e_eight, &e_missing, &e_int, &e_short, &e_long, &e_float, nullptr};
  EXPECT_EQ(sc_get_group("G", list, 0), 3);
  EXPECT_EQ(got_i, -7);
  EXPECT_EQ(got_f, 12.5f);
  EXPECT_EQ(memcmp(got_eight, eight, 8), 0);
  EXPECT_EQ(missing, 99);  // undelivered destinations stay untouched
  EXPECT_EQ(wrong_size, 99);
  EXPECT_EQ(too_big, 99);

  StatusCacheEntry *none[] = {nullptr};
  EXPECT_EQ(sc_get_group("G", none, 0), 0);
  EXPECT_EQ(sc_get_group("NO_SUCH_GROUP", list, 0), 0);
  EXPECT_EQ(sc_get_group("", list, 0), 0);
  EXPECT_EQ(sc_get_group(std::string(40, 'G').c_str(), list, 0), 0);
  EXPECT_LT(sc_get_group("G", list, 1), 0);  // flags must be 0
  EXPECT_LT(sc_get_group(nullptr, list, 0), 0);
  EXPECT_LT(sc_get_group("G", nullptr, 0), 0);

  // Replacing a group drops keys it no longer holds.
  ASSERT_TRUE(sc_writer_set_group(w.get(), "G", values, 1, nullptr));
  got_i = 0;
  EXPECT_EQ(sc_get_group("G", list, 0), 1);
  EXPECT_EQ(got_i, -7);
}

TEST(StatusCacheTest, WriterRejectsWhatTheLayoutCannotHold) {
  WriterPtr w = NewCache();
  gint32 v = 1;
  guint8 big[SC_VALUE_MAX + 1] = {};
  std::string long_key(SC_NAME_MAX + 1, 'K');
  std::string max_key(SC_NAME_MAX, 'K');
  ScValue ok{"A", 4, &v};
  ScValue dup[] = {{"A", 4, &v}, {"A", 4, &v}};
  ScValue too_long_key{long_key.c_str(), 4, &v};
  ScValue zero_size{"A", 0, &v};
  ScValue too_big{"A", SC_VALUE_MAX + 1, big};
  ScValue null_value{"A", 4, nullptr};
  std::vector<ScValue> too_many(SC_MAX_KEYS + 1, ok);
  struct Case {
    const char *what;
    std::string group;
    const ScValue *values;
    gsize n;
  } cases[] = {
      {"empty group name", "", &ok, 1},
      {"group name too long", std::string(SC_NAME_MAX + 1, 'G'), &ok, 1},
      {"duplicate key", "G", dup, 2},
      {"key too long", "G", &too_long_key, 1},
      {"size 0", "G", &zero_size, 1},
      {"value too big", "G", &too_big, 1},
      {"no value", "G", &null_value, 1},
      {"too many keys", "G", too_many.data(), too_many.size()},
  };
  for (const Case &c : cases) {
    GError *error = nullptr;
    EXPECT_FALSE(sc_writer_set_group(w.get(), c.group.c_str(), c.values, c.n, &error)) << c.what;
    EXPECT_NE(error, nullptr) << c.what;
    g_clear_error(&error);
  }

  // The limits themselves fit.
  ScValue max_value{max_key.c_str(), SC_VALUE_MAX, big};
  EXPECT_TRUE(
      sc_writer_set_group(w.get(), std::string(SC_NAME_MAX, 'G').c_str(), &max_value, 1, nullptr));
  guint8 got[SC_VALUE_MAX];
  StatusCacheEntry e{max_key.c_str(), SC_VALUE_MAX, got, 0};
  StatusCacheEntry *list[] = {&e, nullptr};
  EXPECT_EQ(sc_get_group(std::string(SC_NAME_MAX, 'G').c_str(), list, 0), 1);

  // The group table fills up; groups already there can still be updated.
  for (int i = 1; i < SC_MAX_GROUPS; i++)
    ASSERT_TRUE(sc_writer_set_group(w.get(), ("FILL" + std::to_string(i)).c_str(), &ok, 1, nullptr))
        << i;
  GError *error = nullptr;
  EXPECT_FALSE(sc_writer_set_group(w.get(), "ONE_TOO_MANY", &ok, 1, &error));
  EXPECT_EQ(error->code, G_FILE_ERROR_NOSPC);
  g_clear_error(&error);
  EXPECT_TRUE(sc_writer_set_group(w.get(), "FILL7", &ok, 1, nullptr));
  char names[SC_MAX_GROUPS][SC_NAME_MAX + 1];
  EXPECT_EQ(sc_list_groups(names, SC_MAX_GROUPS), SC_MAX_GROUPS);
  StatusCacheEntry ea{"A", 4, &v, 0};
  StatusCacheEntry *la[] = {&ea, nullptr};
  for (int i = 1; i < SC_MAX_GROUPS; i++)
    EXPECT_EQ(sc_get_group(("FILL" + std::to_string(i)).c_str(), la, 0), 1) << i;
}

TEST(StatusCacheTest, FolderAndFileAreCreatedReadableForAll) {
  std::string nested = kDir + "/a/b";
  mode_t old_mask = umask(077);
  GError *error = nullptr;
  ScWriter *w = sc_writer_new(nested.c_str(), &error);
  umask(old_mask);
  ASSERT_NE(w, nullptr) << error->message;
  sc_writer_free(w);
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((nested + "/" + sc::kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), sc::kFileSize);
  // No temporary file is left behind.
  g_autoptr(GDir) dir = g_dir_open(nested.c_str(), 0, nullptr);
  int files = 0;
  while (g_dir_read_name(dir) != nullptr) files++;
  EXPECT_EQ(files, 1);
}

TEST(StatusCacheTest, OpenKeepsGroupsAndListsThem) {
  {
    WriterPtr w = NewCache();
    SetInts(w.get(), "KEEP", {1, 2});
  }
  GError *error = nullptr;
  WriterPtr w(sc_writer_open(nullptr, &error));
  ASSERT_NE(w, nullptr);
  SetInts(w.get(), "NEW", {3});
  std::vector<gint32> got;
  EXPECT_EQ(GetInts("KEEP", 2, &got), 2);
  EXPECT_EQ(got, (std::vector<gint32>{1, 2}));

  char names[4][SC_NAME_MAX + 1];
  ASSERT_EQ(sc_list_groups(names, 4), 2);
  std::vector<std::string> listed{names[0], names[1]};
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"KEEP", "NEW"}));
  EXPECT_EQ(sc_list_groups(names, 1), 2);  // the count even when fewer names fit

  ScItem items[SC_MAX_KEYS];
  ASSERT_EQ(sc_read_group_items("KEEP", items, SC_MAX_KEYS), 2);
  EXPECT_STREQ(items[1].key, "K1");
  EXPECT_EQ(items[1].size, 4);
  gint32 v;
  memcpy(&v, items[1].value, 4);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(sc_read_group_items("KEEP", items, 1), 1);
  EXPECT_EQ(sc_read_group_items("NOT_THERE", items, 1), 0);

  // Opening a damaged cache starts a fresh one.
  w.reset();
  ReplaceFileWith("garbage");
  w.reset(sc_writer_open(nullptr, &error));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(sc_list_groups(names, 4), 0);
}

TEST(StatusCacheTest, CacheThatAppearsLaterOrIsRecreatedIsFound) {
  g_unlink(CachePath().c_str());
  sc_reader_reset();
  std::vector<gint32> got;
  EXPECT_EQ(GetInts("G", 1, &got), 0);  // no cache yet: nothing, and no failure
  EXPECT_EQ(sc_list_groups(nullptr, 0), 0);

  WriterPtr first = NewCache();
  SetInts(first.get(), "G", {1});
  ASSERT_EQ(GetInts("G", 1, &got), 1);  // found without a reset
  EXPECT_EQ(got[0], 1);

  // A new writer recreates the cache, empty; the reader moves to it on its next read.
  WriterPtr second = NewCache();
  EXPECT_EQ(GetInts("G", 1, &got), 0);
  SetInts(second.get(), "G", {2});
  ASSERT_EQ(GetInts("G", 1, &got), 1);
  EXPECT_EQ(got[0], 2);
  // The first writer moves to the new file too, so its updates are not lost.
  SetInts(first.get(), "G", {111});
  SetInts(first.get(), "FIRST", {3});
  ASSERT_EQ(GetInts("G", 1, &got), 1);
  EXPECT_EQ(got[0], 111);
  EXPECT_EQ(GetInts("FIRST", 1, &got), 1);
  for (int i = 3; i < 20; i++) {  // repeated recreation releases the old mappings
    WriterPtr next = NewCache();
    SetInts(next.get(), "G", {i});
    ASSERT_EQ(GetInts("G", 1, &got), 1);
    EXPECT_EQ(got[0], i);
  }
}

TEST(StatusCacheTest, DamagedFilesGiveShortResults) {
  std::string valid = EmptyCacheBytes();
  auto with_header = [&](void (*change)(sc::FileHeader *)) {
    std::string b = valid;
    change(reinterpret_cast<sc::FileHeader *>(&b[0]));
    return b;
  };
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"shorter than a header", valid.substr(0, 20)},
      {"truncated groups", valid.substr(0, sc::kFileSize - 1)},
      {"wrong magic", with_header([](sc::FileHeader *h) { h->magic ^= 1; })},
      {"wrong version", with_header([](sc::FileHeader *h) { h->version = 2; })},
      {"more groups than the file holds",
       with_header([](sc::FileHeader *h) { h->max_groups = 1u << 30; })},
      {"other key count", with_header([](sc::FileHeader *h) { h->max_keys = 64; })},
      {"other group size", with_header([](sc::FileHeader *h) { h->group_size += 8; })},
      {"other file size", with_header([](sc::FileHeader *h) { h->file_size *= 2; })},
  };
  std::vector<gint32> got;
  for (const Case &c : cases) {
    ReplaceFileWith(c.bytes);
    EXPECT_LT(GetInts("G", 1, &got), 0) << c.what;
    EXPECT_EQ(got[0], -12345) << c.what;
    EXPECT_LT(sc_list_groups(nullptr, 0), 0) << c.what;
  }
  // A folder where the file should be is no cache either.
  g_unlink(CachePath().c_str());
  ASSERT_EQ(g_mkdir(CachePath().c_str(), 0755), 0);
  sc_reader_reset();
  EXPECT_LT(GetInts("G", 1, &got), 0);
  ASSERT_EQ(g_rmdir(CachePath().c_str()), 0);

  // Once a valid cache is in place again, reads work without a reset.
  WriterPtr w = NewCache();
  SetInts(w.get(), "G", {5});
  EXPECT_EQ(GetInts("G", 1, &got), 1);
}

// The cache is outside input: a file or folder that others could have put in place or could
// change under the readers is refused, and reads work again once it is sound.
TEST(StatusCacheTest, FilesOthersCouldChangeAreRefused) {
  WriterPtr w = NewCache();
  SetInts(w.get(), "G", {5});
  const std::string path = CachePath();
  const std::string elsewhere = kDir + "/elsewhere.cache";
  struct Case {
    const char *what;
    std::function<void()> make;
    std::function<void()> undo;
    int expect;  // < 0: refused; 1: read
  } cases[] = {
      {"file anyone can write", [&] { chmod(path.c_str(), 0666); },
       [&] { chmod(path.c_str(), 0644); }, -1},
      {"folder anyone can write", [&] { chmod(kDir.c_str(), 0777); },
       [&] { chmod(kDir.c_str(), 0700); }, -1},
      {"sticky folder anyone can write, our own file", [&] { chmod(kDir.c_str(), 01777); },
       [&] { chmod(kDir.c_str(), 0700); }, 1},
      {"symbolic link to a valid cache",
       [&] {
         ASSERT_EQ(g_rename(path.c_str(), elsewhere.c_str()), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       },
       [&] {
         g_unlink(path.c_str());
         ASSERT_EQ(g_rename(elsewhere.c_str(), path.c_str()), 0);
       },
       -1},
  };
  std::vector<gint32> got;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    sc_reader_reset();
    int rc = GetInts("G", 1, &got);
    if (c.expect < 0) {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(got[0], -12345);
    } else {
      EXPECT_EQ(rc, c.expect);
    }
    c.undo();
    sc_reader_reset();
    ASSERT_EQ(GetInts("G", 1, &got), 1);
    EXPECT_EQ(got[0], 5);
  }
}

// A file shrunk under a reader that has it mapped: the shrinking side raises `replaced`
// first (keeping the header page), and the reader checks the size again before it reads any
// group, so the read fails instead of faulting on the lost pages. A new cache is then found
// on the next read.
TEST(StatusCacheTest, FileShrunkWhileMappedFailsReadsWithoutAFault) {
  WriterPtr w = NewCache();
  SetInts(w.get(), "G", {5});
  std::vector<gint32> got;
  ASSERT_EQ(GetInts("G", 1, &got), 1);  // mapped now
  {
    RawMapping raw;
    __atomic_fetch_add(&static_cast<sc::FileHeader *>(raw.base)->replaced, 1u, __ATOMIC_RELEASE);
  }
  ASSERT_EQ(truncate(CachePath().c_str(), 4096), 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_LT(GetInts("G", 1, &got), 0);
    EXPECT_EQ(got[0], -12345);
  }
  WriterPtr fresh = NewCache();
  SetInts(fresh.get(), "G", {6});
  ASSERT_EQ(GetInts("G", 1, &got), 1);
  EXPECT_EQ(got[0], 6);
}

TEST(StatusCacheTest, DamagedGroupContentsStayInsideTheMapping) {
  WriterPtr w = NewCache();
  SetInts(w.get(), "G", {1, 2, 3});
  std::vector<gint32> got;
  ASSERT_EQ(GetInts("G", 3, &got), 3);
  RawMapping raw;
  sc::GroupSlot *g = raw.Find("G");
  ASSERT_NE(g, nullptr);

  g->n_keys = 0xffffffffu;  // clamped to the slot's capacity
  EXPECT_EQ(GetInts("G", 3, &got), 3);
  ScItem items[SC_MAX_KEYS];
  EXPECT_EQ(sc_read_group_items("G", items, SC_MAX_KEYS), 3);  // empty slots are skipped
  g->n_keys = 3;

  memset(g->keys[0].key, 'X', sc::kNameSize);  // unterminated key matches nothing
  g->keys[1].size = 0xffffffffu;               // impossible size: never delivered
  EXPECT_EQ(GetInts("G", 3, &got), 1);
  EXPECT_EQ(got[2], 3);
  EXPECT_EQ(sc_read_group_items("G", items, SC_MAX_KEYS), 2);
  EXPECT_EQ(items[0].key[SC_NAME_MAX], '\0');

  // A stored size beyond the value slot is not delivered, even to an entry that large.
  g->keys[2].size = SC_VALUE_MAX + 8;
  guint8 big[SC_VALUE_MAX + 8] = {};
  StatusCacheEntry e_big{"K2", SC_VALUE_MAX + 8, big, 0};
  StatusCacheEntry *l_big[] = {&e_big, nullptr};
  EXPECT_EQ(sc_get_group("G", l_big, 0), 0);
  EXPECT_EQ(sc_read_group_items("G", items, SC_MAX_KEYS), 1);

  memset(g->name, 'Y', sc::kNameSize);  // unterminated group name
  EXPECT_EQ(GetInts("G", 3, &got), 0);
  char names[SC_MAX_GROUPS][SC_NAME_MAX + 1];
  ASSERT_EQ(sc_list_groups(names, SC_MAX_GROUPS), 1);
  EXPECT_EQ(strlen(names[0]), size_t{SC_NAME_MAX});
}

constexpr int kFields = 17;

// Checks that every delivered read holds one writer round: all fields equal.
void ExpectWholeRecords(const char *group, int reads, std::atomic<int> *torn,
                        std::atomic<int> *good) {
  std::vector<gint32> got;
  for (int i = 0; i < reads; i++) {
    int rc = GetInts(group, kFields, &got);
    if (rc != kFields) {
      EXPECT_LE(rc, 0);  // a cache being recreated may miss the group, never half of it
      continue;
    }
    for (int f = 1; f < kFields; f++)
      if (got[f] != got[0]) torn->fetch_add(1);
    good->fetch_add(1);
  }
}

TEST(StatusCacheTest, ConcurrentReadersNeverSeeAMixedRecord) {
  WriterPtr w = NewCache();
  SetInts(w.get(), "RACE", std::vector<gint32>(kFields, 0));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (gint32 round = 1; !stop.load(); round++)
      SetInts(w.get(), "RACE", std::vector<gint32>(kFields, round));
  });
  // A second thread updates another group through the same writer.
  std::thread other_writer([&] {
    for (gint32 round = 1; !stop.load(); round++)
      SetInts(w.get(), "OTHER", std::vector<gint32>(kFields, -round));
  });
  std::atomic<int> torn{0}, good{0};
  std::vector<std::thread> readers;
  readers.emplace_back([&] { ExpectWholeRecords("OTHER", 20000, &torn, &good); });
  for (int r = 0; r < 3; r++)
    readers.emplace_back([&] {
      std::vector<gint32> got;
      gint32 last = 0;
      for (int i = 0; i < 20000; i++) {
        int rc = GetInts("RACE", kFields, &got);
        if (rc != kFields) {
          EXPECT_LT(rc, 0);  // writer too busy within the retry budget: a failure
          continue;
        }
        good.fetch_add(1);
        for (int f = 1; f < kFields; f++)
          if (got[f] != got[0]) torn.fetch_add(1);
        if (got[0] < last) torn.fetch_add(1);  // rounds never go backwards
        last = got[0];
      }
    });
  for (auto &t : readers) t.join();
  stop = true;
  writer.join();
  other_writer.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(good.load(), 0);
}

// Prepared reads (a plan of some of the group's keys, one ref shared by the reading
// threads) against writers that update the group and recreate the whole cache: every read
// delivers all fields from one update, or fails; none is mixed.
TEST(StatusCacheTest, PreparedReadsAreWholeUnderUpdatesAndRecreation) {
  WriterPtr w = NewCache();
  SetInts(w.get(), "RACE", std::vector<gint32>(kFields, 0));
  // Every other key, in reverse order: the plan is not the writer's layout.
  std::vector<std::string> keys;
  std::vector<ScField> fields;
  for (int i = kFields - 1; i >= 0; i -= 2) keys.push_back("K" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); i++)
    fields.push_back({keys[i].c_str(), 4, i * sizeof(gint32)});
  ScPlan *plan = sc_plan_new(fields.data(), static_cast<int>(fields.size()));
  ASSERT_NE(plan, nullptr);
  ScGroupRef ref;
  sc_group_ref_init(&ref, "RACE");
  const int n = static_cast<int>(fields.size());

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (gint32 round = 1; !stop.load(); round++) {
      if (round % 500 == 0) {  // a restarted writer: a new file, the group in it again
        WriterPtr fresh = NewCache();
        SetInts(fresh.get(), "PAD", {round});
        SetInts(fresh.get(), "RACE", std::vector<gint32>(kFields, round));
        w = std::move(fresh);
      } else {
        SetInts(w.get(), "RACE", std::vector<gint32>(kFields, round));
      }
    }
  });
  std::atomic<int> torn{0}, good{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++)
    readers.emplace_back([&] {
      std::vector<gint32> got(n);
      for (int i = 0; i < 20000; i++) {
        int rc = sc_read_fields(&ref, plan, got.data());
        if (rc != n) {
          // Between a recreation and the writer's first update the group is missing.
          EXPECT_LE(rc, 0);
          continue;
        }
        good.fetch_add(1);
        for (int f = 1; f < n; f++)
          if (got[f] != got[0]) torn.fetch_add(1);
      }
    });
  for (auto &t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(good.load(), 0);

  // A key the group lacks is not delivered; the others are.
  ScField with_missing[] = {{"K0", 4, 0}, {"NOPE", 4, 4}};
  ScPlan *short_plan = sc_plan_new(with_missing, 2);
  ScGroupRef short_ref;
  sc_group_ref_init(&short_ref, "RACE");
  gint32 two[2];
  EXPECT_EQ(sc_read_fields(&short_ref, short_plan, two), 1);
  sc_plan_free(short_plan);
  sc_plan_free(plan);
}

// Prepared reads check each key at its remembered slot on every read, whatever the group's
// layout word: a writer that keeps no layout generation (0), or one that moves keys without
// raising it, is still read right.
TEST(StatusCacheTest, PreparedReadsFollowKeysMovedUnderAnyLayoutWord) {
  ScField fields[] = {{"K1", 4, 0}, {"K3", 4, 4}};
  ScPlan *plan = sc_plan_new(fields, 2);
  ASSERT_NE(plan, nullptr);
  for (uint32_t layout : {0u, 7u}) {
    SCOPED_TRACE(layout);
    WriterPtr w = NewCache();
    SetInts(w.get(), "G", {10, 11, 12, 13});
    RawMapping raw;
    sc::GroupSlot *g = raw.Find("G");
    ASSERT_NE(g, nullptr);
    g->layout = layout;
    ScGroupRef ref;
    sc_group_ref_init(&ref, "G");
    gint32 got[2] = {};
    ASSERT_EQ(sc_read_fields(&ref, plan, got), 2);
    EXPECT_EQ(got[0], 11);
    EXPECT_EQ(got[1], 13);

    // K1 and K3 change places, the layout word stays: one round of the counter.
    g->seq++;
    std::swap(g->keys[1], g->keys[3]);
    gint32 v = 33;
    memcpy(g->keys[1].value, &v, sizeof v);  // K3, now at slot 1
    g->seq++;
    ASSERT_EQ(sc_read_fields(&ref, plan, got), 2);
    EXPECT_EQ(got[0], 11);
    EXPECT_EQ(got[1], 33);
    ASSERT_EQ(sc_read_fields(&ref, plan, got), 2);  // from the slots found just now
    EXPECT_EQ(got[1], 33);

    // Bytes after a key's NUL are padding, for both kinds of read.
    memset(g->keys[1].key + 3, 'X', sc::kNameSize - 3);
    ASSERT_EQ(sc_read_fields(&ref, plan, got), 2);
    EXPECT_EQ(got[1], 33);
    std::vector<gint32> all;
    EXPECT_EQ(GetInts("G", 4, &all), 4);

    // A key gone from the group is not delivered, the other still is.
    g->seq++;
    g->n_keys = 3;  // drops K1, now at slot 3
    g->seq++;
    EXPECT_EQ(sc_read_fields(&ref, plan, got), 1);
    EXPECT_EQ(got[1], 33);
  }
  sc_plan_free(plan);
}

// The check of a key at its slot compares whole words, as many as the plan's longest key
// fills: keys of every word count are told from a key one byte shorter that takes their
// slot, and a slot whose padding or reserved word is not zero is still read (by the search,
// as sc_get_group reads it).
TEST(StatusCacheTest, PreparedReadsTellKeysOfEveryLengthApart) {
  for (size_t length : {7u, 8u, 15u, 23u, 31u}) {
    SCOPED_TRACE(length);
    const std::string key(length, 'k');
    const std::string shorter(length - 1, 'k');
    WriterPtr w = NewCache();
    const gint32 values[] = {1, 2, 3};
    ScValue v[] = {
        {"S", 4, &values[0]}, {shorter.c_str(), 4, &values[1]}, {key.c_str(), 4, &values[2]}};
    ASSERT_TRUE(sc_writer_set_group(w.get(), "L", v, 3, nullptr));
    // The short key and the long one: the plan's words are the long key's.
    ScField fields[] = {{"S", 4, 0}, {key.c_str(), 4, 4}};
    ScPlan *plan = sc_plan_new(fields, 2);
    ScGroupRef ref;
    sc_group_ref_init(&ref, "L");
    gint32 got[2] = {};
    ASSERT_EQ(sc_read_fields(&ref, plan, got), 2);
    EXPECT_EQ(got[1], 3);

    RawMapping raw;
    sc::GroupSlot *g = raw.Find("L");
    ASSERT_NE(g, nullptr);
    g->seq++;
    std::swap(g->keys[1], g->keys[2]);  // the shorter key now sits at the key's slot
    g->seq++;
    ASSERT_EQ(sc_read_fields(&ref, plan, got), 2);
    EXPECT_EQ(got[1], 3);

    g->seq++;
    g->keys[1].reserved = 5;
    if (length < sc::kNameSize - 1) g->keys[1].key[sc::kNameSize - 1] = 'X';
    g->seq++;
    for (int round = 0; round < 2; round++) {
      got[1] = 0;
      ASSERT_EQ(sc_read_fields(&ref, plan, got), 2);
      EXPECT_EQ(got[1], 3);
    }
    sc_plan_free(plan);
  }
}

// Values of every size a key may hold, on the first read (which resolves the slots) and on
// the reads from the slots found: exactly each value's bytes land at its offset, and the
// record's bytes between the fields stay as they were.
TEST(StatusCacheTest, PreparedReadsCopyValuesOfEverySizeExactly) {
  const gint32 sizes[] = {1, 3, 4, 5, 8, 12, 16, 31, 32};
  constexpr int kSizes = G_N_ELEMENTS(sizes);
  std::vector<std::string> keys;
  std::vector<std::vector<guint8>> bytes;
  std::vector<ScValue> values;
  std::vector<ScField> fields;
  size_t offset = 1;  // values at odd offsets too, with a gap after each
  for (int i = 0; i < kSizes; i++) {
    keys.push_back("V" + std::to_string(sizes[i]));
    std::vector<guint8> b(sizes[i]);
    for (gint32 j = 0; j < sizes[i]; j++) b[j] = static_cast<guint8>(0x10 * (i + 1) + j);
    bytes.push_back(b);
  }
  for (int i = 0; i < kSizes; i++) {
    values.push_back({keys[i].c_str(), sizes[i], bytes[i].data()});
    fields.push_back({keys[i].c_str(), sizes[i], offset});
    offset += static_cast<size_t>(sizes[i]) + 3;
  }
  WriterPtr w = NewCache();
  ASSERT_TRUE(sc_writer_set_group(w.get(), "SIZES", values.data(), values.size(), nullptr));
  ScPlan *plan = sc_plan_new(fields.data(), kSizes);
  ASSERT_NE(plan, nullptr);
  ScGroupRef ref;
  sc_group_ref_init(&ref, "SIZES");
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    std::vector<guint8> record(offset + 8, 0xee);
    ASSERT_EQ(sc_read_fields(&ref, plan, record.data()), kSizes);
    std::vector<guint8> expected(offset + 8, 0xee);
    for (int i = 0; i < kSizes; i++)
      memcpy(expected.data() + fields[i].offset, bytes[i].data(), bytes[i].size());
    EXPECT_EQ(record, expected);
  }
  sc_plan_free(plan);
}

TEST(StatusCacheTest, ReadersSurviveACacheRecreatedUnderThem) {
  std::atomic<bool> stop{false};
  std::thread recreator([&] {
    for (gint32 round = 1; !stop.load(); round++) {
      WriterPtr w = NewCache();
      SetInts(w.get(), "RACE", std::vector<gint32>(kFields, round));
      SetInts(w.get(), "RACE", std::vector<gint32>(kFields, round + 1));
    }
  });
  std::atomic<int> torn{0}, good{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++)
    readers.emplace_back([&] { ExpectWholeRecords("RACE", 5000, &torn, &good); });
  for (auto &t : readers) t.join();
  stop = true;
  recreator.join();
  EXPECT_EQ(torn.load(), 0);
  // Whatever mapping the readers were left with, they move to the latest cache (at once,
  // or after the short recheck interval when they were left on a file already replaced).
  WriterPtr last = NewCache();
  SetInts(last.get(), "RACE", std::vector<gint32>(kFields, -5));
  std::atomic<int> latest{0};
  std::vector<std::thread> checkers;
  for (int r = 0; r < 3; r++)
    checkers.emplace_back([&] {
      std::vector<gint32> got;
      for (int i = 0; i < 1000; i++) {
        if (GetInts("RACE", kFields, &got) == kFields && got[0] == -5) {
          latest.fetch_add(1);
          return;
        }
        g_usleep(1000);
      }
    });
  for (auto &t : checkers) t.join();
  EXPECT_EQ(latest.load(), 3);
}

TEST(StatusCacheTest, WriterDeadMidUpdateFailsReadersCleanly) {
  WriterPtr w = NewCache();
  SetInts(w.get(), "DEAD", {7, 7});
  SetInts(w.get(), "ALIVE", {8});
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer's first step of an update, then death: the counter stays odd.
    RawMapping raw;
    sc::GroupSlot *g = raw.Find("DEAD");
    if (g == nullptr) _exit(2);
    __atomic_store_n(&g->seq, g->seq + 1, __ATOMIC_RELEASE);
    g->keys[0].value[0] = 9;  // half an update
    abort();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int r = 0; r < 4; r++)
    readers.emplace_back([&] {
      std::vector<gint32> got;
      for (int i = 0; i < 3; i++)
        if (GetInts("DEAD", 2, &got) < 0 && got[0] == -12345) failed.fetch_add(1);
    });
  for (auto &t : readers) t.join();
  EXPECT_EQ(failed.load(), 12);
  std::vector<gint32> got;
  EXPECT_EQ(GetInts("ALIVE", 1, &got), 1);  // other groups are unaffected

  // The next writer completes the round.
  GError *error = nullptr;
  WriterPtr next(sc_writer_open(nullptr, &error));
  ASSERT_NE(next, nullptr);
  SetInts(next.get(), "DEAD", {10, 10});
  ASSERT_EQ(GetInts("DEAD", 2, &got), 2);
  EXPECT_EQ(got, (std::vector<gint32>{10, 10}));
}

TEST(StatusCacheTest, WriterKilledAtRandomLeavesWholeRecordsOrFailures) {
  WriterPtr w = NewCache();
  SetInts(w.get(), "RACE", std::vector<gint32>(kFields, 0));
  for (int kill_round = 0; kill_round < 5; kill_round++) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ScWriter *cw = sc_writer_open(nullptr, nullptr);
      if (cw == nullptr) _exit(2);
      std::vector<gint32> values(kFields);
      std::vector<ScValue> v(kFields);
      std::vector<std::string> keys;
      for (int i = 0; i < kFields; i++) keys.push_back("K" + std::to_string(i));
      for (gint32 round = 1;; round++) {
        for (int i = 0; i < kFields; i++) {
          values[i] = round;
          v[i] = {keys[i].c_str(), 4, &values[i]};
        }
        sc_writer_set_group(cw, "RACE", v.data(), kFields, nullptr);
      }
    }
    std::atomic<int> torn{0}, good{0};
    ExpectWholeRecords("RACE", 2000 * (kill_round + 1), &torn, &good);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ExpectWholeRecords("RACE", 10, &torn, &good);  // whatever the kill left
    EXPECT_EQ(torn.load(), 0);
  }
}

}  // namespace
