/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif_test_support.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// Builds the argument vector both spawners use: the daemon's path first, then each argument, then
// the null pointer that marks the end. Two arguments give four entries. The pointers borrow the
// strings inside args, so args must stay alive and unchanged until the spawn call returns.
std::vector<char *> Argv(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(VELMORA_ONVIF_PATH));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The answer's document, parsed without DTDs or network; nullptr when not XML.
xmlDoc *ParseAnswer(const std::string &body) {
  return xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// Depth-first walk over node, its later siblings and all their children, so matches come out in
// document order. libxml2 keeps the prefix apart from the name, hence "s:Value" matches "Value".
// The collected nodes belong to the document and must not be used after xmlFreeDoc. A null node
// adds nothing.
void Collect(xmlNode *node, const char *name, std::vector<xmlNode *> *out) {
  for (xmlNode *n = node; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && g_str_equal(reinterpret_cast<const char *>(n->name), name))
      out->push_back(n);
    // Descends into matching elements too, which is how nested Subcodes are found.
    Collect(n->children, name, out);
  }
}

}  // namespace

DaemonProcess::~DaemonProcess() { Stop(); }

// Returns true once the daemon has announced a usable port. If it fails after the spawn, pid_ and
// stdout_fd_ stay set, so Stop() or the destructor still ends the child.
bool DaemonProcess::Start(const std::vector<std::string> &args) {
  std::vector<std::string> all = args;
  // Port 0 lets the kernel pick a free port; the real one is learned from the daemon's output.
  all.insert(all.end(), {"--listen", "127.0.0.1:0"});
  std::vector<char *> argv = Argv(all);
  g_autoptr(GError) error = nullptr;
  // Without DO_NOT_REAP_CHILD the daemon would not be a direct child, and the waitpid calls in
  // alive() and Stop() could not observe it.
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                nullptr, &pid_, nullptr, &stdout_fd_, nullptr, &error)) {
    ADD_FAILURE_AT(__FILE__, __LINE__);
    return false;
  }
  // Read its first stdout line: "velmora-onvif: serving http://127.0.0.1:PORT/...".
  std::string line;
  // Reading blocks until the newline or end of file, so it also waits for startup. An early exit
  // leaves a line without the address, and Start() returns false.
  char c;
  while (read(stdout_fd_, &c, 1) == 1 && c != '\n') line += c;
  const char *at = strstr(line.c_str(), "http://127.0.0.1:");
  if (!at) return false;
  // atoi stops at the first non-digit: "40123/..." gives 40123. Without digits it gives 0, which
  // the final check rejects.
  port_ = atoi(at + strlen("http://127.0.0.1:"));
  base_ = "http://127.0.0.1:" + std::to_string(port_);
  return port_ > 0;
}

// Counts the entries Linux lists for the process; GDir leaves out "." and "..". Returns -1 when
// the directory can't be opened.
int DaemonProcess::OpenDescriptors() const {
  g_autofree char *path = g_strdup_printf("/proc/%d/fd", static_cast<int>(pid_));
  g_autoptr(GDir) dir = g_dir_open(path, 0, nullptr);
  if (!dir) return -1;
  int n = 0;
  while (g_dir_read_name(dir)) n++;
  return n;
}

bool DaemonProcess::alive() const {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, 0 means the child exists and has not changed state; the call does not block.
  return waitpid(pid_, &status, WNOHANG) == 0;
}

// Asks the daemon to terminate and returns true for an exit with status 0; death by the signal
// itself gives false. Resetting both members makes a repeated call, such as the destructor's, do
// nothing and return true.
bool DaemonProcess::Stop() {
  bool clean = true;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    g_spawn_close_pid(pid_);
    pid_ = 0;
  }
  // Closed only after the wait, so the daemon can still write to stdout while shutting down.
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
  return clean;
}

// Runs the daemon's program to completion and returns its exit status, or -1 if spawning or
// communicating fails, in which case output is untouched. Output receives stdout and stderr
// merged.
int RunDaemonCommand(const std::vector<std::string> &args, const std::string &stdin_text,
                     std::string *output) {
  std::vector<char *> argv = Argv(args);
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_MERGE));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) process =
      g_subprocess_launcher_spawnv(launcher, const_cast<const char *const *>(argv.data()), &error);
  if (!process) return -1;
  g_autofree char *out = nullptr;
  // Feeds stdin and drains the output together, so a full pipe can't block both sides. It also
  // waits for the exit, which reading the exit status requires.
  if (!g_subprocess_communicate_utf8(process, stdin_text.c_str(), nullptr, &out, nullptr, &error))
    return -1;
  if (output) *output = out ? out : "";
  return g_subprocess_get_exit_status(process);
}

