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
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      case 0:
        out.append("\\0");
        break;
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

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out.append("None");
    return;
  }
  out.append("Some(");
  append_quoted_text(out, *text);
  out.push_back(')');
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

}  // namespace vimo
