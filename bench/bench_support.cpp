// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bench_support.h"

#include <errno.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace bench {

// Turns timing samples into medians and p99 values, keeps and prints the resulting figures, and
// provides the raw D-Bus and socket access the library is compared with. RecordFigure stores a
// figure in memory and, once SetFiguresFile has named a file, appends it there as a tab-separated
// line; ReadFigures loads such a file in a later process, and both summary writers render from the
// same rows. The figure list and path are plain globals without a lock. RawSocket has two ways of
// reading: one goes through its own buffer, the other straight to the socket, so a connection
// should stick to one of them.
void SleepGap() { std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs)); }

// Takes the samples by value because it sorts them. An empty set returns early with only the count
// set, which also avoids dividing by zero for the mean.
Stats Summarise(std::vector<double> samples) {
  Stats stats;
  stats.count = samples.size();
  if (samples.empty()) return stats;
  std::sort(samples.begin(), samples.end());
  // Nearest-rank quantile: the result is a sample that was really measured, never an
  // interpolation. With 10 samples, 0.50 gives rank 5, index 4, and 0.99 gives ceil(9.9) = 10,
  // index 9, the maximum. The rank is clamped to 1..size before 1 is subtracted, so the index
  // stays in range.
  auto rank = [&](double q) {
    std::size_t index = static_cast<std::size_t>(std::ceil(q * samples.size()));
    return samples[std::min(samples.size(), std::max<std::size_t>(index, 1)) - 1];
  };
  stats.median = rank(0.50);
  stats.p99 = rank(0.99);
  double sum = 0;
  for (double s : samples) sum += s;
  stats.mean = sum / samples.size();
  return stats;
}

// ---- Figures ----

