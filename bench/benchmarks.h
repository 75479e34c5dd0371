/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The three passes of the suite, each run in a process of its own by scripts/bench.
#ifndef VELMORA_BENCH_BENCHMARKS_H
#define VELMORA_BENCH_BENCHMARKS_H

#include <string>

namespace bench {

// Iteration counts: full, or a short smoke run.
struct Plan {
  bool quick = false;
  int Scaled(int full) const { return quick ? (full / 10 > 20 ? full / 10 : 20) : full; }
};

// Timing pass: registers the Google Benchmark cases (run by the caller).
void RegisterTimingBenchmarks(const Plan &plan);
// Allocation pass: allocations per call of every query and command, library and raw.
int RunAllocationPass(const Plan &plan);
// Memory pass: resident memory before and after velmora_init and with 64 channels
// connected. Must be the first thing the process does with the library.
int RunMemoryPass();
// Floor pass: the socket channel against a floor-speed peer that it starts itself, next to
// the raw transport; prints a markdown table. Needs the socket bus name free (no simulator).
int RunFloorPass(const Plan &plan);
// Typed pass: libvelmora-glib next to the raw C ABI calls it makes, in interleaved blocks;
// makes its own VelmoraClient (which initialises the C library). Uses the simulator's
// control interface (SetDelay, GetCalls).
int RunTypedPass(const Plan &plan);
// Profile pass: one path (bus-lib, bus-raw, sync-lib, sync-raw, async-lib, async-raw,
// threads16-lib, status-lib, status-bare, moving-lib, moving-bare, event-lib, event-raw) count
// times.
int RunProfilePath(const std::string &path, int count);
// Profile pass against the floor peer (no simulator running): floor-async<window>-lib|raw
// (count pipelined requests) and floor-threads<n>-lib|raw (count synchronous commands shared
// by n threads).
int RunFloorProfile(const std::string &path, int count);

}  // namespace bench

#endif
