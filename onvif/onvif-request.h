/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Reading requests: the SOAP envelope parsed by libxml2 from a buffer whose size was checked
// first, without network access, DTDs or entity substitution, within a depth limit; then a
// namespace-aware walk to the operation and the WS-Security UsernameToken.
#ifndef VELMORA_ONVIF_REQUEST_H
#define VELMORA_ONVIF_REQUEST_H

#include <glib.h>
#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>

#include "onvif-fault.h"

namespace onvif {

// Requests larger than this are refused before they are parsed.
constexpr gsize kMaxRequestBytes = 64 * 1024;
// Elements nested deeper than this are refused (a real request nests about six deep).
constexpr int kMaxDepth = 32;

struct DocFree {
  void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

// The UsernameToken of a WS-Security header, as sent.
struct UsernameToken {
  std::string username;
  std::string password;       // the digest, base64
  std::string password_type;  // the Type attribute
  std::string nonce;          // base64
  std::string created;        // xs:dateTime
};

struct Request {
  std::unique_ptr<xmlDoc, DocFree> doc;
  xmlNode *operation = nullptr;  // the one element child of the Body
  std::string ns;                // the operation's namespace
  std::string action;            // its local name
  std::optional<UsernameToken> token;
};

// Parses data (length bytes; need not be NUL-terminated). False with *fault set on a
// refusal: oversize, not well-formed, a DTD, too deep, not a SOAP 1.2 envelope, no operation.
bool ParseRequest(const char *data, gsize length, Request *request, Fault *fault);

// Walking the operation's arguments. Namespace-aware: a child matches by local name and
// namespace; ns nullptr matches the parent's own namespace.
xmlNode *Child(const xmlNode *parent, const char *ns, const char *name);
// The element's text (entity references are not expanded: the parser refused DTDs).
std::string Text(const xmlNode *node);
// An attribute without namespace, if present.
std::optional<std::string> Attribute(const xmlNode *node, const char *name);

// Strict readers of XML Schema values: the whole text must be the value.
bool ParseDouble(const std::string &text, double *value);
bool ParseBoolean(const std::string &text, bool *value);
// xs:duration without years or months (they have no fixed length): PnDTnHnMn.nS.
bool ParseDuration(const std::string &text, guint64 *milliseconds);

}  // namespace onvif

#endif
