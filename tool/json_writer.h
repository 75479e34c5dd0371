/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A small JSON emitter for velmoractl's --json output: objects, arrays, strings with full
// escaping, integers, finite doubles (non-finite ones become null) and booleans.
#ifndef VELMORA_TOOL_JSON_WRITER_H
#define VELMORA_TOOL_JSON_WRITER_H

#include <glib.h>

#include <cmath>
#include <string>
#include <vector>

class JsonWriter {
 public:
  void BeginObject() {
    Separate();
    out_ += '{';
    first_.push_back(true);
  }
  void EndObject() {
    out_ += '}';
    first_.pop_back();
  }
  void BeginArray() {
    Separate();
    out_ += '[';
    first_.push_back(true);
  }
  void EndArray() {
    out_ += ']';
    first_.pop_back();
  }
  // The key of the next value inside an object.
  void Key(const char *key) {
    Separate();
    AppendString(key);
    out_ += ':';
    after_key_ = true;
  }
  void String(const char *value) {
    Separate();
    if (value == nullptr) {
      out_ += "null";
      return;
    }
    AppendString(value);
  }
  void Int(gint64 value) {
    Separate();
    out_ += std::to_string(value);
  }
  // digits: significant digits; JSON has no NaN or infinity, so those are written as null.
  void Double(double value, int digits = 9) {
    Separate();
    if (!std::isfinite(value)) {
      out_ += "null";
      return;
    }
    char format[16];
    g_snprintf(format, sizeof format, "%%.%dg", digits);
    char buffer[G_ASCII_DTOSTR_BUF_SIZE];
    // g_ascii_formatd always writes '.', whatever the locale says.
    out_ += g_ascii_formatd(buffer, sizeof buffer, format, value);
  }
  void Bool(bool value) {
    Separate();
    out_ += value ? "true" : "false";
  }
  void Null() {
    Separate();
    out_ += "null";
  }

  // Shorthands for "key": value pairs.
  void Member(const char *key, const char *value) {
    Key(key);
    String(value);
  }
  void MemberInt(const char *key, gint64 value) {
    Key(key);
    Int(value);
  }
  void MemberDouble(const char *key, double value, int digits = 9) {
    Key(key);
    Double(value, digits);
  }
  void MemberBool(const char *key, bool value) {
    Key(key);
    Bool(value);
  }

  const std::string &str() const { return out_; }

 private:
  // Writes the comma between siblings; a value right after its key needs none.
  void Separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }

  void AppendString(const char *value) {
    // Text that is not valid UTF-8 (a preset name from a misbehaving peer) would make the
    // whole document invalid: such bytes become U+FFFD.
    g_autofree gchar *valid = g_utf8_make_valid(value, -1);
    out_ += '"';
    for (const char *p = valid; *p != '\0'; p++) {
      unsigned char c = static_cast<unsigned char>(*p);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char escape[8];
            g_snprintf(escape, sizeof escape, "\\u%04x", c);
            out_ += escape;
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
  std::vector<bool> first_;  // one entry per open object or array: no member written yet
  bool after_key_ = false;
};

#endif
