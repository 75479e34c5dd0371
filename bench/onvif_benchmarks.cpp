// SPDX-License-Identifier: LGPL-2.1-or-later
// velmora_onvif_bench: velmora-onvif's round trips against the typed library's own calls in
// the same run, against the simulator that scripts/bench starts (scripts/bench --pass=onvif).
//
//   velmora_onvif_bench --daemon=PATH [--quick] [--markdown=OUT]
//
// It starts the daemon on 127.0.0.1 with an account of its own, then measures:
//   - GetStatus through the daemon (one client, keep-alive, a WS-Security token per request,
//     as common clients send) next to velmora_camera_read_position() in this process, in
//     interleaved blocks; the daemon's cost is the difference of the medians;
//   - ContinuousMove + Stop through the daemon next to the typed library's
//     move_continuous_sync + stop_sync;
//   - 50 clients with keep-alive, GetStatus each, all at once: latency and throughput, the
//     clients in 10 processes of this program (--clients-of) of 5, then all 50 threads in one
//     process, then 10 processes of 5 lean clients (--lean: plain sockets, requests prepared
//     before the run), which leave the machine to the daemon;
//   (VELMORA_ONVIF_BENCH_WORKERS sets the daemon's Workers for a comparison run);
//   - the daemon's resident memory over 100,000 GetStatus requests.
// Prints a markdown table; exits 1 when a request fails.
#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velmora-glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench-secret";
const char kStatus[] =
    "<GetStatus xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1"
    "</ProfileToken></GetStatus>";
// Right, then left: the head stays clear of its limits (a head at a limit does not move, and
// the answer then waits for its deadline).
const char *const kContinuous[] = {
    "<ContinuousMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><ProfileToken>profile_1</ProfileToken>"
    "<Velocity><tt:PanTilt x=\"0.2\" y=\"0\"/></Velocity><Timeout>PT5S</Timeout>"
    "</ContinuousMove>",
    "<ContinuousMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><ProfileToken>profile_1</ProfileToken>"
    "<Velocity><tt:PanTilt x=\"-0.2\" y=\"0\"/></Velocity><Timeout>PT5S</Timeout>"
    "</ContinuousMove>"};
const char kStop[] =
    "<Stop xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1</ProfileToken>"
    "</Stop>";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Rank(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string Created() {
  g_autoptr(GDateTime) now = g_date_time_new_now_utc();
  g_autofree char *text = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S.%fZ");
  return text;
}

// A request with a fresh WS-Security UsernameToken (PasswordDigest).
std::string Envelope(const char *body) {
  guint8 nonce[16];
  for (auto &b : nonce) b = static_cast<guint8>(g_random_int_range(0, 256));
  std::string created = Created();
  std::string material =
      std::string(reinterpret_cast<char *>(nonce), sizeof nonce) + created + kPassword;
  guint8 digest[20];
  gsize length = sizeof digest;
  g_autoptr(GChecksum) sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha1, reinterpret_cast<const guchar *>(material.data()),
                    static_cast<gssize>(material.size()));
  g_checksum_get_digest(sha1, digest, &length);
  g_autofree char *password = g_base64_encode(digest, length);
  g_autofree char *nonce64 = g_base64_encode(nonce, sizeof nonce);
  return std::string(
             "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>"
             "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-"
             "wssecurity-secext-1.0.xsd\"><UsernameToken><Username>") +
         kUser +
         "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
         password + "</Password><Nonce>" + nonce64 +
         "</Nonce><Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
         created + "</Created></UsernameToken></Security></s:Header><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

class Client {
 public:
  // No proxy resolver: the daemon is on the loopback.
  explicit Client(std::string url)
      : url_(std::move(url)),
        session_(soup_session_new_with_options("proxy-resolver", nullptr, nullptr)) {}
  ~Client() { g_object_unref(session_); }
  // True when the answer is 200 and holds expect.
  bool Post(const char *body, const char *expect) {
    std::string xml = Envelope(body);
    g_autoptr(SoupMessage) message = soup_message_new("POST", url_.c_str());
    // SOAP requests may be repeated safely: libsoup then keeps the connection alive for them.
    soup_message_add_flags(message, SOUP_MESSAGE_IDEMPOTENT);
    g_autoptr(GBytes) request = g_bytes_new(xml.data(), xml.size());
    soup_message_set_request_body_from_bytes(message, "application/soap+xml", request);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) answer = soup_session_send_and_read(session_, message, nullptr, &error);
    if (!answer || soup_message_get_status(message) != 200) return false;
    gsize n = 0;
    auto *data = static_cast<const char *>(g_bytes_get_data(answer, &n));
    return std::string(data ? data : "", n).find(expect) != std::string::npos;
  }

 private:
  std::string url_;
  SoupSession *session_;
};

