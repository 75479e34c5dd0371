/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Counting allocator of the benchmark binary: malloc, calloc and realloc of the whole
// process are counted while counting is on (see alloc_counter.cpp).
#ifndef VELMORA_BENCH_ALLOC_COUNTER_H
#define VELMORA_BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace bench_alloc {

// False in sanitizer builds, where the sanitizer's allocator is left alone.
bool Available();
// Turns counting on or off for the whole process. Off, the allocator only forwards.
void SetCounting(bool on);
// Allocations (malloc, calloc, realloc, the C++ operators through them) made by the calling
// thread while counting was on.
std::uint64_t ThreadAllocations();
// Allocations made by every thread while counting was on.
std::uint64_t ProcessAllocations();
// Heap bytes allocated minus bytes freed while counting was on (usable sizes).
std::int64_t LiveBytes();

}  // namespace bench_alloc

#endif
