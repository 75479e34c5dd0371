/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Writing answers: a SOAP 1.2 envelope built with libxml2's writer, so every text and
// attribute is escaped by the writer and never pasted into markup.
#ifndef VELMORA_ONVIF_REPLY_H
#define VELMORA_ONVIF_REPLY_H

#include <libxml/xmlwriter.h>

#include <string>

namespace onvif {

// The namespaces of answers, with the prefixes the envelope declares for them.
extern const char kNsSoap[];    // env
extern const char kNsSchema[];  // tt
extern const char kNsDevice[];  // tds
extern const char kNsMedia[];   // trt
extern const char kNsPtz[];     // tptz
extern const char kNsError[];   // ter

class Reply {
 public:
  // Opens the envelope and its body.
  Reply();
  ~Reply();
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;

  // prefix:name, one of the declared prefixes.
  Reply &Open(const char *prefix, const char *name);
  Reply &Attr(const char *name, const char *value);
  Reply &Attr(const char *name, double value);
  Reply &Text(const char *text);
  Reply &Close();
  // <prefix:name>text</prefix:name>
  Reply &Leaf(const char *prefix, const char *name, const char *text);
  Reply &Leaf(const char *prefix, const char *name, double value);
  Reply &Leaf(const char *prefix, const char *name, long value);
  Reply &Leaf(const char *prefix, const char *name, bool value);

  // Closes everything still open and hands the document over.
  std::string Finish();

 private:
  xmlBufferPtr buffer_;
  xmlTextWriterPtr writer_;
};

// A number as answers write it: shortest round-trip form, "." as the decimal point.
std::string FormatNumber(double value);

}  // namespace onvif

#endif
