// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzzes the status cache reader (sc_get_group, and the position queries of the library on top
// of it) with arbitrary cache files.
//
// A cache file is about 300 KB, far beyond what mutation explores well, so the input says how
// to build one. Byte 0 chooses:
//   bit 0 set:   the rest of the input is the whole file (short files, bad headers);
//   bit 0 clear: a zero-filled file of the full size with a valid header, over which the rest
//                of the input is laid at the group slot that bits 1-2 choose: 0 the home slot
//                of "PTZ_POSITION_IS1", 1 that of "PTZ_LIMIT_IS1", 2 the header, 3 the last
//                slot (so that probing wraps round); bit 3 makes the file one byte short.
// The file is written beside the cache and renamed into place (a new file, as a writer makes
// one), then the reader is told to drop its mapping.
//
// Reads: every group sc_list_groups names, through sc_read_group_items and then sc_get_group
// for each key found; the raw key slots of the chosen group, asked for with the size the file
// claims (also a damaged one, up to twice SC_VALUE_MAX) into exactly sized buffers, so that a
// reader trusting a stored size overruns them; and the library's status, limits and moving
// queries for channel 1.
#include <glib/gstdio.h>
#include <status_cache.h>
#include <velmora.h>
#include <velmora_common/wire.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sc_layout.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

gchar *cache_dir = nullptr;
gchar *cache_path = nullptr;
gchar *temp_path = nullptr;
gchar *conf_path = nullptr;

void tear_down() {
  sc_reader_reset();
  for (gchar *path : {cache_path, temp_path}) {
    if (path != nullptr) g_unlink(path);
  }
  if (cache_dir != nullptr) g_rmdir(cache_dir);
  g_clear_pointer(&cache_path, g_free);
  g_clear_pointer(&temp_path, g_free);
  g_clear_pointer(&conf_path, g_free);
  g_clear_pointer(&cache_dir, g_free);
}

// Offset of the home slot of channel 1's group of format.
size_t home_offset(const char *format) {
  char group[32];
  g_snprintf(group, sizeof group, format, 1);
  const uint32_t home = sc::name_hash(group, strlen(group)) % sc::kMaxGroups;
  return sc::kGroupsOffset + size_t{home} * sizeof(sc::GroupSlot);
}

std::vector<uint8_t> build_file(const uint8_t *data, size_t size, size_t *slot_offset) {
  const uint8_t mode = data[0];
  *slot_offset = 0;
  if (mode & 1u) return std::vector<uint8_t>(data + 1, data + size);
  std::vector<uint8_t> file(sc::kFileSize, 0);
  sc::FileHeader header;
  sc::fill_header(&header);
  memcpy(file.data(), &header, sizeof header);
  size_t at = 0;
  switch ((mode >> 1) & 3u) {
    case 0:
      at = home_offset(VELMORA_SC_POSITION_GROUP_FORMAT);
      break;
    case 1:
      at = home_offset(VELMORA_SC_LIMIT_GROUP_FORMAT);
      break;
    case 2:
      at = 0;
      break;
    default:
      at = sc::kFileSize - sizeof(sc::GroupSlot);
      break;
  }
  if (at >= sc::kGroupsOffset) *slot_offset = at;
  const size_t n = std::min(size - 1, sc::kFileSize - at);
  memcpy(file.data() + at, data + 1, n);
  if (mode & 8u) file.resize(sc::kFileSize - 1);
  return file;
}

void write_cache(const std::vector<uint8_t> &file) {
  FILE *out = fopen(temp_path, "wb");
  check(out != nullptr);
  check(fwrite(file.data(), 1, file.size(), out) == file.size());
  check(fclose(out) == 0);
  check(g_rename(temp_path, cache_path) == 0);
  sc_reader_reset();
}

