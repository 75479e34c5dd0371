// SPDX-License-Identifier: LGPL-2.1-or-later
// Prepared status-cache reads: a plan of keys made once, a group ref that remembers where
// the group and each key were found, and a read that copies only the planned values.
#include <cstddef>
#include <cstring>

#include "sc_mapping.h"
#include "status_cache.h"

using sc::GroupSlot;
using sc::KeySlot;
using sc::load_word;
using sc::ReadGuard;

namespace {

// A key as 64-bit words, NUL-padded: compared with a slot's key word by word.
constexpr uint32_t kNameWords = sc::kNameSize / 8;

// group_hint: the mapping generation in the high half, kHintValid and the slot index below.
constexpr uint64_t kHintValid = 1u << 31;

}  // namespace

struct _ScPlan {
  // What a read from the hinted slots uses, packed: 48 bytes a field.
  struct Field {
    uint64_t name[kNameWords];  // the key, NUL-padded
    uint32_t size;
    size_t offset;
  };
  int n_fields;
  uint32_t words;  // the most words any key of the plan fills with its NUL (1..kNameWords)
  Field fields[sc::kMaxKeys];
  // Per field, the bytes of the key and its NUL (what follows is padding): for the search.
  uint64_t masks[sc::kMaxKeys][kNameWords];
};

