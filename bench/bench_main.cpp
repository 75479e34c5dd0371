// SPDX-License-Identifier: LGPL-2.1-or-later
// velmora_bench: the benchmark suite of libvelmora. Run it through scripts/bench, which
// starts a private system bus and the simulator and runs the passes one process each:
//
//   velmora_bench --pass=memory  --figures=FILE
//   velmora_bench --pass=timing  --figures=FILE [Google Benchmark flags]
//   velmora_bench --pass=alloc   --figures=FILE
//   velmora_bench --pass=typed   --figures=FILE   (libvelmora-glib against the raw ABI)
//   velmora_bench --pass=floor   (starts its own peer; the simulator must not run)
//   velmora_bench --report=FILE [--markdown=OUT]   (summary of the figures of every pass)
//   velmora_bench --pass=profile --path=NAME [--count=N]
//       runs one path N times and nothing else, for perf, strace or callgrind
//
// --quick cuts every iteration count by ten (a smoke run, not for figures).
#include <benchmark/benchmark.h>
#include <velmora.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "benchmarks.h"

namespace {

struct Options {
  std::string pass;
  std::string figures;
  std::string report;
  std::string markdown;
  std::string path;
  std::string count;
  bool quick = false;
};

// Takes the suite's own options out of argv; the rest goes to Google Benchmark.
Options ParseOptions(int *argc, char **argv) {
  Options options;
  int kept = 1;
  for (int i = 1; i < *argc; i++) {
    std::string arg = argv[i];
    auto value = [&](const char *prefix, std::string *out) {
      std::size_t n = std::strlen(prefix);
      if (arg.compare(0, n, prefix) != 0) return false;
      *out = arg.substr(n);
      return true;
    };
    if (value("--pass=", &options.pass) || value("--figures=", &options.figures) ||
        value("--report=", &options.report) || value("--markdown=", &options.markdown) ||
        value("--path=", &options.path) || value("--count=", &options.count))
      continue;
    if (arg == "--quick") {
      options.quick = true;
      continue;
    }
    argv[kept++] = argv[i];
  }
  *argc = kept;
  argv[kept] = nullptr;
  return options;
}

int Report(const Options &options) {
  std::vector<bench::Figure> figures = bench::ReadFigures(options.report);
  if (figures.empty()) {
    std::fprintf(stderr, "velmora_bench: no figures in %s\n", options.report.c_str());
    return 1;
  }
  std::printf("\nvelmora benchmark summary (median / p99; ratio = library / baseline median)\n");
  bench::PrintSummary(figures);
  if (!options.markdown.empty()) {
    std::ofstream out(options.markdown);
    out << bench::FiguresMarkdown(figures);
  }
  int missed = 0;
  for (const auto &f : figures)
    if (f.verdict == "MISSED" || f.verdict == "failed") missed++;
  std::printf("\n%d of the targets missed or failed\n", missed);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options options = ParseOptions(&argc, argv);
  if (!options.report.empty()) return Report(options);

  // Never run against the machine's own system bus.
  const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    std::fprintf(stderr,
                 "velmora_bench: DBUS_SYSTEM_BUS_ADDRESS is not set; run it through "
                 "scripts/bench, which starts a private bus and the simulator\n");
    return 2;
  }
  if (options.pass.empty()) options.pass = "timing";
  bench::Plan plan;
  plan.quick = options.quick;
  if (options.pass == "floor") return bench::RunFloorPass(plan);
  // A path against the floor peer, which takes the simulator's place on the bus.
  if (options.pass == "profile" && options.path.rfind("floor-", 0) == 0)
    return bench::RunFloorProfile(
        options.path, options.count.empty() ? 100000 : std::atoi(options.count.c_str()));
  bench::SetFiguresFile(options.figures);
  if (!bench::WaitForBusName(BENCH_SOCKET_NAME, 10000)) {
    std::fprintf(stderr, "velmora_bench: the simulator is not on the bus\n");
    return 2;
  }

  int result = 0;
  if (options.pass == "typed") {
    // The typed library's client initialises and cleans up the C library itself.
    result = bench::RunTypedPass(plan);
    if (options.figures.empty()) bench::PrintSummary(bench::RecordedFigures());
    return result;
  }
  if (options.pass == "memory") {
    result = bench::RunMemoryPass();
  } else if (options.pass == "timing") {
    velmora_init();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    bench::RegisterTimingBenchmarks(plan);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } else if (options.pass == "profile") {
    velmora_init();
    int count = options.count.empty() ? 10000 : std::atoi(options.count.c_str());
    result = bench::RunProfilePath(options.path, count);
  } else if (options.pass == "alloc") {
    velmora_init();
    result = bench::RunAllocationPass(plan);
  } else {
    std::fprintf(stderr, "velmora_bench: unknown pass \"%s\"\n", options.pass.c_str());
    return 2;
  }
  velmora_cleanup();
  if (options.figures.empty()) bench::PrintSummary(bench::RecordedFigures());
  return result;
}