// Asks for the keys the group holds, as sc_read_group_items reports them.
void read_listed_groups() {
  char names[SC_MAX_GROUPS][SC_NAME_MAX + 1];
  const int groups = sc_list_groups(names, SC_MAX_GROUPS);
  check(groups <= SC_MAX_GROUPS);
  for (int g = 0; g < groups; g++) {
    check(memchr(names[g], '\0', sizeof names[g]) != nullptr);
    ScItem items[SC_MAX_KEYS];
    const int n = sc_read_group_items(names[g], items, SC_MAX_KEYS);
    check(n <= SC_MAX_KEYS);
    if (n <= 0) continue;
    std::vector<StatusCacheEntry> entries(static_cast<size_t>(n));
    std::vector<StatusCacheEntry *> list;
    std::vector<std::vector<uint8_t>> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      check(items[i].size >= 1 && items[i].size <= SC_VALUE_MAX);
      values.emplace_back(static_cast<size_t>(items[i].size));
      entries[i] = StatusCacheEntry{items[i].key, items[i].size, values.back().data(), 0};
      list.push_back(&entries[i]);
    }
    list.push_back(nullptr);
    const int delivered = sc_get_group(names[g], list.data(), 0);
    check(delivered <= n);
  }
}

// Asks for the raw key slots of the group slot at offset, with the sizes the file claims.
void read_raw_slot(const std::vector<uint8_t> &file, size_t offset) {
  if (offset == 0 || offset + sizeof(sc::GroupSlot) > file.size()) return;
  sc::GroupSlot slot;
  memcpy(&slot, file.data() + offset, sizeof slot);
  char group[sc::kNameSize];
  memcpy(group, slot.name, sizeof group);
  group[SC_NAME_MAX] = '\0';
  if (group[0] == '\0') return;
  const uint32_t n_keys = std::min(slot.n_keys, sc::kMaxKeys);
  std::vector<std::vector<char>> keys;
  std::vector<StatusCacheEntry> entries;
  keys.reserve(n_keys);
  entries.reserve(n_keys);
  std::vector<std::vector<uint8_t>> values;
  values.reserve(n_keys);
  for (uint32_t i = 0; i < n_keys; i++) {
    keys.emplace_back(slot.keys[i].key, slot.keys[i].key + sc::kNameSize);
    keys.back()[SC_NAME_MAX] = '\0';
    const uint32_t claimed = slot.keys[i].size;
    const gint32 size =
        claimed >= 1 && claimed <= 2 * SC_VALUE_MAX ? static_cast<gint32>(claimed) : 4;
    values.emplace_back(static_cast<size_t>(size));
    entries.push_back(StatusCacheEntry{keys.back().data(), size, values.back().data(), 0});
  }
  std::vector<StatusCacheEntry *> list;
  for (auto &entry : entries) list.push_back(&entry);
  list.push_back(nullptr);
  const int delivered = sc_get_group(group, list.data(), 0);
  check(delivered <= static_cast<int>(n_keys));
}

void read_through_library() {
  PTZStatus *status = nullptr;
  GError *error = nullptr;
  if (velmora_get_ptz_status(1, &status, &error)) {
    check(status != nullptr && error == nullptr);
    g_free(status);
  } else {
    check(status == nullptr && error != nullptr);
    g_clear_error(&error);
  }
  PTZLimits *limits = nullptr;
  if (velmora_get_ptz_limits(1, &limits, &error)) {
    check(limits != nullptr && error == nullptr);
    g_free(limits);
  } else {
    check(limits == nullptr && error != nullptr);
    g_clear_error(&error);
  }
  gboolean moving = TRUE;
  if (!velmora_is_ptz_moving(1, &moving, &error)) {
    check(!moving && error != nullptr);
    g_clear_error(&error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  cache_dir = g_dir_make_tmp("velmora-fuzz-sc-XXXXXX", nullptr);
  check(cache_dir != nullptr);
  cache_path = g_build_filename(cache_dir, sc::kFileName, nullptr);
  temp_path = g_build_filename(cache_dir, "status.cache.new", nullptr);
  g_setenv(STATUS_CACHE_DIR_ENV, cache_dir, TRUE);
  // No configuration file: one channel, which is all the queries need.
  conf_path = g_build_filename(cache_dir, "no-framework.conf", nullptr);
  g_setenv("VELMORA_FRAMEWORK_CONF", conf_path, TRUE);
  velmora_init();
  atexit(tear_down);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t slot_offset = 0;
  const std::vector<uint8_t> file = build_file(data, size, &slot_offset);
  write_cache(file);
  read_listed_groups();
  read_raw_slot(file, slot_offset);
  read_through_library();
  return 0;
}
