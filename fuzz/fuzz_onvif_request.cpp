// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzzes velmora-onvif's request reading: the input's first byte chooses what it is, the rest
// is the text. 0: a SOAP request for ParseRequest (then its WS-Security token, if any, through
// the digest check, and the operation's texts through the xs:duration and number readers);
// 1: an HTTP Authorization header for the Digest check.
//
// Checked: a refused request comes with a fault of status 400, 413 or 500 and no operation; an
// accepted one has a namespaced operation inside the limits; no proof ever passes against an
// empty account list.
#include <glib.h>
#include <libxml/parser.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "onvif-auth.h"
#include "onvif-request.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void Walk(const xmlNode *node) {
  for (const xmlNode *n = node; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    std::string text = onvif::Text(n);
    guint64 ms = 0;
    double value = 0;
    (void)onvif::ParseDuration(text, &ms);
    (void)onvif::ParseDouble(text, &value);
    Walk(n->children);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  xmlInitParser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const char *text = reinterpret_cast<const char *>(data + 1);
  size_t length = size - 1;
  onvif::Accounts none;
  gint64 now = g_get_monotonic_time();
  onvif::Level level = onvif::Level::kAnonymous;
  if (data[0] == 0) {
    onvif::Request request;
    onvif::Fault fault = onvif::MakeFault(onvif::FaultKind::kWellFormed);
    if (!onvif::ParseRequest(text, length, &request, &fault)) {
      check(fault.http_status == 400 || fault.http_status == 413 || fault.http_status == 500);
      check(request.operation == nullptr && !request.doc);
      return 0;
    }
    check(length <= onvif::kMaxRequestBytes);
    check(request.operation != nullptr && !request.ns.empty() && !request.action.empty());
    Walk(request.operation);
    if (request.token) {
      // Made once: its nonce table is allocated and touched whole when it is made.
      static onvif::WsSecurity ws(300);
      check(ws.Check(none, *request.token, g_get_real_time(), now, &level) !=
            onvif::AuthResult::kOk);
    }
  } else {
    std::string header(text, length);
    if (header.find('\0') != std::string::npos) return 0;
    static onvif::HttpDigest digest("velmora-onvif", 300);
    check(digest.Check(none, header.c_str(), "POST", "/onvif/ptz_service", now, &level) !=
          onvif::AuthResult::kOk);
  }
  return 0;
}