namespace {

// The key slot holds field's key with field's size: the key and its NUL compared as four
// masked words (the bytes after the NUL are padding, as for sc_get_group) and the size.
inline bool slot_holds(const KeySlot &slot, const _ScPlan::Field &field, const uint64_t *mask) {
  const char *key = reinterpret_cast<const char *>(slot.key);
  uint64_t differ = ((load_word(key) ^ field.name[0]) & mask[0]) |
                    ((load_word(key + 8) ^ field.name[1]) & mask[1]) |
                    ((load_word(key + 16) ^ field.name[2]) & mask[2]) |
                    ((load_word(key + 24) ^ field.name[3]) & mask[3]);
  // size is the low half of the word after the key (little endian, sc_layout.h).
  differ |= static_cast<uint32_t>(load_word(&slot.size)) ^ field.size;
  return differ == 0;
}

// The check of a key at its hint: the slot holds field's key as the file format writes it,
// NUL-padded, with field's size and a zero reserved word, compared as kWords whole words
// and one for the size, without a mask or a branch per word. No key of the plan reaches
// past kWords, so a slot that passes holds the key (its NUL is within the words compared).
// Stricter than slot_holds: a slot whose padding is not zero fails here and is found by
// the search, which reads it as sc_get_group does.
template <uint32_t kWords>
inline bool slot_is(const KeySlot &slot, const _ScPlan::Field &field) {
  static_assert(kWords >= 1 && kWords <= kNameWords, "key words");
  const char *key = reinterpret_cast<const char *>(slot.key);
  uint64_t differ = load_word(key) ^ field.name[0];
  if (kWords > 1) differ |= load_word(key + 8) ^ field.name[1];
  if (kWords > 2) differ |= load_word(key + 16) ^ field.name[2];
  if (kWords > 3) differ |= load_word(key + 24) ^ field.name[3];
  differ |= load_word(&slot.size) ^ field.size;
  return differ == 0;
}

// The group's slot in the held mapping: the ref's hint when it was made on this mapping,
// else a lookup by name, remembered in the ref.
const GroupSlot *resolve_group(ScGroupRef *ref, const ReadGuard &guard) {
  const uint64_t generation = guard.generation();
  uint64_t hint = __atomic_load_n(&ref->group_hint, __ATOMIC_RELAXED);
  if ((hint >> 32) == generation && (hint & kHintValid) != 0)
    return sc::group_at(const_cast<void *>(guard.base()),
                        static_cast<uint32_t>(hint & (kHintValid - 1)));
  const GroupSlot *slot = sc::find_group(guard.base(), ref->group);
  if (slot == nullptr) return nullptr;
  const uint64_t index =
      static_cast<uint64_t>((reinterpret_cast<const char *>(slot) -
                             static_cast<const char *>(guard.base()) - sc::kGroupsOffset) /
                            sizeof(GroupSlot));
  __atomic_store_n(&ref->group_hint, (generation << 32) | kHintValid | index, __ATOMIC_RELAXED);
  return slot;
}

// Copies a value of a size other than 4 or 8; out of line, so that its buffer and call
// stay out of the read loops.
G_GNUC_NO_INLINE void copy_value_bytes(char *out, const uint8_t *value, uint32_t size) {
  alignas(8) uint8_t bytes[sc::kValueSize];
  sc::load_words(bytes, value, (size + 7) & ~7u);
  memcpy(out, bytes, size);
}

// Copies one value of field's size from value into out.
inline void copy_value(char *out, const uint8_t *value, uint32_t size) {
  // Fixed-size copies for the common sizes compile to single moves.
  if (G_LIKELY(size == 4)) {
    uint64_t word = load_word(value);
    memcpy(out, &word, 4);
  } else if (size == 8) {
    uint64_t word = load_word(value);
    memcpy(out, &word, 8);
  } else {
    copy_value_bytes(out, value, size);
  }
}

// The slot of field i's key among the group's n keys, looking from slot from on and wrapping
// around (the keys of a plan usually follow the writer's order); n when the group lacks it.
inline uint32_t find_key(const GroupSlot *slot, uint32_t n, const ScPlan *plan, int i,
                         uint32_t from) {
  uint32_t k = from < n ? from : 0;
  for (uint32_t tried = 0; tried < n; tried++) {
    if (slot_holds(slot->keys[k], plan->fields[i], plan->masks[i])) return k;
    if (++k == n) k = 0;
  }
  return n;
}

// Copies the plan's fields from the group into record within one seqlock round. Each key
// is checked at the slot where it was last found (its hint), whatever the group's layout
// word says, so a read is right even when a writer moved keys without raising it; only a
// key that is not at its slot is looked for among the group's keys. Returns the fields
// delivered, or -1 when no consistent round could be had. kWords is the plan's words: the
// check of a key at its slot compares only the words that can hold a key of the plan.
template <uint32_t kWords>
G_GNUC_NO_INLINE int read_plan(const GroupSlot *slot, ScGroupRef *ref, const ScPlan *plan,
                               void *record) {
  auto *out = static_cast<char *>(record);
  const int n_fields = plan->n_fields;
  for (int attempt = 0; attempt < sc::kMaxAttempts; attempt++) {
    uint32_t before = __atomic_load_n(&slot->seq, __ATOMIC_ACQUIRE);
    if ((before & 1u) != 0) {
      sc::back_off(attempt);
      continue;
    }
    uint32_t n = __atomic_load_n(&slot->n_keys, __ATOMIC_ACQUIRE);
    if (n > sc::kMaxKeys) n = sc::kMaxKeys;  // damaged count: never read past the slot
    int delivered = 0;
    uint8_t found[sc::kMaxKeys];
    uint32_t moved = 0;  // bit i: field i found away from its hint, the new slot to store
    uint32_t next = 0;   // the slot after the previous field's
    for (int i = 0; i < n_fields; i++) {
      const _ScPlan::Field &field = plan->fields[i];
      uint32_t k = static_cast<uint32_t>(__atomic_load_n(&ref->key_hints[i], __ATOMIC_RELAXED));
      if (G_UNLIKELY(k >= n || !slot_is<kWords>(slot->keys[k], field))) {
        k = find_key(slot, n, plan, i, next);
        if (k == n) continue;  // not in the group (or torn: the round is checked below)
        found[i] = static_cast<uint8_t>(k);
        moved |= 1u << i;
      }
      next = k + 1;
      copy_value(out + field.offset, slot->keys[k].value, field.size);
      delivered++;
    }
    sc::load_fence();
    if (__atomic_load_n(&slot->seq, __ATOMIC_RELAXED) != before) {
      sc::back_off(attempt);
      continue;
    }
    // Only slots that a consistent round found are kept; a stale one costs a search.
    for (int i = 0; moved != 0; i++, moved >>= 1)
      if (moved & 1u) __atomic_store_n(&ref->key_hints[i], uint64_t{found[i]}, __ATOMIC_RELAXED);
    return delivered;
  }
  return -1;
}

// The usual read, on the file the ref was resolved in with every key at its hint: the
// seqlock round of read_plan without the search and its bookkeeping, small enough to need
// no stack. FALSE when a key is not at its hint or the round was not consistent; the caller
// then reads again through read_plan (what this wrote into record is overwritten or, for a
// field read_plan does not deliver, unspecified, as sc_read_fields allows).
template <uint32_t kWords>
inline bool read_hinted(const GroupSlot *slot, const ScGroupRef *ref, const ScPlan *plan,
                        char *out) {
  const uint32_t before = __atomic_load_n(&slot->seq, __ATOMIC_ACQUIRE);
  if (G_UNLIKELY((before & 1u) != 0)) return false;
  uint32_t n = __atomic_load_n(&slot->n_keys, __ATOMIC_ACQUIRE);
  n = n < sc::kMaxKeys ? n : sc::kMaxKeys;  // one bound for every hint, damaged count or not
  const _ScPlan::Field *field = plan->fields;
  const _ScPlan::Field *const end = field + plan->n_fields;
  const uint64_t *hint = ref->key_hints;
  for (; field != end; field++, hint++) {
    const uint64_t k = __atomic_load_n(hint, __ATOMIC_RELAXED);
    if (G_UNLIKELY(k >= n || !slot_is<kWords>(slot->keys[k], *field))) return false;
    // 4 and 8 bytes (the position queries' sizes) only: another size would need a call,
    // and with it a stack frame for every read. Plans with other sizes read through
    // read_plan.
    const uint64_t word = load_word(slot->keys[k].value);
    if (G_LIKELY(field->size == 4))
      memcpy(out + field->offset, &word, 4);
    else if (field->size == 8)
      memcpy(out + field->offset, &word, 8);
    else
      return false;
  }
  sc::load_fence();
  return __atomic_load_n(&slot->seq, __ATOMIC_RELAXED) == before;
}

// read_hinted on the group's hinted slot when the range still holds the file the ref was
// resolved in (its generation is the range's counter, which moves with every swap) and that
// file is not marked replaced. Every other case, and any failure, is left to the full read.
template <uint32_t kWords>
inline bool read_fast(const ScGroupRef *ref, const ScPlan *plan, char *out) {
  const uint32_t seq = sc::region_seq.load(std::memory_order_acquire);
  const uint64_t hint = __atomic_load_n(&ref->group_hint, __ATOMIC_RELAXED);
  // A hint is made only while the range holds a usable file, and its generation is even:
  // a match means that file is still there (an odd counter, a swap under way, matches none).
  if (G_UNLIKELY((hint >> 32) != seq || (hint & kHintValid) == 0)) return false;
  const void *base = sc::region.load(std::memory_order_relaxed);
  if (G_UNLIKELY(sc::is_marked_replaced(base))) return false;
  const GroupSlot *slot =
      sc::group_at(const_cast<void *>(base), static_cast<uint32_t>(hint & (kHintValid - 1)));
  if (!read_hinted<kWords>(slot, ref, plan, out)) return false;
#if defined(__SANITIZE_THREAD__)
  return sc::region_seq.load(std::memory_order_acquire) == seq;
#else
  return sc::region_seq.load(std::memory_order_relaxed) == seq;  // after read_hinted's fence
#endif
}

// A leaf function of its own, without calls: it needs no stack frame. Plans of keys of 8 to
// 23 bytes share one loop (comparing a word that is zero on both sides for the shorter
// ones): one copy fewer of the loop costs less than the load it saves.
G_GNUC_NO_INLINE bool read_fast_words(const ScGroupRef *ref, const ScPlan *plan, char *out) {
  switch (plan->words) {
    case 1:
      return read_fast<1>(ref, plan, out);
    case 2:
    case 3:
      return read_fast<3>(ref, plan, out);
    default:
      return read_fast<kNameWords>(ref, plan, out);
  }
}

int read_plan_words(const GroupSlot *slot, ScGroupRef *ref, const ScPlan *plan, void *record) {
  switch (plan->words) {
    case 1:
      return read_plan<1>(slot, ref, plan, record);
    case 2:
      return read_plan<2>(slot, ref, plan, record);
    case 3:
      return read_plan<3>(slot, ref, plan, record);
    default:
      return read_plan<kNameWords>(slot, ref, plan, record);
  }
}

// Everything but the fast read: the first read of a ref, a new file in the range, a key that
// moved, a writer mid-update, no cache.
G_GNUC_NO_INLINE int read_full(ScGroupRef *ref, const ScPlan *plan, void *record) {
  return sc::with_cache([&](const ReadGuard &guard) {
    const GroupSlot *slot = resolve_group(ref, guard);
    if (slot == nullptr) return 0;
    return read_plan_words(slot, ref, plan, record);
  });
}

}  // namespace

