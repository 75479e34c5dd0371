/* Status cache: named groups of named values in shared memory, kept current by one writer
 * process and read lock-free by many readers. See docs/status-cache.md. */
#ifndef VELMORA_STATUS_CACHE_H
#define VELMORA_STATUS_CACHE_H

#include <glib.h>

G_BEGIN_DECLS

/* Environment variable naming the cache folder (default STATUS_CACHE_DEFAULT_DIR). */
#define STATUS_CACHE_DIR_ENV "VELMORA_STATUS_CACHE_DIR"
#define STATUS_CACHE_DEFAULT_DIR "/run/velmora/statuscache"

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
/* Replaces the contents of group with values, atomically for readers. */
gboolean sc_writer_set_group(ScWriter *writer, const char *group, const ScValue *values,
                             gsize n_values, GError **error);
void sc_writer_free(ScWriter *writer);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(ScWriter, sc_writer_free)

G_END_DECLS

#endif