namespace {

std::string figures_path;
std::vector<Figure> recorded;

// Drops decimals as numbers grow: 1234.56 prints as 1235, 123.46 as 123.5 and 3.14159 as 3.14.
// Whole numbers such as 42 print without decimals at any size. NaN stands for a missing value and
// becomes a dash.
std::string Cell(double value) {
  if (std::isnan(value)) return "-";
  char text[64];
  double magnitude = std::fabs(value);
  if (magnitude >= 1000 || value == std::floor(value))
    std::snprintf(text, sizeof text, "%.0f", value);
  else if (magnitude >= 100)
    std::snprintf(text, sizeof text, "%.1f", value);
  else
    std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string RatioCell(double ratio) {
  if (std::isnan(ratio)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ratio);
  return text;
}

// File form of a number, six significant digits, so a figure read back can differ slightly from
// the recorded one: 1234567 is written as 1.23457e+06. NaN is spelled out by hand so that
// ParseField finds exactly the text it tests for.
std::string Field(double value) {
  if (std::isnan(value)) return "nan";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// An empty field also means a missing value; ReadFigures pads short lines with such fields.
double ParseField(const std::string &text) {
  if (text == "nan" || text.empty()) return NAN;
  return std::strtod(text.c_str(), nullptr);
}

// Median and p99 in one cell: "12.3 / 45.6".
std::string Pair(double median, double p99) {
  if (std::isnan(p99)) return Cell(median);
  return Cell(median) + " / " + Cell(p99);
}

// Sections in their order of first appearance, each with its rows.
std::vector<std::pair<std::string, std::vector<const Figure *>>> BySection(
    const std::vector<Figure> &figures) {
  // A vector searched linearly rather than a map, which would sort the sections by name and lose
  // their order. The rows point into the caller's figures, so that vector must outlive the result
  // and must not grow meanwhile.
  std::vector<std::pair<std::string, std::vector<const Figure *>>> sections;
  for (const Figure &f : figures) {
    auto it = std::find_if(sections.begin(), sections.end(),
                           [&](const auto &s) { return s.first == f.section; });
    if (it == sections.end()) {
      sections.push_back({f.section, {}});
      // push_back may have moved the elements, so the iterator is taken afresh.
      it = sections.end() - 1;
    }
    it->second.push_back(&f);
  }
  return sections;
}

// The cells must stay in the order and number of kHeader: PrintSummary sizes its width table from
// the header and indexes it by cell. Without a baseline name both baseline cells are dashes,
// whatever the base values hold.
std::vector<std::string> Columns(const Figure &f) {
  return {
      f.name,
      Pair(f.value, f.value_p99) + (f.unit.empty() ? "" : " " + f.unit),
      f.baseline.empty() ? "-" : f.baseline,
      f.baseline.empty() ? "-" : Pair(f.base, f.base_p99) + (f.unit.empty() ? "" : " " + f.unit),
      RatioCell(f.ratio),
      RatioCell(f.ratio_p99),
      f.target.empty() ? "-" : f.target,
      f.verdict.empty() ? "-" : f.verdict};
}

const std::vector<std::string> kHeader = {"measurement", "library (median / p99)",
                                          "baseline",    "baseline (median / p99)",
                                          "ratio",       "p99 ratio",
                                          "target",      "verdict"};

}  // namespace

std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

// Scales both sides by unit_ns: a median of 1500 with unit_ns 1000 is stored as 1.5. The ratios
// are taken from the unscaled values, since the unit cancels out; above 1 means a larger value
// than the baseline's.
Figure CompareFigure(const std::string &section, const std::string &name, const std::string &unit,
                     double unit_ns, const Stats &value, const std::string &baseline,
                     const Stats &base) {
  Figure f;
  f.section = section;
  f.name = name;
  f.unit = unit;
  f.value = value.median / unit_ns;
  f.value_p99 = value.p99 / unit_ns;
  f.baseline = baseline;
  f.base = base.median / unit_ns;
  f.base_p99 = base.p99 / unit_ns;
  f.ratio = value.median / base.median;
  f.ratio_p99 = value.p99 / base.p99;
  return f;
}

void SetFiguresFile(const std::string &path) { figures_path = path; }

// Keeps the figure in memory in any case, so that main can print a summary when no file was given.
// The file is opened in append mode and closed again for each figure, which lets passes in
// separate processes share it and keeps the lines already written if a later step dies.
void RecordFigure(const Figure &f) {
  recorded.push_back(f);
  if (figures_path.empty()) return;
  std::ofstream out(figures_path, std::ios::app);
  // Twelve fields, with the p99 ratio last, after the verdict; ReadFigures relies on this order.
  // Text is written unescaped, so a name, target or other text must not contain a tab or newline.
  out << f.section << '\t' << f.name << '\t' << f.unit << '\t' << Field(f.value) << '\t'
      << Field(f.value_p99) << '\t' << f.baseline << '\t' << Field(f.base) << '\t'
      << Field(f.base_p99) << '\t' << Field(f.ratio) << '\t' << f.target << '\t' << f.verdict
      << '\t' << Field(f.ratio_p99) << '\n';
}

const std::vector<Figure> &RecordedFigures() { return recorded; }

// A file that cannot be opened gives an empty list, the same as an empty file.
std::vector<Figure> ReadFigures(const std::string &path) {
  std::vector<Figure> figures;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Padding to twelve fields keeps the indexing below in range for a shorter line; its missing
    // numbers then become NaN and its missing texts stay empty.
    std::vector<std::string> fields;
    std::string field;
    std::istringstream split(line);
    while (std::getline(split, field, '\t')) fields.push_back(field);
    while (fields.size() < 12) fields.emplace_back();
    Figure f;
    f.section = fields[0];
    f.name = fields[1];
    f.unit = fields[2];
    f.value = ParseField(fields[3]);
    f.value_p99 = ParseField(fields[4]);
    f.baseline = fields[5];
    f.base = ParseField(fields[6]);
    f.base_p99 = ParseField(fields[7]);
    f.ratio = ParseField(fields[8]);
    f.target = fields[9];
    f.verdict = fields[10];
    f.ratio_p99 = ParseField(fields[11]);
    figures.push_back(f);
  }
  return figures;
}

void PrintSummary(const std::vector<Figure> &figures) {
  for (const auto &section : BySection(figures)) {
    // The header is row 0, so the column widths take it into account as well.
    std::vector<std::vector<std::string>> rows = {kHeader};
    for (const Figure *f : section.second) rows.push_back(Columns(*f));
    std::vector<std::size_t> width(kHeader.size(), 0);
    for (const auto &row : rows)
      for (std::size_t i = 0; i < row.size(); i++) width[i] = std::max(width[i], row[i].size());
    std::printf("\n== %s ==\n", section.first.c_str());
    for (std::size_t r = 0; r < rows.size(); r++) {
      for (std::size_t i = 0; i < rows[r].size(); i++)
        std::printf("%-*s%s", static_cast<int>(width[i]), rows[r][i].c_str(),
                    i + 1 < rows[r].size() ? "  " : "\n");
      if (r == 0) {
        // Each column counts its width plus a two-space gap, and the last has no gap, hence the
        // minus 2: widths 5 and 3 give 7 + 5 - 2 = 10 dashes.
        std::size_t total = 0;
        for (std::size_t w : width) total += w + 2;
        std::printf("%s\n", std::string(total - 2, '-').c_str());
      }
    }
  }
  std::fflush(stdout);
}

// One table per section, made of the same cells as the printed summary. Cells are not escaped, so
// a pipe character in a name would split its column.
std::string FiguresMarkdown(const std::vector<Figure> &figures) {
  std::ostringstream md;
  for (const auto &section : BySection(figures)) {
    md << "\n### " << section.first << "\n\n|";
    for (const auto &h : kHeader) md << ' ' << h << " |";
    md << "\n|";
    for (std::size_t i = 0; i < kHeader.size(); i++) md << "---|";
    md << '\n';
    for (const Figure *f : section.second) {
      md << '|';
      for (const auto &c : Columns(*f)) md << ' ' << c << " |";
      md << '\n';
    }
  }
  return md.str();
}

// ---- Bus ----

GDBusConnection *SystemBus() {
  // A static local, so the connection is made once on first use, even if several threads ask at
  // the same time. g_error ends the process, so callers never see a null connection.
  static GDBusConnection *bus = [] {
    g_autoptr(GError) error = nullptr;
    GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (connection == nullptr) g_error("cannot reach the system bus: %s", error->message);
    // The suite's bus is stopped after the run; never let that end the process early.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;  // kept for the life of the process
  }();
  return bus;
}

// Polls until the name has an owner or the time is up. The deadline is checked only between calls,
// and a call may take up to 2 seconds, so the wait can run past timeout_ms. A timeout of zero or
// less returns false without asking.
bool WaitForBusName(const char *name, int timeout_ms) {
  gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (g_get_monotonic_time() < deadline) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        SystemBus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    // A failed call leaves this FALSE and is simply retried, so a bus daemon that is slow to
    // answer does not end the wait.
    gboolean has = FALSE;
    if (reply != nullptr) g_variant_get(reply, "(b)", &has);
    if (has) return true;
    g_usleep(10000);
  }
  return false;
}

