/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Status cache: named groups of named values in shared memory, kept current by one writer
 * process and read lock-free by many readers. See docs/status-cache.md. */
#ifndef VELMORA_STATUS_CACHE_H
#define VELMORA_STATUS_CACHE_H

#include <glib.h>

G_BEGIN_DECLS

/* The library is built with hidden symbols; what this header declares is its API. */
#pragma GCC visibility push(default)

/* Environment variable naming the cache folder (default STATUS_CACHE_DEFAULT_DIR). */
#define STATUS_CACHE_DIR_ENV "VELMORA_STATUS_CACHE_DIR"
#define STATUS_CACHE_DEFAULT_DIR "/run/velmora/statuscache"

/* Fixed limits of the cache file (docs/status-cache.md). */
#define SC_NAME_MAX 31    /* bytes of a group name or key, without the NUL */
#define SC_VALUE_MAX 32   /* bytes of one value */
#define SC_MAX_KEYS 32    /* keys per group */
#define SC_MAX_GROUPS 128 /* groups per cache */

/* One request entry of a read. */
typedef struct {
  const char *key;
  gint32 size;       /* bytes destination holds */
  void *destination; /* where the value is written */
  gint32 aux;        /* reserved, callers set 0 */
} StatusCacheEntry;

/* Reads group into the destinations of the NULL-terminated list entries from one consistent
 * snapshot. flags must be 0. Returns the number of entries delivered: an entry whose key the
 * group lacks, or whose stored size differs from its size, is not delivered. A missing cache
 * or group gives 0, a torn or unreadable one a negative result. Takes no lock and makes no
 * system call once the cache is mapped. */
int sc_get_group(const char *group, StatusCacheEntry **entries, int flags);

/* ---- Prepared reads ----
 * For a caller that reads the same keys of the same group again and again (the position
 * queries): the keys are given once, as a plan, and the group's slot and each key's slot are
 * resolved on the first read and kept in an ScGroupRef. Every read checks each key at its
 * slot (whatever the group's layout word holds) and copies the value from there; only a key
 * that has moved is looked for among the group's keys again. */

/* One field of a prepared read: key, byte count (1..SC_VALUE_MAX) and where in the
 * caller's record the value goes. */
typedef struct {
  const char *key;
  gint32 size;
  gsize offset;
} ScField;

typedef struct _ScPlan ScPlan;

/* A plan of n_fields (1..SC_MAX_KEYS) fields; the key strings are copied. NULL (with a
 * critical) for a field that no cache can hold. Immutable: any number of threads may read
 * with one plan at once. */
ScPlan *sc_plan_new(const ScField *fields, int n_fields);
void sc_plan_free(ScPlan *plan);

/* Where a group was last found, for one plan; fill with sc_group_ref_init. Reads through
 * one ref may run in several threads at once: what it holds is only a hint, checked on every
 * read. The fields are private. */
typedef struct {
  char group[SC_NAME_MAX + 1];
  guint64 group_hint;
  guint64 key_hints[SC_MAX_KEYS];
} ScGroupRef;

/* Sets up ref for group (1..SC_NAME_MAX bytes; a longer name matches no group). */
void sc_group_ref_init(ScGroupRef *ref, const char *group);

/* Reads the plan's fields of ref's group into record from one consistent snapshot, copying
 * only those fields. Returns the number of fields delivered, as sc_get_group does (0 for a
 * missing cache or group, negative for a torn or unusable one). The record's bytes at the
 * plan's offsets are unspecified unless every field was delivered. No lock, no system call
 * and no allocation once the cache is mapped and the ref resolved. */
int sc_read_fields(ScGroupRef *ref, const ScPlan *plan, void *record);

/* One stored value, as sc_read_group_items hands it out. */
typedef struct {
  char key[SC_NAME_MAX + 1];
  gint32 size;
  guint8 value[SC_VALUE_MAX];
} ScItem;

/* Copies up to max_items values of group, whatever their keys and sizes, from one
 * consistent snapshot. Returns the number of items copied, 0 for a missing cache or group,
 * negative for a torn or unreadable one. For tools; the queries use sc_get_group. */
int sc_read_group_items(const char *group, ScItem *items, int max_items);

/* Copies the names of up to max_names groups into names. Returns the number of groups the
 * cache holds (may exceed max_names), 0 without a cache, negative for an unreadable one. */
int sc_list_groups(char (*names)[SC_NAME_MAX + 1], int max_names);

/* Drops this process's mapping of the cache, so that the next read opens the cache afresh
 * (tests, tools). Safe against concurrent reads: a mapping in use is released by a later
 * call once its readers are done. */
void sc_reader_reset(void);

/* ---- Writer side ---- */

typedef struct _ScWriter ScWriter;

typedef struct {
  const char *key;
  gint32 size;
  const void *value;
} ScValue;

/* Creates (or recreates) the cache in dir (NULL: the environment variable, else the default
 * folder), marking any earlier cache there as replaced so readers move to the new one. */
ScWriter *sc_writer_new(const char *dir, GError **error);
/* Opens the cache in dir (as above) for update, keeping the groups it holds; creates it as
 * sc_writer_new does when it is missing or unusable. */
ScWriter *sc_writer_open(const char *dir, GError **error);
/* Replaces the contents of group with values, atomically for readers. Keys are up to
 * SC_NAME_MAX bytes and unique, sizes 1..SC_VALUE_MAX, at most SC_MAX_KEYS values; a new
 * group needs a free slot of the SC_MAX_GROUPS. Writers of several processes may share one
 * cache: each update holds an advisory lock on the file. A writer whose cache has been
 * replaced by another writer's sc_writer_new moves to the new file first. */
gboolean sc_writer_set_group(ScWriter *writer, const char *group, const ScValue *values,
                             gsize n_values, GError **error);
void sc_writer_free(ScWriter *writer);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(ScWriter, sc_writer_free)

#pragma GCC visibility pop

G_END_DECLS

#endif