// A negative offset lies in the past: -60 is one minute ago. The time is UTC, so the literal Z
// holds.
std::string NowCreated(gint64 offset_s) {
  g_autoptr(GDateTime) now = g_date_time_new_now_utc();
  g_autoptr(GDateTime) then = g_date_time_add_seconds(now, static_cast<gdouble>(offset_s));
  g_autofree char *text = g_date_time_format(then, "%Y-%m-%dT%H:%M:%S.%fZ");
  return text;
}

std::string RandomNonce() {
  guint8 bytes[16];
  // The upper bound is exclusive, so bytes span 0 to 255.
  for (auto &b : bytes) b = static_cast<guint8>(g_random_int_range(0, 256));
  g_autofree char *text = g_base64_encode(bytes, sizeof bytes);
  return text;
}

std::string SecurityHeader(const std::string &name, const std::string &password,
                           const std::string &nonce, const std::string &created) {
  gsize length = 0;
  g_autofree guchar *raw = g_base64_decode(nonce.c_str(), &length);
  // The digest covers the decoded nonce bytes, while the header carries the Base64 form. The
  // explicit length keeps zero bytes inside the nonce.
  std::string material = std::string(reinterpret_cast<char *>(raw), length) + created + password;
  guint8 digest[20];
  gsize digest_length = sizeof digest;
  g_autoptr(GChecksum) sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha1, reinterpret_cast<const guchar *>(material.data()),
                    static_cast<gssize>(material.size()));
  g_checksum_get_digest(sha1, digest, &digest_length);
  g_autofree char *encoded = g_base64_encode(digest, digest_length);
  return "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-"
         "secext-1.0.xsd\"><UsernameToken><Username>" +
         name +
         "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
         encoded + "</Password><Nonce>" + nonce +
         "</Nonce><Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
         created + "</Created></UsernameToken></Security>";
}

// Both parts are inserted verbatim as XML. The tt prefix is declared here so that bodies can use
// it; an empty header omits the Header element altogether.
std::string Envelope(const std::string &body, const std::string &header) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:tt=\"http://www.onvif.org/ver10/schema\">" +
         (header.empty() ? std::string() : "<s:Header>" + header + "</s:Header>") + "<s:Body>" +
         body + "</s:Body></s:Envelope>";
}

// No proxy resolver: the daemon is on the loopback, and GIO's proxy module is not needed.
SoapClient::SoapClient()
    : session_(soup_session_new_with_options("proxy-resolver", nullptr, nullptr)) {
  soup_session_set_timeout(session_, 30);
}

SoapClient::~SoapClient() { g_object_unref(session_); }

// Blocks until the answer is complete. An HTTP error status such as 401 still fills status and
// body; only a failed exchange sets error.
SoapAnswer SoapClient::Post(const std::string &url, const std::string &xml,
                            const std::string &authorization) {
  g_autoptr(SoupMessage) message = soup_message_new("POST", url.c_str());
  // SOAP requests may be repeated safely: libsoup then keeps the connection alive for them.
  soup_message_add_flags(message, SOUP_MESSAGE_IDEMPOTENT);
  g_autoptr(GBytes) request = g_bytes_new(xml.data(), xml.size());
  soup_message_set_request_body_from_bytes(message, "application/soap+xml; charset=utf-8", request);
  if (!authorization.empty())
    soup_message_headers_replace(soup_message_get_request_headers(message), "Authorization",
                                 authorization.c_str());
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) body = soup_session_send_and_read(session_, message, nullptr, &error);
  SoapAnswer answer;
  if (!body) {
    answer.error = error->message;
    return answer;
  }
  answer.status = soup_message_get_status(message);
  gsize length = 0;
  auto *data = static_cast<const char *>(g_bytes_get_data(body, &length));
  // GBytes may return null for an empty body, which assign must not receive.
  answer.body.assign(data ? data : "", length);
  const char *challenge =
      soup_message_headers_get_one(soup_message_get_response_headers(message), "WWW-Authenticate");
  if (challenge) answer.www_authenticate = challenge;
  return answer;
}

