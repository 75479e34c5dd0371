/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Byte layout of the status cache file, shared by the reader, the writer and the tests.
// docs/status-cache.md describes it; every number here is part of the file format.
#ifndef VELMORA_SC_LAYOUT_H
#define VELMORA_SC_LAYOUT_H

#include <glib.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "status_cache.h"

namespace sc {

constexpr uint32_t kMagic = 0x4353564cu;  // "LVSC" in file byte order (little endian)
constexpr uint32_t kVersion = 1;
constexpr char kFileName[] = "status.cache";

constexpr uint32_t kNameSize = SC_NAME_MAX + 1;  // group names and keys, NUL-padded
constexpr uint32_t kValueSize = SC_VALUE_MAX;    // value bytes per key slot
constexpr uint32_t kMaxKeys = SC_MAX_KEYS;       // key slots per group
constexpr uint32_t kMaxGroups = SC_MAX_GROUPS;   // group slots per file

// Group slot states.
constexpr uint32_t kSlotEmpty = 0;
constexpr uint32_t kSlotUsed = 1;  // name is final; the slot stays in this state for good

struct alignas(8) FileHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t header_size;  // sizeof(FileHeader)
  uint32_t max_groups;   // kMaxGroups
  uint32_t max_keys;     // kMaxKeys
  uint32_t name_size;    // kNameSize
  uint32_t value_size;   // kValueSize
  uint32_t group_size;   // sizeof(GroupSlot)
  uint32_t replaced;     // replacement count: 0, raised when a newer file has taken its place
  uint32_t reserved0;
  uint64_t file_size;  // kFileSize
  uint64_t reserved[2];
};

struct alignas(8) KeySlot {
  char key[kNameSize];  // NUL-padded; never relied upon to be terminated by readers
  uint32_t size;        // value bytes used, 1..kValueSize
  uint32_t reserved;
  uint8_t value[kValueSize];
};

struct alignas(8) GroupSlot {
  uint32_t state;   // kSlotEmpty / kSlotUsed, published with release after name
  uint32_t seq;     // sequence counter: odd while the writer changes n_keys or keys
  uint32_t n_keys;  // keys in use (readers clamp it to kMaxKeys)
  // Layout generation: 0 until the first update, then raised by every update whose keys
  // (names, sizes, order, count) differ from the ones before; written inside the odd window.
  uint32_t layout;
  char name[kNameSize];
  KeySlot keys[kMaxKeys];
};

static_assert(sizeof(FileHeader) == 64, "header layout");
static_assert(sizeof(KeySlot) % 8 == 0 && sizeof(KeySlot) == kNameSize + 8 + kValueSize,
              "key slot layout");
static_assert(sizeof(GroupSlot) % 8 == 0, "group slot layout");
static_assert(offsetof(GroupSlot, keys) == 16 + kNameSize, "group slot layout");

constexpr size_t kGroupsOffset = sizeof(FileHeader);
constexpr size_t kFileSize = kGroupsOffset + size_t{kMaxGroups} * sizeof(GroupSlot);

inline GroupSlot *group_at(void *base, uint32_t index) {
  return reinterpret_cast<GroupSlot *>(static_cast<char *>(base) + kGroupsOffset +
                                       size_t{index} * sizeof(GroupSlot));
}

// Home slot of a group name (FNV-1a); collisions probe linearly.
inline uint32_t name_hash(const char *name, size_t len) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; i++) {
    h ^= static_cast<uint8_t>(name[i]);
    h *= 16777619u;
  }
  return h;
}

// Header fields as this build writes them.
inline void fill_header(FileHeader *h) {
  std::memset(h, 0, sizeof(*h));
  h->magic = kMagic;
  h->version = kVersion;
  h->header_size = sizeof(FileHeader);
  h->max_groups = kMaxGroups;
  h->max_keys = kMaxKeys;
  h->name_size = kNameSize;
  h->value_size = kValueSize;
  h->group_size = sizeof(GroupSlot);
  h->file_size = kFileSize;
}

// TRUE when a mapped header describes exactly this layout and the file is big enough.
inline bool header_valid(const FileHeader *h, size_t mapped_size) {
  return mapped_size >= kFileSize && h->magic == kMagic && h->version == kVersion &&
         h->header_size == sizeof(FileHeader) && h->max_groups == kMaxGroups &&
         h->max_keys == kMaxKeys && h->name_size == kNameSize && h->value_size == kValueSize &&
         h->group_size == sizeof(GroupSlot) && h->file_size == kFileSize;
}

// Folder of the cache: dir when given, else the environment variable, else the default. The
// variable is read with secure_getenv: in a set-uid or set-gid program the environment must
// not choose which file is mapped.
inline const char *resolve_dir(const char *dir) {
  if (dir != nullptr && dir[0] != '\0') return dir;
  const char *env = secure_getenv(STATUS_CACHE_DIR_ENV);
  if (env != nullptr && env[0] != '\0') return env;
  return STATUS_CACHE_DEFAULT_DIR;
}

// Word-wise copies between the mapping and private memory. The cache is read while another
// process writes it, so every access to shared bytes is an atomic word access: readers use
// relaxed loads and one acquire fence (the sequence counter check proves the copy
// consistent); the writer stores with release ordering so that no data store overtakes the
// odd sequence number before it. Under ThreadSanitizer, which does not model fences, the
// reader uses acquire loads instead, which order the same way.
inline void load_words(void *dst, const void *src, size_t bytes) {
  auto *d = static_cast<uint64_t *>(dst);
  auto *s = static_cast<const uint64_t *>(src);
  for (size_t i = 0; i < bytes / 8; i++) {
#if defined(__SANITIZE_THREAD__)
    d[i] = __atomic_load_n(&s[i], __ATOMIC_ACQUIRE);
#else
    d[i] = __atomic_load_n(&s[i], __ATOMIC_RELAXED);
#endif
  }
}

// load_words for a size known at compile time, unrolled.
template <size_t kBytes>
inline void load_words_fixed(void *dst, const void *src) {
  static_assert(kBytes % 8 == 0, "whole words");
  auto *d = static_cast<uint64_t *>(dst);
  auto *s = static_cast<const uint64_t *>(src);
#pragma GCC unroll 8
  for (size_t i = 0; i < kBytes / 8; i++) {
#if defined(__SANITIZE_THREAD__)
    d[i] = __atomic_load_n(&s[i], __ATOMIC_ACQUIRE);
#else
    d[i] = __atomic_load_n(&s[i], __ATOMIC_RELAXED);
#endif
  }
}

inline void load_fence() {
#if !defined(__SANITIZE_THREAD__)
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
#endif
}

inline void store_words(void *dst, const void *src, size_t bytes) {
  auto *d = static_cast<uint64_t *>(dst);
  auto *s = static_cast<const uint64_t *>(src);
  for (size_t i = 0; i < bytes / 8; i++) __atomic_store_n(&d[i], s[i], __ATOMIC_RELEASE);
}

}  // namespace sc

#endif
