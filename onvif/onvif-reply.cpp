/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif-reply.h"

#include <glib.h>

namespace onvif {

// Builds a SOAP answer as one growing XML document in memory. The constructor writes the envelope,
// its namespace declarations and the start of the body; callers then chain calls that open, fill
// and close elements; Finish ends the document and copies it out. Each call appends to the same
// writer, so the order of calls is the order of the markup, and an attribute has to come before
// any text or child of its element.
const char kNsSoap[] = "http://www.w3.org/2003/05/soap-envelope";
const char kNsSchema[] = "http://www.onvif.org/ver10/schema";
const char kNsDevice[] = "http://www.onvif.org/ver10/device/wsdl";
const char kNsMedia[] = "http://www.onvif.org/ver10/media/wsdl";
const char kNsPtz[] = "http://www.onvif.org/ver20/ptz/wsdl";
const char kNsError[] = "http://www.onvif.org/ver10/error";

namespace {

const xmlChar *X(const char *s) { return reinterpret_cast<const xmlChar *>(s); }

}  // namespace

// g_ascii_formatd writes "." whatever the process locale, where printf could write a comma. 0.1 +
// 0.2 comes out as "0.3", 1.0 / 3 as "0.333333".
std::string FormatNumber(double value) {
  char buffer[G_ASCII_DTOSTR_BUF_SIZE];
  // Six significant digits read back well in every client and hide float noise (0.1 + 0.2).
  g_ascii_formatd(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

// Leaves Envelope and Body open, so whatever is opened next lands inside the body.
Reply::Reply() {
  buffer_ = xmlBufferCreate();
  writer_ = xmlNewTextWriterMemory(buffer_, 0);
  xmlTextWriterStartDocument(writer_, nullptr, "UTF-8", nullptr);
  xmlTextWriterStartElementNS(writer_, X("env"), X("Envelope"), X(kNsSoap));
  // The prefixes are declared once on the root. Open only pastes prefix and name together, so a
  // prefix missing here would give an unbound name.
  xmlTextWriterWriteAttribute(writer_, X("xmlns:tt"), X(kNsSchema));
  xmlTextWriterWriteAttribute(writer_, X("xmlns:tds"), X(kNsDevice));
  xmlTextWriterWriteAttribute(writer_, X("xmlns:trt"), X(kNsMedia));
  xmlTextWriterWriteAttribute(writer_, X("xmlns:tptz"), X(kNsPtz));
  xmlTextWriterWriteAttribute(writer_, X("xmlns:ter"), X(kNsError));
  xmlTextWriterStartElement(writer_, X("env:Body"));
}

// The writer goes first: it still points into the buffer and may flush to it while being freed.
Reply::~Reply() {
  xmlFreeTextWriter(writer_);
  xmlBufferFree(buffer_);
}

Reply &Reply::Open(const char *prefix, const char *name) {
  g_autofree char *qname = g_strconcat(prefix, ":", name, nullptr);
  xmlTextWriterStartElement(writer_, X(qname));
  return *this;
}

Reply &Reply::Attr(const char *name, const char *value) {
  xmlTextWriterWriteAttribute(writer_, X(name), X(value));
  return *this;
}

Reply &Reply::Attr(const char *name, double value) {
  return Attr(name, FormatNumber(value).c_str());
}

Reply &Reply::Text(const char *text) {
  xmlTextWriterWriteString(writer_, X(text));
  return *this;
}

// Ends the innermost open element, so calls pair with Open like brackets.
Reply &Reply::Close() {
  xmlTextWriterEndElement(writer_);
  return *this;
}

Reply &Reply::Leaf(const char *prefix, const char *name, const char *text) {
  return Open(prefix, name).Text(text).Close();
}

Reply &Reply::Leaf(const char *prefix, const char *name, double value) {
  return Leaf(prefix, name, FormatNumber(value).c_str());
}

// Whole numbers bypass FormatNumber and keep all their digits: 1234567 stays "1234567". A plain
// int argument is ambiguous between the double, long and bool forms, so callers pass a long.
Reply &Reply::Leaf(const char *prefix, const char *name, long value) {
  g_autofree char *text = g_strdup_printf("%ld", value);
  return Leaf(prefix, name, text);
}

Reply &Reply::Leaf(const char *prefix, const char *name, bool value) {
  return Leaf(prefix, name, value ? "true" : "false");
}

std::string Reply::Finish() {
  // Ends the elements still open, Body and Envelope among them, so this is the last call on a
  // Reply.
  xmlTextWriterEndDocument(writer_);
  xmlTextWriterFlush(writer_);
  return std::string(reinterpret_cast<const char *>(xmlBufferContent(buffer_)),
                     static_cast<size_t>(xmlBufferLength(buffer_)));
}

}  // namespace onvif