// A load generator that costs the machine little: one blocking TCP connection with
// keep-alive, its requests (each with its own WS-Security token) written out before the run,
// and the answer read by its Content-Length. It sends exactly what Client sends.
class LeanClient {
 public:
  explicit LeanClient(const std::string &url) {
    // url: http://127.0.0.1:PORT/onvif/ptz_service
    size_t host_at = url.find("//") + 2, port_at = url.find(':', host_at),
           path_at = url.find('/', port_at);
    host_ = url.substr(host_at, path_at - host_at);
    path_ = url.substr(path_at);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(
        static_cast<uint16_t>(std::atoi(url.substr(port_at + 1, path_at - port_at - 1).c_str())));
    inet_pton(AF_INET, url.substr(host_at, port_at - host_at).c_str(), &address.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LeanClient() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Prepare(const char *body) const {
    std::string xml = Envelope(body);
    return "POST " + path_ + " HTTP/1.1\r\nHost: " + host_ +
           "\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
           std::to_string(xml.size()) + "\r\n\r\n" + xml;
  }
  // True when the answer is 200 and holds expect.
  bool Send(const std::string &request, const char *expect) {
    if (fd_ < 0) return false;
    for (size_t done = 0; done < request.size();) {
      ssize_t n = write(fd_, request.data() + done, request.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    std::string in;
    size_t header_end = std::string::npos, length = 0;
    char buffer[16384];
    for (;;) {
      if (header_end == std::string::npos) {
        header_end = in.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          g_autofree char *lower = g_ascii_strdown(in.c_str(), static_cast<gssize>(header_end));
          const char *field = strstr(lower, "\r\ncontent-length:");
          if (!field) return false;
          length = std::strtoul(field + 17, nullptr, 10);
        }
      }
      if (header_end != std::string::npos && in.size() >= header_end + 4 + length) break;
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      in.append(buffer, static_cast<size_t>(n));
    }
    return in.compare(0, 12, "HTTP/1.1 200") == 0 &&
           in.find(expect, header_end) != std::string::npos;
  }

 private:
  int fd_ = -1;
  std::string host_, path_;
};

struct Daemon {
  GPid pid = 0;
  int out = -1;
  std::string url;
  ~Daemon() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    if (out >= 0) close(out);
  }
};

long RssKiB(GPid pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool StartDaemon(const std::string &path, const std::string &dir, Daemon *daemon) {
  std::string accounts = dir + "/accounts.conf";
  std::string config = dir + "/onvif.conf";
  std::string service = "[Service]\n";
  if (const char *w = g_getenv("VELMORA_ONVIF_BENCH_WORKERS"))
    service += std::string("Workers=") + w + "\n";
  g_file_set_contents(config.c_str(), service.c_str(), -1, nullptr);
  std::string add = "printf '%s\\n' '" + std::string(kPassword) + "' | '" + path +
                    "' adduser --accounts '" + accounts + "' --level Operator " + kUser +
                    " >/dev/null";
  if (system(add.c_str()) != 0) return false;
  const char *argv[] = {path.c_str(),     "--config", config.c_str(), "--accounts",
                        accounts.c_str(), "--listen", "127.0.0.1:0",  nullptr};
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &daemon->pid, nullptr,
                                &daemon->out, nullptr, nullptr))
    return false;
  // Its "serving" line (a wrapper such as a profiler may print lines before it).
  std::string line;
  size_t at = std::string::npos;
  char c;
  while (at == std::string::npos) {
    line.clear();
    while (read(daemon->out, &c, 1) == 1 && c != '\n') line += c;
    if (line.empty()) return false;
    if (line.find("serving") != std::string::npos) at = line.find("http://");
  }
  std::string device = line.substr(at);
  daemon->url = device.substr(0, device.rfind('/')) + "/ptz_service";
  return true;
}

struct Row {
  std::string what, p50, p99, note;
};

// --clients-of=URL: one client process of the 50-client run. Its threads open their
// connections, it prints "ready", waits for a line on standard input, then each thread sends
// its requests; it prints each round trip in seconds, then "failed N".
int RunClients(const std::string &url, int threads, int each, bool lean) {
  std::vector<std::vector<double>> times(threads);
  std::atomic<int> failed{0}, warm{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int c = 0; c < threads; c++) {
    workers.emplace_back([&, c] {
      if (lean) {
        LeanClient client(url);
        std::vector<std::string> requests;
        for (int i = 0; i < each + 5; i++) requests.push_back(client.Prepare(kStatus));
        for (int i = 0; i < 5; i++) failed += !client.Send(requests[each + i], "PTZStatus");
        warm++;
        while (!go.load()) g_usleep(200);
        for (int i = 0; i < each; i++) {
          double t = Now();
          if (!client.Send(requests[i], "PTZStatus")) failed++;
          times[c].push_back(Now() - t);
        }
        return;
      }
      Client client(url);
      for (int i = 0; i < 5; i++) failed += !client.Post(kStatus, "PTZStatus");
      warm++;
      while (!go.load()) g_usleep(200);
      for (int i = 0; i < each; i++) {
        double t = Now();
        if (!client.Post(kStatus, "PTZStatus")) failed++;
        times[c].push_back(Now() - t);
      }
    });
  }
  while (warm.load() < threads) g_usleep(1000);
  std::printf("ready\n");
  std::fflush(stdout);
  char line[8];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  go = true;
  for (auto &t : workers) t.join();
  for (auto &v : times)
    for (double t : v) std::printf("%.9f\n", t);
  std::printf("failed %d\n", failed.load());
  return 0;
}

// 50 clients at once, each a thread with a libsoup session of its own, in `processes`
// processes of this program (one process: the client's own GLib locks, shared by its 50
// threads, become the bottleneck). All start together; the run's times and throughput.
bool FiftyClients(const std::string &url, int processes, int each, bool lean,
                  std::vector<double> *all, double *per_second, int *failures) {
  const int kClients = 50;
  struct Child {
    GPid pid = 0;
    int in = -1, out = -1;
    FILE *from = nullptr;
  };
  std::vector<Child> children(processes);
  g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
  bool ok = self != nullptr;
  for (int p = 0; ok && p < processes; p++) {
    int threads = kClients / processes + (p < kClients % processes ? 1 : 0);
    std::string of = "--clients-of=" + url, n = "--threads=" + std::to_string(threads),
                e = "--each=" + std::to_string(each);
    const char *argv[] = {self,   of.c_str(), n.c_str(), e.c_str(), lean ? "--lean" : nullptr,
                          nullptr};
    ok = g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                  G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &children[p].pid,
                                  &children[p].in, &children[p].out, nullptr, nullptr);
    if (ok) children[p].from = fdopen(children[p].out, "r");
  }
  char line[64];
  for (Child &c : children) {
    if (ok && c.from) ok = std::fgets(line, sizeof line, c.from) && !strncmp(line, "ready", 5);
  }
  double start = Now();
  for (Child &c : children) {
    if (c.in >= 0 && write(c.in, "go\n", 3) != 3) ok = false;
  }
  for (Child &c : children) {
    while (c.from && std::fgets(line, sizeof line, c.from)) {
      if (!strncmp(line, "failed ", 7)) {
        *failures += atoi(line + 7);
      } else {
        all->push_back(std::strtod(line, nullptr));
      }
    }
  }
  double elapsed = Now() - start;
  for (Child &c : children) {
    if (c.from) fclose(c.from);
    if (c.in >= 0) close(c.in);
    int status = 0;
    if (c.pid > 0) waitpid(c.pid, &status, 0);
    if (c.pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  *per_second = static_cast<double>(all->size()) / elapsed;
  if (all->size() != static_cast<size_t>(kClients * each)) ok = false;
  return ok;
}

std::string Ms(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f ms", seconds * 1e3);
  return buffer;
}

}  // namespace

int main(int argc, char **argv) {
  std::string daemon_path, markdown, clients_of;
  bool quick = false, lean = false;
  int client_threads = 0, each = 0;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.rfind("--clients-of=", 0) == 0) clients_of = arg.substr(13);
    if (arg.rfind("--threads=", 0) == 0) client_threads = std::atoi(arg.c_str() + 10);
    if (arg.rfind("--each=", 0) == 0) each = std::atoi(arg.c_str() + 7);
    if (arg.rfind("--daemon=", 0) == 0) daemon_path = arg.substr(9);
    if (arg.rfind("--markdown=", 0) == 0) markdown = arg.substr(11);
    if (arg == "--quick") quick = true;
    if (arg == "--lean") lean = true;
  }
  if (!clients_of.empty()) return RunClients(clients_of, client_threads, each, lean);
  if (daemon_path.empty()) {
    std::fprintf(stderr, "usage: velmora_onvif_bench --daemon=PATH [--quick] [--markdown=OUT]\n");
    return 2;
  }
  const int scale = quick ? 10 : 1;
  g_autofree char *dir = g_dir_make_tmp("velmora-onvif-bench-XXXXXX", nullptr);
  Daemon daemon;
  if (!StartDaemon(daemon_path, dir, &daemon)) {
    std::fprintf(stderr, "velmora_onvif_bench: the daemon did not start\n");
    return 1;
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(VelmoraClient) vclient = velmora_client_new(&error);
  VelmoraCamera *camera = vclient ? velmora_client_get_camera(vclient, 1, &error) : nullptr;
  if (!camera) {
    std::fprintf(stderr, "velmora_onvif_bench: %s\n", error ? error->message : "no camera");
    return 1;
  }
  std::vector<Row> rows;
  int failures = 0;

  // GetStatus against read_position, in interleaved blocks of 50.
  std::fprintf(stderr, "velmora_onvif_bench: %s\n", "GetStatus");
  {
    Client client(daemon.url);
    std::vector<double> onvif, typed;
    for (int i = 0; i < 200; i++) failures += !client.Post(kStatus, "PTZStatus");  // warm-up
    for (int block = 0; block < 100 / scale; block++) {
      for (int i = 0; i < 50; i++) {
        double t = Now();
        failures += !client.Post(kStatus, "PTZStatus");
        onvif.push_back(Now() - t);
        gdouble pan, tilt, zoom;
        gboolean moving;
        t = Now();
        if (!velmora_camera_read_position(camera, &pan, &tilt, &zoom, &moving, nullptr)) failures++;
        typed.push_back(Now() - t);
      }
    }
    rows.push_back({"GetStatus through velmora-onvif (1 client, keep-alive, WS-Security)",
                    Ms(Rank(onvif, 0.5)), Ms(Rank(onvif, 0.99)),
                    std::to_string(onvif.size()) + " requests"});
    rows.push_back({"velmora_camera_read_position() in process", Ms(Rank(typed, 0.5)),
                    Ms(Rank(typed, 0.99)), "same run, interleaved"});
    rows.push_back({"the daemon's cost per GetStatus (difference of medians)",
                    Ms(Rank(onvif, 0.5) - Rank(typed, 0.5)), "", "HTTP client included"});
  }

  // ContinuousMove + Stop through the daemon and through the typed library.
  std::fprintf(stderr, "velmora_onvif_bench: %s\n", "ContinuousMove + Stop");
  {
    Client client(daemon.url);
    std::vector<double> onvif, typed;
    for (int i = 0; i < 100 / scale; i++) {
      double t = Now();
      failures += !client.Post(kContinuous[i % 2], "ContinuousMoveResponse");
      failures += !client.Post(kStop, "StopResponse");
      onvif.push_back(Now() - t);
      t = Now();
      // The typed library's unbounded form answers on acceptance, as the daemon's does.
      if (!velmora_camera_move_continuous_sync(camera, i % 2 ? -0.2 : 0.2, 0, 0, 0, 0, nullptr,
                                               nullptr))
        failures++;
      if (!velmora_camera_stop_sync(camera, 0, nullptr, nullptr)) failures++;
      typed.push_back(Now() - t);
    }
    rows.push_back({"ContinuousMove + Stop through velmora-onvif", Ms(Rank(onvif, 0.5)),
                    Ms(Rank(onvif, 0.99)), std::to_string(onvif.size()) + " pairs"});
    rows.push_back({"move_continuous_sync + stop_sync in process", Ms(Rank(typed, 0.5)),
                    Ms(Rank(typed, 0.99)), "same run, interleaved"});
  }

  // 50 clients at once, keep-alive: in ten processes of five (separate clients do not share
  // one process's GLib locks), and all 50 threads in one process.
  std::fprintf(stderr, "velmora_onvif_bench: %s\n", "50 clients");
  for (int processes : {10, 1, 0}) {
    // 0: ten processes of lean clients.
    bool lean_run = processes == 0;
    if (lean_run) processes = 10;
    std::vector<double> all;
    double per_second = 0;
    if (!FiftyClients(daemon.url, processes, 200 / scale, lean_run, &all, &per_second, &failures))
      failures++;
    char note[200];
    if (lean_run) {
      rows.push_back({"GetStatus, 50 lean clients at once (keep-alive, plain sockets)",
                      Ms(Rank(all, 0.5)), Ms(Rank(all, 0.99)),
                      std::to_string(all.size()) + " requests, " +
                          std::to_string(static_cast<long>(per_second)) +
                          " per second; 10 client processes of 5, requests prepared before the "
                          "run"});
      continue;
    }
    if (processes > 1) {
      std::snprintf(note, sizeof note, "%zu requests, %.0f per second; %d client processes of %d",
                    all.size(), per_second, processes, 50 / processes);
    } else {
      std::snprintf(note, sizeof note,
                    "%zu requests, %.0f per second; the 50 client threads in one process (its "
                    "GLib locks bound it)",
                    all.size(), per_second);
    }
    std::string what = processes > 1 ? "GetStatus, 50 clients at once (keep-alive)"
                                     : "GetStatus, 50 clients at once, one client process";
    rows.push_back({what, Ms(Rank(all, 0.5)), Ms(Rank(all, 0.99)), note});
  }

  // Resident memory over 100,000 requests (10 clients at once).
  std::fprintf(stderr, "velmora_onvif_bench: %s\n", "resident memory");
  {
    const int kTotal = 100000 / scale, kThreads = 10;
    long before = RssKiB(daemon.pid);
    std::vector<long> samples;
    std::atomic<int> failed{0}, done{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kThreads; c++) {
      threads.emplace_back([&] {
        Client client(daemon.url);
        for (int i = 0; i < kTotal / kThreads; i++) {
          if (!client.Post(kStatus, "PTZStatus")) failed++;
          done++;
        }
      });
    }
    // RSS at every tenth of the run.
    std::vector<long> rss;
    int next = kTotal / 10;
    while (done.load() < kTotal) {
      if (done.load() >= next) {
        rss.push_back(RssKiB(daemon.pid));
        next += kTotal / 10;
      }
      g_usleep(5000);
    }
    for (auto &t : threads) t.join();
    long after = RssKiB(daemon.pid);
    long at10 = rss.empty() ? before : rss.front();
    failures += failed.load();
    std::string progression;
    for (long r : rss) progression += std::to_string(r / 1024) + " ";
    char note[256];
    std::snprintf(note, sizeof note,
                  "RSS %ld KiB before, %ld KiB after a tenth, %ld KiB after "
                  "all (MiB at each tenth: %s)",
                  before, at10, after, progression.c_str());
    rows.push_back({"daemon resident memory over " + std::to_string(kTotal) + " GetStatus",
                    std::to_string(after - at10) + " KiB", "", note});
  }

  std::ostringstream table;
  table << "| Measure | p50 | p99 | Notes |\n|---|---|---|---|\n";
  for (const Row &r : rows)
    table << "| " << r.what << " | " << r.p50 << " | " << r.p99 << " | " << r.note << " |\n";
  std::printf("\n%s", table.str().c_str());
  if (!markdown.empty()) std::ofstream(markdown) << table.str();
  g_autofree char *rm = g_strdup_printf("rm -rf '%s'", dir);
  if (system(rm) != 0) std::fprintf(stderr, "velmora_onvif_bench: could not remove %s\n", dir);
  if (failures) std::fprintf(stderr, "velmora_onvif_bench: %d requests failed\n", failures);
  return failures ? 1 : 0;
}
