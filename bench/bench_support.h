/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Support of the benchmark suite: timing samples and their statistics, the figures a run
// records, the raw transports the library is compared with, and the private environment
// (bus address, configuration) the suite runs in.
#ifndef VELMORA_BENCH_SUPPORT_H
#define VELMORA_BENCH_SUPPORT_H

#include <gio/gio.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "velmora_common/wire.h"

namespace bench {

// ---- Timing ----

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The idle gap before each request of the "gap" mode (outside the timed region).
constexpr int kGapMs = 10;
void SleepGap();

struct Stats {
  double median = NAN;
  double p99 = NAN;
  double mean = NAN;
  std::size_t count = 0;
};
// Nearest-rank median and 99th percentile of samples (any unit).
Stats Summarise(std::vector<double> samples);

// ---- Figures ----

// One row of the results: a library figure next to its baseline, with the target it is
// held to. NAN marks an empty cell.
struct Figure {
  std::string section;  // table the row belongs to
  std::string name;     // what was measured
  std::string unit;     // of value and base: "us", "ns", "req/s", "allocs/call", "KiB"
  double value = NAN;   // library: median (or the single figure)
  double value_p99 = NAN;
  std::string baseline;  // what the library is compared with
  double base = NAN;
  double base_p99 = NAN;
  double ratio = NAN;      // value / base
  double ratio_p99 = NAN;  // value_p99 / base_p99
  std::string target;      // the goal, as text
  std::string verdict;     // "met", "MISSED", "failed" or empty (no target)
};

// A row of a library figure next to its baseline: value and base summarised from samples in
// ns, shown in unit (unit_ns ns each); the ratios are those of the medians and of the p99s.
Figure CompareFigure(const std::string &section, const std::string &name, const std::string &unit,
                     double unit_ns, const Stats &value, const std::string &baseline,
                     const Stats &base);

// Where RecordFigure appends its rows (tab-separated); empty: nowhere.
void SetFiguresFile(const std::string &path);
// Keeps the row for the end-of-run summary and appends it to the figures file.
void RecordFigure(const Figure &figure);
const std::vector<Figure> &RecordedFigures();
// Reads the rows of a figures file.
std::vector<Figure> ReadFigures(const std::string &path);
// Prints the summary tables of figures to stdout.
void PrintSummary(const std::vector<Figure> &figures);
// The figures as Markdown tables.
std::string FiguresMarkdown(const std::vector<Figure> &figures);

std::string Verdict(bool met);

// The Coordinator's and the simulator's bus names come from velmora_common/wire.h. The
// socket channel's floor peer still spells this one its own way.
#define BENCH_SOCKET_NAME VELMORA_BUS_SOCKET_NAME

// The process's shared system-bus connection (the one the library uses too); borrowed.
GDBusConnection *SystemBus();
// Waits until name has an owner on the system bus.
bool WaitForBusName(const char *name, int timeout_ms);
// Runs every source of the thread-default main context that is ready, without blocking.
void DrainMainContext();

// ---- Raw transports ----

// "GetSocket" of a channel, called directly on the connection; the socket path, or empty.
std::string RawGetSocketPath(int channel);

// The library's request frame of a queue command (0, code 28, seq, payload length, payload)
// wrapped in the transport frame (length, tag), byte for byte as the library sends it.
std::vector<std::uint8_t> QueueRequestFrame(std::uint32_t tag, std::uint32_t sequence,
                                            const char *caller_tag, std::int32_t caller_number,
                                            std::int32_t queue_value);

// A plain blocking Unix stream socket speaking the transport framing.
class RawSocket {
 public:
  RawSocket() = default;
  ~RawSocket();
  RawSocket(const RawSocket &) = delete;
  RawSocket &operator=(const RawSocket &) = delete;

  bool Connect(const std::string &path);
  void Close();
  bool WriteAll(const std::uint8_t *bytes, std::size_t length);
  // Reads one whole frame: its tag and body (reusing body's storage).
  bool ReadFrame(std::uint32_t *tag, std::vector<std::uint8_t> *body);

  // The same, with the system calls the library's socket client makes: the frame goes out
  // with sendmsg (header and body as two pieces); the reply is read with non-blocking recv
  // calls of 1 byte, then 7, then the body, each waiting in poll() when nothing is there.
  // For telling the cost of that pattern from the rest of the library's work.
  bool WriteLikeClient(const std::uint8_t *frame, std::size_t length);
  bool ReadFrameLikeClient(std::uint32_t *tag, std::vector<std::uint8_t> *body);

 private:
  bool ReadExact(std::uint8_t *bytes, std::size_t length);
  bool RecvExact(std::uint8_t *bytes, std::size_t length);
  int fd_ = -1;
  // Bytes read ahead of the frame being parsed.
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0, end_ = 0;
};

// ---- Process figures ----

// Resident set size of this process in KiB (VmRSS), or -1.
long ResidentKiB();

}  // namespace bench

#endif
