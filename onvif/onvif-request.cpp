/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif-request.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cmath>

#include "onvif-reply.h"

namespace onvif {

namespace {

// Turns the bytes of a request into a parsed tree plus the facts the server dispatches on: the
// operation's namespace and name and the optional security token. ParseRequest applies its checks
// from cheapest to most specific, and fills the Request only once they have all passed. The
// helpers that walk the tree accept a null node and report it as absent or empty, so lookups can
// be chained without a test at each step. The value readers return false on bad text and leave the
// output alone.
const char kNsWsse[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const char kNsWsu[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
const char kNsSoap11[] = "http://schemas.xmlsoap.org/soap/envelope/";

struct ParserCtxtFree {
  void operator()(xmlParserCtxt *ctxt) const { xmlFreeParserCtxt(ctxt); }
};

const char *C(const xmlChar *s) { return reinterpret_cast<const char *>(s); }

// Compares the namespace's URI, not its prefix, since a client may choose any prefix. Null nodes
// and elements without a namespace never match.
bool Is(const xmlNode *node, const char *ns, const char *name) {
  return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
         g_str_equal(C(node->ns->href), ns) && g_str_equal(C(node->name), name);
}

// SOAP forbids a document type declaration; refusing it in the parser's own callback stops
// the parse before any entity is declared, so no expansion or external load can happen.
void RefuseInternalSubset(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) {
  auto *ctxt = static_cast<xmlParserCtxt *>(ctx);
  // Only a non-null mark: ParseRequest looks at it after the parse to tell this refusal from
  // broken XML.
  ctxt->_private = const_cast<char *>("dtd");
  xmlStopParser(ctxt);
}

// The root counts as depth 1, so 32 levels pass and a 33rd is refused. The recursion stops at that
// level too, which bounds the stack it uses.
bool TooDeep(const xmlNode *node, int depth) {
  if (depth > kMaxDepth) return true;
  for (const xmlNode *child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && TooDeep(child, depth + 1)) return true;
  }
  return false;
}

// Null both for no element and for more than one, so an ambiguous body is refused rather than its
// first element picked. White space and comments between elements are skipped.
xmlNode *OnlyElementChild(const xmlNode *parent) {
  xmlNode *found = nullptr;
  for (xmlNode *child = parent->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (found) return nullptr;
    found = child;
  }
  return found;
}

// Nullopt means that no token was sent. A token lacking some of its fields is still returned, with
// those fields empty, and judging it is left to the authentication check.
std::optional<UsernameToken> ReadToken(const xmlNode *header) {
  if (!header) return std::nullopt;
  xmlNode *security = Child(header, kNsWsse, "Security");
  xmlNode *token = security ? Child(security, kNsWsse, "UsernameToken") : nullptr;
  if (!token) return std::nullopt;
  UsernameToken t;
  t.username = Text(Child(token, kNsWsse, "Username"));
  xmlNode *password = Child(token, kNsWsse, "Password");
  t.password = Text(password);
  t.password_type = Attribute(password, "Type").value_or("");
  t.nonce = Text(Child(token, kNsWsse, "Nonce"));
  t.created = Text(Child(token, kNsWsu, "Created"));
  return t;
}

}  // namespace

// Looks at direct children only and returns the first match; later duplicates are ignored. The
// node belongs to the document and must not be freed.
xmlNode *Child(const xmlNode *parent, const char *ns, const char *name) {
  if (!parent) return nullptr;
  if (!ns) ns = parent->ns && parent->ns->href ? C(parent->ns->href) : "";
  for (xmlNode *child = parent->children; child; child = child->next) {
    if (Is(child, ns, name)) return child;
  }
  return nullptr;
}

std::string Text(const xmlNode *node) {
  if (!node) return std::string();
  xmlChar *content = xmlNodeGetContent(node);
  std::string text = content ? C(content) : "";
  xmlFree(content);
  // Tokens and numbers never carry surrounding white space that matters.
  g_autofree char *copy = g_strdup(text.c_str());
  // g_strstrip trims in place and returns the same pointer; the returned string is built from it
  // before copy is freed.
  return g_strstrip(copy);
}

// Nullopt is an absent attribute, while one present but empty gives an empty string.
std::optional<std::string> Attribute(const xmlNode *node, const char *name) {
  if (!node) return std::nullopt;
  xmlChar *value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar *>(name));
  if (!value) return std::nullopt;
  std::string text = C(value);
  xmlFree(value);
  return text;
}

bool ParseDouble(const std::string &text, double *value) {
  if (text.empty()) return false;
  char *end = nullptr;
  double v = g_ascii_strtod(text.c_str(), &end);
  // Text left over after the number, as in "1.5x", is refused, and so are infinity and NaN, which
  // would slip through later range comparisons.
  if (*end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool ParseBoolean(const std::string &text, bool *value) {
  if (text == "true" || text == "1") {
    *value = true;
  } else if (text == "false" || text == "0") {
    *value = false;
  } else {
    return false;
  }
  return true;
}

// Sums the fields in milliseconds: "PT1.5S" gives 1500, and "P1DT2H" gives 86400000 + 7200000 =
// 93600000.
bool ParseDuration(const std::string &text, guint64 *milliseconds) {
  const char *p = text.c_str();
  if (*p++ != 'P') return false;
  // Fields in order, each at most once: D before T; H, M, S after it.
  static const struct {
    char unit;
    bool after_t;
    double ms;
  } kUnits[] = {{'D', false, 86400e3}, {'H', true, 3600e3}, {'M', true, 60e3}, {'S', true, 1e3}};
  double total = 0;
  bool any = false, in_time = false;
  size_t next = 0;
  while (*p) {
    if (*p == 'T') {
      if (in_time) return false;
      in_time = true;
      p++;
      // A "T" must be followed by a time field, so "P1DT" is refused.
      if (!*p) return false;
      continue;
    }
    // Digits with an optional fraction: no sign, exponent or hexadecimal.
    const char *q = p;
    while (g_ascii_isdigit(*q)) q++;
    if (q == p) return false;
    if (*q == '.') {
      q++;
      if (!g_ascii_isdigit(*q)) return false;
      while (g_ascii_isdigit(*q)) q++;
    }
    std::string number(p, static_cast<size_t>(q - p));
    char *end = nullptr;
    double v = g_ascii_strtod(number.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) return false;
    // From here end points into the original text, at the unit letter after the number.
    end = const_cast<char *>(q);
    size_t i = next;
    // The search starts after the last unit used, which enforces order and uniqueness: "PT5S3M"
    // fails because nothing follows S. Matching after_t keeps "P5M", five months, from being read
    // as minutes. A number without a unit meets the terminating NUL and matches nothing.
    while (i < G_N_ELEMENTS(kUnits) && (kUnits[i].unit != *end || kUnits[i].after_t != in_time))
      i++;
    if (i == G_N_ELEMENTS(kUnits)) return false;
    // Only seconds may have a fraction.
    if (kUnits[i].unit != 'S' && std::floor(v) != v) return false;
    total += v * kUnits[i].ms;
    next = i + 1;
    any = true;
    p = end + 1;
  }
  // A bare "P" has no field and is refused. The upper bound keeps the rounded total well within
  // the range of the integer conversion.
  if (!any || total > 1e15) return false;
  *milliseconds = static_cast<guint64>(std::llround(total));
  return true;
}

// On success the caller's Request owns the tree; on failure it is left untouched and the tree is
// freed here.
bool ParseRequest(const char *data, gsize length, Request *request, Fault *fault) {
  if (length > kMaxRequestBytes) {
    *fault = MakeFault(FaultKind::kTooLarge);
    return false;
  }
  std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) {
    *fault = MakeFault(FaultKind::kCameraFailed, "Out of memory");
    return false;
  }
  // The handler is set on this context alone; other parsers in the process keep theirs.
  ctxt->sax->internalSubset = RefuseInternalSubset;
  // No XML_PARSE_NOENT (no substitution), DTDLOAD, DTDATTR, XINCLUDE or HUGE (which would lift
  // libxml2's own depth and amplification limits).
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlCtxtReadMemory(ctxt.get(), data, static_cast<int>(length), nullptr, nullptr, options));
  // Tested before well-formedness, because a stopped parse would otherwise be reported as plain
  // bad XML.
  if (ctxt->_private) {
    *fault = MakeFault(FaultKind::kWellFormed, "A document type declaration is not allowed");
    return false;
  }
  if (!doc || !ctxt->wellFormed) {
    *fault = MakeFault(FaultKind::kWellFormed);
    return false;
  }
  xmlNode *envelope = xmlDocGetRootElement(doc.get());
  if (!envelope || TooDeep(envelope, 1)) {
    *fault = MakeFault(FaultKind::kWellFormed, envelope ? "Nesting too deep" : "No envelope");
    return false;
  }
  // A SOAP 1.1 envelope gets its own fault, so the client learns that the version is wrong rather
  // than the XML.
  if (!Is(envelope, kNsSoap, "Envelope")) {
    *fault = Is(envelope, kNsSoap11, "Envelope")
                 ? MakeFault(FaultKind::kVersionMismatch)
                 : MakeFault(FaultKind::kWellFormed, "Not a SOAP envelope");
    return false;
  }
  xmlNode *body = Child(envelope, kNsSoap, "Body");
  xmlNode *operation = body ? OnlyElementChild(body) : nullptr;
  if (!operation || !operation->ns || !operation->ns->href) {
    *fault = MakeFault(FaultKind::kInvalidArgs, "The body must hold one namespaced operation");
    return false;
  }
  request->ns = C(operation->ns->href);
  request->action = C(operation->name);
  // Points into the tree, so it is valid only as long as request->doc lives. Moving doc below
  // hands over ownership without moving the nodes.
  request->operation = operation;
  request->token = ReadToken(Child(envelope, kNsSoap, "Header"));
  request->doc = std::move(doc);
  return true;
}

}  // namespace onvif
