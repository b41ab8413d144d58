#include "shared/records/text_form.h"

#include <utf8proc.h>

#include <cstdio>

namespace vimo {
namespace {

bool shown_as_itself(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CC:  // control
    case UTF8PROC_CATEGORY_CF:  // format
    case UTF8PROC_CATEGORY_CS:  // surrogate
    case UTF8PROC_CATEGORY_CO:  // private use
    case UTF8PROC_CATEGORY_CN:  // unassigned
    case UTF8PROC_CATEGORY_ZL:  // line separator
    case UTF8PROC_CATEGORY_ZP:  // paragraph separator
    case UTF8PROC_CATEGORY_MN:  // combining marks
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return false;
    case UTF8PROC_CATEGORY_ZS:
      return c == ' ';
    default:
      return true;
  }
}

void append_code_escape(std::string& out, utf8proc_int32_t c) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void append_quoted_text(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {  // not valid UTF-8: one byte at a time
      append_code_escape(out, 0xfffd);
      p += 1;
      left -= 1;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case 0: out.append("\\0"); break;
      default:
        if (shown_as_itself(c)) {
          out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        } else {
          append_code_escape(out, c);
        }
    }
    p += n;
    left -= n;
  }
  out.push_back('"');
}

void append_camel_case(std::string& out, std::string_view snake) {
  bool upper = true;
  for (char ch : snake) {
    if (ch == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
    upper = false;
  }
}

void append_text_form(std::string& out, const std::string& text) { append_quoted_text(out, text); }

void append_text_form(std::string& out, const SecretString&) { out.append("\"[REDACTED]\""); }

void append_text_form(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void append_text_form(std::string& out, const json::UtcTime& time) { json::append_rfc3339(out, time); }

void append_text_form(std::string& out, float value) {
  if (!json::append_f32(out, value)) out.append(value != value ? "NaN" : value > 0 ? "inf" : "-inf");
}

void append_text_form(std::string& out, double value) {
  if (!json::append_f64(out, value)) out.append(value != value ? "NaN" : value > 0 ? "inf" : "-inf");
}

void append_text_form(std::string& out, const json::JsonValue& value) {
  if (value.is_null()) {
    out.append("Null");
  } else if (const bool* b = value.as_bool()) {
    out.append(*b ? "Bool(true)" : "Bool(false)");
  } else if (const json::Number* n = value.as_number()) {
    json::JsonWriter w;
    json::write_json_number(w, *n);
    out.append("Number(").append(w.view()).push_back(')');
  } else if (const std::string* s = value.as_string()) {
    out.append("String(");
    append_quoted_text(out, *s);
    out.push_back(')');
  } else if (const auto* a = value.as_array()) {
    out.append("Array ");
    append_text_form(out, *a);
  } else if (const auto* o = value.as_object()) {
    out.append("Object {");
    bool first = true;
    for (const auto& [k, v] : *o) {
      if (!first) out.append(", ");
      first = false;
      append_quoted_text(out, k);
      out.append(": ");
      append_text_form(out, v);
    }
    out.push_back('}');
  }
}

}  // namespace vimo