// Returns the codes from the outermost Subcode inwards. Only direct Value children count, so a
// Subcode holding "a" and a nested one holding "b" gives a, b, with no repeats. Text that isn't
// XML gives an empty list.
std::vector<std::string> FaultSubcodes(const std::string &body) {
  std::vector<std::string> codes;
  xmlDoc *doc = ParseAnswer(body);
  if (!doc) return codes;
  std::vector<xmlNode *> subcodes;
  Collect(xmlDocGetRootElement(doc), "Subcode", &subcodes);
  for (xmlNode *subcode : subcodes) {
    for (xmlNode *c = subcode->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE &&
          g_str_equal(reinterpret_cast<const char *>(c->name), "Value")) {
        xmlChar *text = xmlNodeGetContent(c);
        codes.push_back(reinterpret_cast<char *>(text));
        xmlFree(text);
      }
    }
  }
  xmlFreeDoc(doc);
  return codes;
}

// Looks at the first matching element only, even if a later one has the attribute. Empty may mean
// no XML, no element, no attribute or an empty value.
std::string FirstAttribute(const std::string &body, const char *name, const char *attr) {
  xmlDoc *doc = ParseAnswer(body);
  if (!doc) return std::string();
  std::vector<xmlNode *> nodes;
  Collect(xmlDocGetRootElement(doc), name, &nodes);
  std::string value;
  if (!nodes.empty()) {
    xmlChar *v = xmlGetProp(nodes[0], reinterpret_cast<const xmlChar *>(attr));
    if (v) value = reinterpret_cast<char *>(v);
    xmlFree(v);
  }
  xmlFreeDoc(doc);
  return value;
}

// Joins the text of all descendants: an element holding "a" and a child holding "c" gives "ac".
std::string FirstText(const std::string &body, const char *name) {
  xmlDoc *doc = ParseAnswer(body);
  if (!doc) return std::string();
  std::vector<xmlNode *> nodes;
  Collect(xmlDocGetRootElement(doc), name, &nodes);
  std::string value;
  if (!nodes.empty()) {
    xmlChar *v = xmlNodeGetContent(nodes[0]);
    value = reinterpret_cast<char *>(v);
    xmlFree(v);
  }
  xmlFreeDoc(doc);
  return value;
}

// Sends the bytes exactly as given, so a request need not be valid HTTP. Returns what arrived, or
// an empty string if connecting, writing or the half-close fails.
std::string RawExchange(int port, const std::string &request, int timeout_ms, bool half_close) {
  g_autoptr(GSocketClient) client = g_socket_client_new();
  g_socket_client_set_enable_proxy(client, FALSE);
  // Rounds up to whole seconds: 1 becomes 1, 1500 becomes 2. Zero stays 0, which GIO takes as no
  // timeout.
  g_socket_client_set_timeout(client, static_cast<guint>((timeout_ms + 999) / 1000));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocketConnection) connection = g_socket_client_connect_to_host(
      client, "127.0.0.1", static_cast<guint16>(port), nullptr, &error);
  if (!connection) return std::string();
  GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  if (!g_output_stream_write_all(out, request.data(), request.size(), nullptr, nullptr, &error))
    return std::string();
  if (half_close &&
      !g_socket_shutdown(g_socket_connection_get_socket(connection), FALSE, TRUE, &error))
    return std::string();
  GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  std::string answer;
  char buffer[4096];
  gssize n;
  // Ends on close, error or timeout, keeping the bytes already received.
  while ((n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
    answer.append(buffer, static_cast<size_t>(n));
    // One answer is enough: its headers and the length they announce.
    size_t end = answer.find("\r\n\r\n");
    // Stopping here avoids waiting on a connection the daemon keeps open.
    if (end != std::string::npos) {
      size_t cl = answer.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and a match beyond the headers is ignored. With
      // end at 60 and a length of 5, reading stops at 69 bytes. No such header counts as length 0.
      size_t length = cl != std::string::npos && cl < end ? std::stoul(answer.substr(cl + 16)) : 0;
      if (answer.size() >= end + 4 + length) break;
    }
  }
  return answer;
}
