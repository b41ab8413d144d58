#include "src/config/config_toml.h"

#include <cctype>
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

// The reader words a key given twice in one table as "...: cannot redefine existing <kind> '<key>'"
// (with " as table" and the like after it for tables); that is "duplicate key: `<key>`". The reader
// records a bare key faithfully only, so other keys, and other faults, keep the reader's words.
std::string read_error_text(std::string_view description) {
  constexpr std::string_view kRedefined = "cannot redefine existing ";
  const auto at = description.find(kRedefined);
  if (at == std::string_view::npos) return std::string(description);
  const auto first = description.find('\'', at);
  const auto last = description.rfind('\'');
  if (first == std::string_view::npos || last <= first + 1) return std::string(description);
  const std::string_view key = description.substr(first + 1, last - first - 1);
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return std::string(description);
  }
  return fmt::format("duplicate key: `{}`", key);
}

}  // namespace

Result<toml::table> load_config_table(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return AgentError::from_source(fmt::format("TOML parse error at line {}, column {}: {}", at.line, at.column,
                                               read_error_text(e.description())));
  }
}

}  // namespace vimo