// Dispatches what is ready on the default main context and returns as soon as nothing is; FALSE
// keeps it from blocking. Callbacks run in the calling thread.
void DrainMainContext() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Asks for a channel's socket path with a direct bus call, without the library. Returns an empty
// string on failure, after printing the reason.
std::string RawGetSocketPath(int channel) {
  g_autofree gchar *path = g_strdup_printf(VELMORA_BUS_SOCKET_PATH_FORMAT, channel);
  g_autoptr(GUnixFDList) fds = nullptr;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_with_unix_fd_list_sync(
      SystemBus(), VELMORA_BUS_SOCKET_NAME, path, VELMORA_BUS_SOCKET_INTERFACE,
      VELMORA_METHOD_GET_SOCKET, nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &fds, nullptr, &error);
  if (reply == nullptr) {
    g_printerr("GetSocket of channel %d failed: %s\n", channel, error->message);
    return {};
  }
  const gchar *socket_path = nullptr;
  // &s borrows the text from reply, which is released when the function ends; the returned
  // std::string is a copy made before that.
  g_variant_get(reply, "(&s)", &socket_path);
  return socket_path;  // the handed-out descriptor closes with fds
}

// Builds a complete queue request, transport header included. The sizes nest: for a caller tag of
// 5 characters the payload is 4 + 5 + 8 = 17, the body length 16 + 17 = 33, and the frame 8 + 33 =
// 41 bytes. The 16 are the four words between transport header and payload.
std::vector<std::uint8_t> QueueRequestFrame(std::uint32_t tag, std::uint32_t sequence,
                                            const char *caller_tag, std::int32_t caller_number,
                                            std::int32_t queue_value) {
  std::vector<std::uint8_t> frame;
  auto put = [&](std::uint32_t v) {
    // Low byte first whatever the host's byte order, so 28 becomes the bytes 28, 0, 0, 0.
    for (int i = 0; i < 4; i++) frame.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::uint32_t text = static_cast<std::uint32_t>(std::strlen(caller_tag));
  const std::uint32_t payload = 4 + text + 8;
  put(16 + payload);  // transport: body length
  put(tag);           // transport: tag
  put(0);             // request: leading field
  put(28);            // request: command code (queue)
  put(sequence);
  put(payload);
  put(text);
  // The text follows its length without a terminator or padding, so the words after it may be
  // unaligned.
  frame.insert(frame.end(), caller_tag, caller_tag + text);
  put(static_cast<std::uint32_t>(caller_number));
  put(static_cast<std::uint32_t>(queue_value));
  return frame;
}

// ---- Raw socket ----

RawSocket::~RawSocket() { Close(); }

// Can be called again on the same object: an earlier connection is closed first.
bool RawSocket::Connect(const std::string &path) {
  Close();
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Room for the terminating zero is required, as the copy below includes it.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    Close();
    return false;
  }
  // Resetting both positions discards bytes left from an earlier connection, which would otherwise
  // be read as the start of a new frame.
  buffer_.assign(64 * 1024, 0);
  start_ = end_ = 0;
  return true;
}

