/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The daemon as a child process of a test, and a small SOAP client over libsoup for it.
#ifndef VELMORA_TESTS_ONVIF_SUPPORT_H
#define VELMORA_TESTS_ONVIF_SUPPORT_H

#include <glib.h>
#include <libsoup/soup.h>

#include <string>
#include <vector>

// velmora-onvif started with --listen 127.0.0.1:0; Start waits for its "serving" line.
class DaemonProcess {
 public:
  DaemonProcess() = default;
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess &) = delete;
  DaemonProcess &operator=(const DaemonProcess &) = delete;
  bool Start(const std::vector<std::string> &args);
  // SIGTERM and wait; true when it exited with status 0 (under the sanitizers: no leak).
  bool Stop();
  bool alive() const;
  // http://127.0.0.1:PORT
  const std::string &base() const { return base_; }
  int port() const { return port_; }
  // The descriptors the daemon has open now (from /proc), or -1.
  int OpenDescriptors() const;

 private:
  GPid pid_ = 0;
  int stdout_fd_ = -1;
  std::string base_;
  int port_ = 0;
};

// Runs velmora-onvif with args and stdin as its standard input; its exit status.
int RunDaemonCommand(const std::vector<std::string> &args, const std::string &stdin_text,
                     std::string *output = nullptr);

struct SoapAnswer {
  guint status = 0;
  std::string body;
  std::string www_authenticate;
  std::string error;  // the transport's, when there is no answer
};

// A WS-Security header for name/password with the given nonce and Created.
std::string SecurityHeader(const std::string &name, const std::string &password,
                           const std::string &nonce, const std::string &created);
std::string NowCreated(gint64 offset_s = 0);
std::string RandomNonce();

// The envelope around body (and header, if any).
std::string Envelope(const std::string &body, const std::string &header = std::string());

// One HTTP client with keep-alive; each thread uses its own.
class SoapClient {
 public:
  SoapClient();
  ~SoapClient();
  SoapClient(const SoapClient &) = delete;
  SoapClient &operator=(const SoapClient &) = delete;
  SoapAnswer Post(const std::string &url, const std::string &xml,
                  const std::string &authorization = std::string());

 private:
  SoupSession *session_;
};

// The subcode values of a fault answer, in order ("ter:InvalidArgVal", "ter:NoProfile").
std::vector<std::string> FaultSubcodes(const std::string &body);
// The value of attribute attr of the first element named name (local name), or "".
std::string FirstAttribute(const std::string &body, const char *name, const char *attr);
std::string FirstText(const std::string &body, const char *name);

// A raw HTTP exchange on a fresh TCP connection: sends request, reads until the server closes
// or timeout_ms passes. For requests libsoup would not send (chunked, lying lengths); with
// half_close the client shuts its sending side once the request is out.
std::string RawExchange(int port, const std::string &request, int timeout_ms = 5000,
                        bool half_close = false);

#endif
