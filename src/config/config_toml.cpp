#include "src/config/config_toml.h"

#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace vimo {

namespace {

bool bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void write_basic_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

void write_key(std::string& out, std::string_view key) {
  if (bare_key(key))
    out += key;
  else
    write_basic_string(out, key);
}

std::string path_text(const std::vector<std::string_view>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    write_key(out, path[i]);
  }
  return out;
}

Result<std::string> scalar(const toml::node& node, std::string_view key) {
  std::string out;
  if (const auto* s = node.as_string()) {
    write_basic_string(out, s->get());
  } else if (const auto* b = node.as_boolean()) {
    out = b->get() ? "true" : "false";
  } else if (const auto* i = node.as_integer()) {
    out = fmt::format("{}", i->get());
  } else {
    return error_fmt("unsupported TOML value for key `{}`", key);
  }
  return out;
}

Result<std::string> value_text(const toml::node& node, std::string_view key) {
  if (const auto* a = node.as_array()) return toml_serialize_array_value(*a, key);
  return scalar(node, key);
}

Status write_table(std::string& out, const toml::table& table, std::vector<std::string_view>& path) {
  std::vector<std::pair<std::string_view, const toml::table*>> children;
  bool has_plain = false;
  std::string lines;
  for (const auto& [key, value] : table) {
    if (const auto* child = value.as_table()) {
      children.emplace_back(key.str(), child);
      continue;
    }
    if (const auto* a = value.as_array(); a != nullptr && a->is_array_of_tables() && !a->empty()) {
      return error_fmt("unsupported array of tables for key `{}`", key.str());
    }
    VIMO_TRY(std::string text, value_text(value, key.str()));
    write_key(lines, key.str());
    lines += " = ";
    lines += text;
    lines += '\n';
    has_plain = true;
  }
  if (!path.empty() && (has_plain || table.empty())) {
    if (!out.empty()) out += '\n';
    out += '[';
    out += path_text(path);
    out += "]\n";
  }
  out += lines;
  for (const auto& [key, child] : children) {
    path.push_back(key);
    VIMO_CHECK(write_table(out, *child, path));
    path.pop_back();
  }
  return {};
}

}  // namespace

Result<std::string> toml_serialize_array_value(const toml::array& array, std::string_view key) {
  std::vector<std::string> items;
  items.reserve(array.size());
  for (const auto& element : array) {
    if (element.is_array() || element.is_table()) {
      return error_fmt("unsupported nested value in array for key `{}`", key);
    }
    VIMO_TRY(std::string text, scalar(element, key));
    items.push_back(std::move(text));
  }
  if (items.empty()) return std::string("[]");
  if (items.size() == 1) return "[" + items[0] + "]";
  std::string out = "[\n";
  for (const auto& item : items) {
    out += "    ";
    out += item;
    out += ",\n";
  }
  out += "]";
  return out;
}

Result<std::string> render_config_table(const toml::table& table) {
  std::string out;
  std::vector<std::string_view> path;
  VIMO_CHECK(write_table(out, table, path));
  return out;
}

namespace {

// The name of the last key of a key expression that ends just before `end` in `line` (bare,
// "basic" or 'literal'), quotes taken off and a basic key's escapes resolved; nothing when the
// text there is no key.
std::optional<std::string> last_key_before(std::string_view line, std::size_t end) {
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  if (end == 0) return std::nullopt;
  const char close = line[end - 1];
  if (close != '"' && close != '\'') {
    std::size_t begin = end;
    while (begin > 0 && bare_key(line.substr(begin - 1, 1))) --begin;
    if (begin == end) return std::nullopt;
    return std::string(line.substr(begin, end - begin));
  }
  // The opening quote: for a basic key, the first quotation mark before the closing one that no
  // backslash escapes (a run of backslashes escapes it when it is odd).
  std::size_t open = end - 1;
  for (;;) {
    if (open == 0) return std::nullopt;
    const auto at = line.rfind(close, open - 1);
    if (at == std::string_view::npos) return std::nullopt;
    open = at;
    if (close == '\'') break;
    std::size_t slashes = 0;
    while (slashes < open && line[open - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) break;
  }
  const std::string_view body = line.substr(open + 1, end - open - 2);
  if (close == '\'') return std::string(body);
  std::string key;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      key += body[i];
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    switch (body[i]) {
      case '"':
      case '\\':
        key += body[i];
        break;
      case 'b':
        key += '\b';
        break;
      case 't':
        key += '\t';
        break;
      case 'n':
        key += '\n';
        break;
      case 'f':
        key += '\f';
        break;
      case 'r':
        key += '\r';
        break;
      default:  // \u and \U escapes: the reader's words are kept
        return std::nullopt;
    }
  }
  return key;
}

// The key a "cannot redefine" fault is about, read from the source line the reader points at: for a
// table header the last key between its brackets, for a key-value pair the last key before the `=`
// that precedes the reader's column (the value's start).
std::optional<std::string> redefined_key(std::string_view text, const toml::source_region& where, bool header) {
  std::string_view line = text;
  for (std::size_t n = 1; n < where.begin.line; ++n) {
    const auto nl = line.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    line.remove_prefix(nl + 1);
  }
  line = line.substr(0, line.find('\n'));
  if (header) {
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return last_key_before(line, close);
  }
  const std::size_t column = where.begin.column == 0 ? 0 : where.begin.column - 1;
  const auto equals = line.rfind('=', column < line.size() ? column : line.size());
  if (equals == std::string_view::npos) return std::nullopt;
  return last_key_before(line, equals);
}

// The reader words a key given twice in one table as "...: cannot redefine existing <kind> '<key>'"
// (with " as table" and the like after it for tables); that is "duplicate key: `<key>`", the key's
// name within its table (the last of a dotted key, without its quotes). Where the key cannot be
// read back from the source, and for other faults, the reader's words are kept.
std::string read_error_text(std::string_view text, const toml::parse_error& e) {
  const std::string_view description = e.description();
  constexpr std::string_view kRedefined = "cannot redefine existing ";
  if (description.find(kRedefined) == std::string_view::npos) return std::string(description);
  const bool header = description.find("table header") != std::string_view::npos;
  const auto key = redefined_key(text, e.source(), header);
  if (!key) return std::string(description);
  return fmt::format("duplicate key: `{}`", *key);
}

}  // namespace

Result<toml::table> load_config_table(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return AgentError::from_source(
        fmt::format("TOML parse error at line {}, column {}: {}", at.line, at.column, read_error_text(text, e)));
  }
}

}  // namespace vimo