// Setting fd_ to -1 makes a second call harmless, which matters because Connect and the destructor
// both call it.
void RawSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Continues after short writes and interruptions. When it returns false, part of the data may
// already have been sent, so the stream cannot be used for another frame.
bool RawSocket::WriteAll(const std::uint8_t *bytes, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(fd_, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads from the socket only when the buffer is used up. If one read brings 100 bytes, an 8-byte
// header and the next 92 bytes are served from memory, which is what makes reading pipelined
// replies cheap. End of stream counts as failure.
bool RawSocket::ReadExact(std::uint8_t *bytes, std::size_t length) {
  while (length > 0) {
    if (start_ == end_) {
      ssize_t n = read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t take = std::min(length, end_ - start_);
    std::memcpy(bytes, buffer_.data() + start_, take);
    start_ += take;
    bytes += take;
    length -= take;
  }
  return true;
}

// The 8-byte header holds the body length and then the tag, both low byte first. After a false
// return the position within the stream is unknown, so the connection should be closed.
bool RawSocket::ReadFrame(std::uint32_t *tag, std::vector<std::uint8_t> *body) {
  std::uint8_t header[8];
  if (!ReadExact(header, sizeof header)) return false;
  auto u32 = [](const std::uint8_t *p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  };
  std::uint32_t length = u32(header);
  *tag = u32(header + 4);
  // Checked before the resize, so a corrupt length cannot ask for gigabytes; exactly 1 MiB still
  // passes.
  if (length > (1u << 20)) return false;
  body->resize(length);
  return ReadExact(body->data(), length);
}

// Sends header and body as two pieces in one sendmsg call. MSG_NOSIGNAL turns a closed peer into
// an error instead of SIGPIPE, and MSG_DONTWAIT makes a full socket buffer fail at once rather
// than wait.
bool RawSocket::WriteLikeClient(const std::uint8_t *frame, std::size_t length) {
  if (length < 8) return false;
  iovec pieces[2] = {{const_cast<std::uint8_t *>(frame), 8},
                     {const_cast<std::uint8_t *>(frame) + 8, length - 8}};
  msghdr message = {};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(length)) return true;
  if (n < 0) return false;
  // After a partial send the remainder has to follow, or the peer would take the next frame for
  // the rest of this one. It goes through write, which may block.
  return WriteAll(frame + n, length - static_cast<std::size_t>(n));
}

// Tries recv first and polls only when nothing is there, so data that has already arrived costs no
// extra call. It bypasses the object's buffer and waits without a time limit. A length of 0
// succeeds at once.
bool RawSocket::RecvExact(std::uint8_t *bytes, std::size_t length) {
  while (length > 0) {
    ssize_t n = recv(fd_, bytes, length, MSG_DONTWAIT);
    if (n > 0) {
      bytes += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd ready = {fd_, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

bool RawSocket::ReadFrameLikeClient(std::uint32_t *tag, std::vector<std::uint8_t> *body) {
  // As the library's client does for a reply it has just asked for: wait in poll, then one
  // recv of whatever has arrived into a 4 KiB inbox, which usually holds header and body.
  pollfd ready = {fd_, POLLIN, 0};
  if (poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
  std::uint8_t inbox[4096];
  ssize_t got;
  do {
    got = recv(fd_, inbox, sizeof inbox, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  std::size_t have = static_cast<std::size_t>(got);
  // A first recv may end inside the header: with 5 bytes there, 3 more are fetched behind them.
  // Setting have to 8 afterwards keeps have - 8 from wrapping around.
  if (have < 8 && !RecvExact(inbox + have, 8 - have)) return false;
  if (have < 8) have = 8;
  std::uint32_t length = std::uint32_t{inbox[0]} | std::uint32_t{inbox[1]} << 8 |
                         std::uint32_t{inbox[2]} << 16 | std::uint32_t{inbox[3]} << 24;
  *tag = std::uint32_t{inbox[4]} | std::uint32_t{inbox[5]} << 8 | std::uint32_t{inbox[6]} << 16 |
         std::uint32_t{inbox[7]} << 24;
  if (length > (1u << 20)) return false;
  body->resize(length);
  // For a 33-byte body received whole, all 33 are copied and nothing is left to fetch; for 5000
  // bytes, at most 4088 come from the inbox and the rest from the socket. Bytes beyond this frame
  // are dropped, so only one reply may be outstanding.
  std::size_t buffered = std::min<std::size_t>(have - 8, length);
  std::copy(inbox + 8, inbox + 8 + buffered, body->begin());
  return RecvExact(body->data() + buffered, length - buffered);
}

// Reads the VmRSS line that Linux provides. strtol skips the blanks after the 6-character label
// and stops at the unit. Returns -1 if the line is not found.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace bench
