// SPDX-License-Identifier: LGPL-2.1-or-later
// Status cache reader: lock-free, syscall-free reads of a read-only shared mapping.
//
// The process maps the cache once, on the first read, and keeps that mapping until the
// writer marks the file as replaced; the newer file is then mapped at the same address
// (status_cache_mapping.cpp). Each read of a group copies the group's key slots into
// private memory under the group's sequence counter and delivers from that copy, so a
// caller sees one consistent snapshot and never a half-written one.
#include <cstddef>
#include <cstring>

#include "sc_mapping.h"
#include "status_cache.h"

using sc::GroupSlot;
using sc::KeySlot;
using sc::ReadGuard;

namespace {

// Private copy of a group's keys.
struct Snapshot {
  uint32_t n_keys;
  KeySlot keys[sc::kMaxKeys];
};

constexpr size_t kKeyHeadBytes = offsetof(KeySlot, value);  // key, size, reserved

// Copies the group under its sequence counter: per key its name and size, and as many
// value words as the size needs. FALSE when no consistent copy could be taken within the
// attempt budget (a writer busy or dead mid-update).
bool take_snapshot(const GroupSlot *slot, Snapshot *out) {
  for (int attempt = 0; attempt < sc::kMaxAttempts; attempt++) {
    uint32_t before = __atomic_load_n(&slot->seq, __ATOMIC_ACQUIRE);
    if ((before & 1u) == 0) {
      uint32_t n = __atomic_load_n(&slot->n_keys, __ATOMIC_ACQUIRE);
      if (n > sc::kMaxKeys) n = sc::kMaxKeys;  // damaged count: never read past the slot
      for (uint32_t i = 0; i < n; i++) {
        KeySlot &k = out->keys[i];
        sc::load_words_fixed<kKeyHeadBytes>(&k, &slot->keys[i]);
        // A size torn by a concurrent update is caught by the counter check below; a
        // damaged one is clamped, so the copy stays inside the slot either way.
        size_t value_bytes = k.size < sc::kValueSize ? k.size : sc::kValueSize;
        sc::load_words(k.value, slot->keys[i].value, (value_bytes + 7) & ~size_t{7});
      }
      sc::load_fence();
      uint32_t after = __atomic_load_n(&slot->seq, __ATOMIC_RELAXED);
      if (before == after) {
        out->n_keys = n;
        return true;
      }
    }
    sc::back_off(attempt);
  }
  return false;
}

// A slot key (NUL-padded, possibly unterminated in a damaged file) equals key of len bytes.
inline bool key_equals(const KeySlot &slot, const char *key, size_t len) {
  return memcmp(slot.key, key, len + 1) == 0;  // len < kNameSize: includes the NUL
}

// Index of key (len bytes) in the snapshot, or -1. The search starts at hint and wraps:
// callers ask for keys in the order the writer stored them, often a subset of them, so the
// slot after the previous match is where the next key usually is.
int find_key(const Snapshot &snap, const char *key, size_t len, uint32_t hint) {
  const uint32_t n = snap.n_keys;
  if (n == 0) return -1;
  uint32_t i = hint < n ? hint : 0;
  for (uint32_t tried = 0; tried < n; tried++) {
    if (key_equals(snap.keys[i], key, len)) return static_cast<int>(i);
    if (++i == n) i = 0;
  }
  return -1;
}

// Reads the snapshot of group. Returns 1 with *snap filled, 0 when the cache or the group
// is missing, -1 when the cache is unusable or the group torn.
int read_group(const char *group, Snapshot *snap) {
  return sc::with_cache([&](const ReadGuard &guard) {
    const GroupSlot *slot = sc::find_group(guard.base(), group);
    if (slot == nullptr) return 0;
    return take_snapshot(slot, snap) ? 1 : -1;
  });
}

}  // namespace

extern "C" {

int sc_get_group(const char *group, StatusCacheEntry **entries, int flags) {
  if (group == nullptr || entries == nullptr || flags != 0) return -1;
  Snapshot snap;
  int rc = read_group(group, &snap);
  if (rc <= 0) return rc;
  // Destinations are written only from the consistent copy.
  int delivered = 0;
  uint32_t hint = 0;
  for (uint32_t i = 0; entries[i] != nullptr; i++) {
    StatusCacheEntry *e = entries[i];
    if (e->key == nullptr || e->destination == nullptr || e->size <= 0 ||
        static_cast<uint32_t>(e->size) > sc::kValueSize)
      continue;
    size_t len = strnlen(e->key, sc::kNameSize);
    if (len == 0 || len == sc::kNameSize) continue;  // no such key can be stored
    int k = find_key(snap, e->key, len, hint);
    if (k < 0) continue;
    hint = static_cast<uint32_t>(k) + 1;
    if (snap.keys[k].size != static_cast<uint32_t>(e->size)) continue;
    // Fixed-size copies for the common sizes compile to single moves.
    if (e->size == 4)
      memcpy(e->destination, snap.keys[k].value, 4);
    else if (e->size == 8)
      memcpy(e->destination, snap.keys[k].value, 8);
    else
      memcpy(e->destination, snap.keys[k].value, snap.keys[k].size);
    delivered++;
  }
  return delivered;
}

int sc_read_group_items(const char *group, ScItem *items, int max_items) {
  if (group == nullptr || (items == nullptr && max_items > 0)) return -1;
  Snapshot snap;
  int rc = read_group(group, &snap);
  if (rc <= 0) return rc;
  int n = 0;
  for (uint32_t i = 0; i < snap.n_keys && n < max_items; i++) {
    const KeySlot &k = snap.keys[i];
    if (k.size == 0 || k.size > sc::kValueSize || k.key[0] == '\0') continue;
    memcpy(items[n].key, k.key, SC_NAME_MAX);
    items[n].key[SC_NAME_MAX] = '\0';
    items[n].size = static_cast<gint32>(k.size);
    memcpy(items[n].value, k.value, k.size);
    n++;
  }
  return n;
}

int sc_list_groups(char (*names)[SC_NAME_MAX + 1], int max_names) {
  if (names == nullptr && max_names > 0) return -1;
  return sc::with_cache([&](const ReadGuard &guard) {
    int n = 0;
    for (uint32_t i = 0; i < sc::kMaxGroups; i++) {
      const GroupSlot *slot = sc::group_at(const_cast<void *>(guard.base()), i);
      if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != sc::kSlotUsed) continue;
      if (n < max_names) {
        alignas(8) char name[sc::kNameSize];
        sc::load_words(name, slot->name, sizeof(name));
        memcpy(names[n], name, SC_NAME_MAX);
        names[n][SC_NAME_MAX] = '\0';
      }
      n++;
    }
    return n;
  });
}

}  // extern "C"