extern "C" {

ScPlan *sc_plan_new(const ScField *fields, int n_fields) {
  g_return_val_if_fail(fields != NULL, NULL);
  g_return_val_if_fail(n_fields >= 1 && n_fields <= SC_MAX_KEYS, NULL);
  auto *plan = g_new0(ScPlan, 1);
  plan->n_fields = n_fields;
  for (int i = 0; i < n_fields; i++) {
    const ScField &f = fields[i];
    size_t len = f.key != nullptr ? strnlen(f.key, sc::kNameSize) : 0;
    if (len == 0 || len == sc::kNameSize || f.size <= 0 ||
        static_cast<uint32_t>(f.size) > sc::kValueSize) {
      g_return_if_fail_warning(nullptr, G_STRFUNC, "a key of 1 to 31 bytes, a size of 1 to 32");
      g_free(plan);
      return nullptr;
    }
    _ScPlan::Field &out = plan->fields[i];
    memcpy(out.name, f.key, len);  // the rest stays zero: the NUL padding
    memset(plan->masks[i], 0xff, len + 1);
    out.size = static_cast<uint32_t>(f.size);
    out.offset = f.offset;
    const auto words = static_cast<uint32_t>(len / 8 + 1);
    if (words > plan->words) plan->words = words;
  }
  return plan;
}

void sc_plan_free(ScPlan *plan) { g_free(plan); }

void sc_group_ref_init(ScGroupRef *ref, const char *group) {
  g_return_if_fail(ref != NULL);
  g_return_if_fail(group != NULL);
  memset(ref, 0, sizeof(*ref));
  // An over-long name is kept unterminated in the last byte's place, so it finds nothing.
  size_t len = strnlen(group, sizeof(ref->group));
  memcpy(ref->group, group, len < sizeof(ref->group) ? len : sizeof(ref->group) - 1);
  if (len >= sizeof(ref->group)) ref->group[0] = '\0';
}

int sc_read_fields(ScGroupRef *ref, const ScPlan *plan, void *record) {
  g_return_val_if_fail(ref != NULL && plan != NULL && record != NULL, -1);
  if (G_LIKELY(read_fast_words(ref, plan, static_cast<char *>(record)))) return plan->n_fields;
  return read_full(ref, plan, record);
}

}  // extern "C"
