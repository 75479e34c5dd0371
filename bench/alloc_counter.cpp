// SPDX-License-Identifier: LGPL-2.1-or-later
// Counting allocator: the executable defines malloc, calloc, realloc and free, so every
// shared library of the process (GLib included: 2.74's g_malloc calls the system malloc)
// resolves to these, which count and forward to glibc's own entry points. GSlice keeps its
// own magazines unless G_SLICE=always-malloc is set before GLib starts; scripts/bench sets
// it for the allocation pass so that slice allocations are counted as well.
#include "alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> process_allocations{0};
std::atomic<std::int64_t> live_bytes{0};
// Initial-exec TLS of the executable: usable from the first allocation of every thread.
thread_local std::uint64_t thread_allocations = 0;

inline void count_allocation(void *pointer) {
  if (pointer == nullptr || !counting.load(std::memory_order_relaxed)) return;
  thread_allocations++;
  process_allocations.fetch_add(1, std::memory_order_relaxed);
  live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                       std::memory_order_relaxed);
}

inline void count_release(void *pointer) {
  if (pointer == nullptr || !counting.load(std::memory_order_relaxed)) return;
  live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                       std::memory_order_relaxed);
}

}  // namespace

// Sanitizer builds bring their own allocator; counting is left out there.
#ifndef VELMORA_BENCH_NO_INTERPOSE
extern "C" {

void *malloc(size_t size) {
  void *pointer = __libc_malloc(size);
  count_allocation(pointer);
  return pointer;
}

void *calloc(size_t count, size_t size) {
  void *pointer = __libc_calloc(count, size);
  count_allocation(pointer);
  return pointer;
}

void *realloc(void *pointer, size_t size) {
  count_release(pointer);
  void *moved = __libc_realloc(pointer, size);
  count_allocation(moved);
  return moved;
}

void free(void *pointer) {
  count_release(pointer);
  __libc_free(pointer);
}

}  // extern "C"
#endif

namespace bench_alloc {

bool Available() {
#ifdef VELMORA_BENCH_NO_INTERPOSE
  return false;
#else
  return true;
#endif
}

void SetCounting(bool on) { counting.store(on, std::memory_order_seq_cst); }
std::uint64_t ThreadAllocations() { return thread_allocations; }
std::uint64_t ProcessAllocations() { return process_allocations.load(); }
std::int64_t LiveBytes() { return live_bytes.load(); }

}  // namespace bench_alloc
