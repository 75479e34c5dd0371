/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The bus layer's table of subscriptions by id (dbus_state.subscriber_table), inline for the
// subscribe and unsubscribe paths.
#ifndef VELMORA_SUBSCRIBER_TABLE_H
#define VELMORA_SUBSCRIBER_TABLE_H

#include <glib.h>

#include "dbus/dbus_internal.h"

// Subscription id -> record: open addressing with linear probing over a power-of-two array,
// at most half full. It grows and never shrinks, so that subscribing and ending many
// subscriptions in turn costs no rehashing (a GHashTable resizes each way as it fills and
// empties); a removal shifts the entries after it back rather than leaving a tombstone, so
// a lookup stops at the first free slot. GDBus numbers subscriptions from 1: id 0 marks a
// free slot. Guarded by bus_lock, as the dbus_state field that holds it.
struct SubscriberTable {
  struct Slot {
    guint id;
    SubscriberRecord *record;
  };
  Slot *slots;
  guint shift;  // 32 - log2(capacity)
  guint mask;   // capacity - 1
  guint count;
};

namespace subscriber_table {

constexpr guint kMinBits = 4;

// Fibonacci hashing: GDBus's ids are consecutive, this spreads them over the array.
inline guint home_slot(const SubscriberTable *t, guint id) {
  return static_cast<guint>((id * 2654435769u) >> t->shift) & t->mask;
}

// The slot that holds id, or the free slot where the probe for it stops.
inline guint probe(const SubscriberTable *t, guint id) {
  guint i = home_slot(t, id);
  while (t->slots[i].id != 0 && t->slots[i].id != id) i = (i + 1) & t->mask;
  return i;
}

inline SubscriberTable *create() {
  auto *t = g_new0(SubscriberTable, 1);
  t->slots = g_new0(SubscriberTable::Slot, 1u << kMinBits);
  t->shift = 32 - kMinBits;
  t->mask = (1u << kMinBits) - 1;
  return t;
}

inline void destroy(SubscriberTable *t) {
  g_free(t->slots);
  g_free(t);
}

inline void grow(SubscriberTable *t) {
  const SubscriberTable::Slot *old = t->slots;
  const guint old_capacity = t->mask + 1;
  t->slots = g_new0(SubscriberTable::Slot, 2 * old_capacity);
  t->mask = 2 * old_capacity - 1;
  t->shift--;
  for (guint i = 0; i < old_capacity; i++)
    if (old[i].id != 0) t->slots[probe(t, old[i].id)] = old[i];
  g_free(const_cast<SubscriberTable::Slot *>(old));
}

// Adds id (not 0) with record (not NULL), or replaces the record id has.
inline void insert(SubscriberTable *t, guint id, SubscriberRecord *record) {
  if (2 * (t->count + 1) > t->mask + 1) grow(t);
  const guint i = probe(t, id);
  if (t->slots[i].id == 0) t->count++;
  t->slots[i] = {id, record};
}

inline SubscriberRecord *lookup(const SubscriberTable *t, guint id) {
  if (id == 0) return nullptr;
  return t->slots[probe(t, id)].record;  // a free slot's record is NULL
}

// Takes id's entry out; NULL when there is none.
inline SubscriberRecord *take(SubscriberTable *t, guint id) {
  if (id == 0) return nullptr;
  guint hole = probe(t, id);
  SubscriberRecord *record = t->slots[hole].record;
  if (record == nullptr) return nullptr;
  t->count--;
  // Shift back every entry of the run after the hole whose home slot does not lie
  // (cyclically) between the hole and the entry: its probe would stop at the hole otherwise.
  for (guint j = (hole + 1) & t->mask; t->slots[j].id != 0; j = (j + 1) & t->mask) {
    const guint home = home_slot(t, t->slots[j].id);
    if (((j - home) & t->mask) >= ((j - hole) & t->mask)) {
      t->slots[hole] = t->slots[j];
      hole = j;
    }
  }
  t->slots[hole] = {0, nullptr};
  return record;
}

}  // namespace subscriber_table

#endif
