#include "src/config/config.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "shared/base/utf8.h"
#include "shared/json/error.h"
#include "src/logging/logging.h"

namespace vimo {

namespace {

// The outcome of reading one member into its record.
using Decoded = Result<void, ConfigDecodeError>;

ConfigDecodeError message(std::string text) { return ConfigDecodeError{std::move(text), {}}; }

// What was found, as a decode error names it: its kind and value.
std::string unexpected(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + log::debug_quote(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: {
      std::string text = "floating point `";
      json::append_error_float(text, node.as_floating_point()->get());
      text += '`';
      return text;
    }
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    default:  // tables and date-times (read as maps)
      return "map";
  }
}

// The short kind name of a value.
std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "datetime";
  }
}

ConfigDecodeError invalid_type(const toml::node& found, std::string_view expected) {
  return message(fmt::format("invalid type: {}, expected {}", unexpected(found), expected));
}

ConfigDecodeError invalid_length(std::size_t length, std::string_view expected) {
  return message(fmt::format("invalid length {}, expected {}", length, expected));
}

Decoded read_string(const toml::node& node, std::string& out) {
  const auto* s = node.as_string();
  if (s == nullptr) return invalid_type(node, "a string");
  out = s->get();
  return {};
}

Decoded read_optional_string(const toml::node& node, std::optional<std::string>& out) {
  std::string value;
  if (auto r = read_string(node, value); !r.ok()) return r;
  out = std::move(value);
  return {};
}

Decoded read_secret(const toml::node& node, SecretString& out) {
  const auto* s = node.as_string();
  if (s == nullptr) return invalid_type(node, "a string");
  out.assign(s->get());
  return {};
}

Decoded read_bool(const toml::node& node, bool& out) {
  const auto* b = node.as_boolean();
  if (b == nullptr) return invalid_type(node, "a boolean");
  out = b->get();
  return {};
}

Decoded read_string_list(const toml::node& node, std::vector<std::string>& out) {
  const auto* a = node.as_array();
  if (a == nullptr) return invalid_type(node, "a sequence");
  std::vector<std::string> values;
  values.reserve(a->size());
  for (const auto& element : *a) {
    std::string v;
    if (auto r = read_string(element, v); !r.ok()) return r;
    values.push_back(std::move(v));
  }
  out = std::move(values);
  return {};
}

// An enumeration: a string holding its text, or a table with exactly one key (the text) whose
// value is an empty table or an empty array.
template <typename E>
Decoded read_enum(const toml::node& node, E& out, Result<E, ConfigDecodeError> (*variant)(std::string)) {
  if (const auto* s = node.as_string()) {
    auto r = variant(s->get());
    if (!r.ok()) return std::move(r).error();
    out = *r;
    return {};
  }
  const auto* t = node.as_table();
  if (t == nullptr) return message("invalid type: unit variant, expected string only");
  if (t->empty()) return message("wanted exactly 1 element, found 0 elements");
  if (t->size() > 1) return message("wanted exactly 1 element, more than 1 element");
  auto only = t->begin();  // the iterator owns the pair it hands out
  const toml::node& value = only->second;
  auto r = variant(std::string(only->first.str()));
  if (!r.ok()) return std::move(r).error();
  if (const auto* a = value.as_array()) {
    if (!a->empty()) return message("expected empty array");
  } else if (const auto* inner = value.as_table()) {
    if (!inner->empty()) return message("expected empty table");
  } else {
    return message(fmt::format("expected table, found {}", type_name(value)));
  }
  out = *r;
  return {};
}

// One member of a record: its key, whether it must be present, and how its value is read.
template <typename R>
struct Member {
  std::string_view key;
  bool required;
  Decoded (*read)(const toml::node&, R&);
};

// Reads a record given as a table (members by key, any order, unknown keys skipped) or as an array
// (members in declaration order, defaulted ones may be left off the end). `out` holds the defaults.
template <typename R, std::size_t N>
Decoded read_record(const toml::node& node, R& out, std::string_view name, const std::array<Member<R>, N>& members) {
  if (const auto* table = node.as_table()) {
    std::array<bool, N> seen{};
    for (const auto& [key, value] : *table) {  // byte order of the keys
      for (std::size_t i = 0; i < N; ++i) {
        if (members[i].key != key.str()) continue;
        if (auto r = members[i].read(value, out); !r.ok()) {
          r.error().keys.insert(r.error().keys.begin(), std::string(key.str()));
          return r;
        }
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (members[i].required && !seen[i]) {
        return message(fmt::format("missing field `{}`", members[i].key));
      }
    }
    return {};
  }
  if (const auto* array = node.as_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i < array->size()) {
        if (auto r = members[i].read(*array->get(i), out); !r.ok()) return r;
      } else if (members[i].required) {
        return invalid_length(array->size(), fmt::format("{} with {} element{}", name, N, N == 1 ? "" : "s"));
      }
    }
    if (array->size() > N) return invalid_length(array->size(), "fewer elements in array");
    return {};
  }
  return invalid_type(node, name);
}

Decoded read_shm(const toml::node& n, ShmCaptureConfig& out) {
  static constexpr std::array<Member<ShmCaptureConfig>, 1> kMembers{{
      {"enabled", true, [](const toml::node& v, ShmCaptureConfig& r) { return read_bool(v, r.enabled); }},
  }};
  return read_record(n, out, "struct ShmCaptureConfig", kMembers);
}

Decoded read_xtest(const toml::node& n, XTestInputConfig& out) {
  static constexpr std::array<Member<XTestInputConfig>, 1> kMembers{{
      {"enabled", true, [](const toml::node& v, XTestInputConfig& r) { return read_bool(v, r.enabled); }},
  }};
  return read_record(n, out, "struct XTestInputConfig", kMembers);
}

Decoded read_remote_input(const toml::node& n, RemoteInputConfig& out) {
  static constexpr std::array<Member<RemoteInputConfig>, 1> kMembers{{
      {"policy", false,
       [](const toml::node& v, RemoteInputConfig& r) { return read_enum(v, r.policy, &remote_input_policy_variant); }},
  }};
  return read_record(n, out, "struct RemoteInputConfig", kMembers);
}

Decoded read_linux(const toml::node& n, LinuxConfig& out) {
  static constexpr std::array<Member<LinuxConfig>, 4> kMembers{{
      {"display_backend", false,
       [](const toml::node& v, LinuxConfig& r) { return read_optional_string(v, r.display_backend); }},
      {"shm_capture", false, [](const toml::node& v, LinuxConfig& r) { return read_shm(v, r.shm_capture); }},
      {"xtest_input", false, [](const toml::node& v, LinuxConfig& r) { return read_xtest(v, r.xtest_input); }},
      {"remote_input", false, [](const toml::node& v, LinuxConfig& r) { return read_remote_input(v, r.remote_input); }},
  }};
  return read_record(n, out, "struct LinuxConfig", kMembers);
}

Decoded read_agent_config(const toml::node& n, AgentConfig& out) {
  static constexpr std::array<Member<AgentConfig>, 8> kMembers{{
      {"server_url", true, [](const toml::node& v, AgentConfig& r) { return read_string(v, r.server_url); }},
      {"fallback_server_urls", false,
       [](const toml::node& v, AgentConfig& r) { return read_string_list(v, r.fallback_server_urls); }},
      {"device_id", true, [](const toml::node& v, AgentConfig& r) { return read_string(v, r.device_id); }},
      {"device_token", true, [](const toml::node& v, AgentConfig& r) { return read_secret(v, r.device_token); }},
      {"agent_version", true, [](const toml::node& v, AgentConfig& r) { return read_string(v, r.agent_version); }},
      {"linux", false, [](const toml::node& v, AgentConfig& r) { return read_linux(v, r.linux); }},
      {"log_filter", false, [](const toml::node& v, AgentConfig& r) { return read_optional_string(v, r.log_filter); }},
      {"support_mode", false,
       [](const toml::node& v, AgentConfig& r) { return read_enum(v, r.support_mode, &support_mode_variant); }},
  }};
  return read_record(n, out, "struct AgentConfig", kMembers);
}

ConfigDecodeError unknown_variant(const std::string& text, std::string_view a, std::string_view b) {
  return message(fmt::format("unknown variant `{}`, expected `{}` or `{}`", text, a, b));
}

Status check_utf8(std::string_view key, std::string_view text) {
  if (is_valid_utf8(text)) return {};
  return error_fmt("value of `{}` is not valid UTF-8", key);
}

}  // namespace

std::string ConfigDecodeError::text() const {
  if (keys.empty()) return message;
  std::string path;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) path += '.';
    path += keys[i];
  }
  return fmt::format("{} for key `{}`", message, path);
}

std::string_view support_mode_text(SupportMode mode) { return mode == SupportMode::AdHoc ? "ad_hoc" : "persistent"; }

std::string_view remote_input_policy_text(RemoteInputPolicy policy) {
  return policy == RemoteInputPolicy::PortalOnly ? "portal-only" : "auto";
}

Result<SupportMode, ConfigDecodeError> support_mode_variant(std::string text) {
  if (text == "persistent") return SupportMode::Persistent;
  if (text == "ad_hoc") return SupportMode::AdHoc;
  return unknown_variant(text, "persistent", "ad_hoc");
}

Result<RemoteInputPolicy, ConfigDecodeError> remote_input_policy_variant(std::string text) {
  if (text == "auto") return RemoteInputPolicy::Auto;
  if (text == "portal-only") return RemoteInputPolicy::PortalOnly;
  return unknown_variant(text, "auto", "portal-only");
}

Result<toml::table> agent_config_to_table(const AgentConfig& c) {
  VIMO_CHECK(check_utf8("server_url", c.server_url));
  for (const auto& url : c.fallback_server_urls) VIMO_CHECK(check_utf8("fallback_server_urls", url));
  VIMO_CHECK(check_utf8("device_id", c.device_id));
  VIMO_CHECK(check_utf8("device_token", c.device_token.view()));
  VIMO_CHECK(check_utf8("agent_version", c.agent_version));
  if (c.linux.display_backend) VIMO_CHECK(check_utf8("display_backend", *c.linux.display_backend));
  if (c.log_filter) VIMO_CHECK(check_utf8("log_filter", *c.log_filter));

  toml::table t;
  t.insert("server_url", c.server_url);
  toml::array urls;
  for (const auto& url : c.fallback_server_urls) urls.push_back(url);
  t.insert("fallback_server_urls", std::move(urls));
  t.insert("device_id", c.device_id);
  t.insert("device_token", std::string(c.device_token.view()));
  t.insert("agent_version", c.agent_version);
  toml::table linux;
  if (c.linux.display_backend) linux.insert("display_backend", *c.linux.display_backend);
  linux.insert("shm_capture", toml::table{{"enabled", c.linux.shm_capture.enabled}});
  linux.insert("xtest_input", toml::table{{"enabled", c.linux.xtest_input.enabled}});
  linux.insert("remote_input",
               toml::table{{"policy", std::string(remote_input_policy_text(c.linux.remote_input.policy))}});
  t.insert("linux", std::move(linux));
  if (c.log_filter) t.insert("log_filter", *c.log_filter);
  t.insert("support_mode", std::string(support_mode_text(c.support_mode)));
  return t;
}

Result<AgentConfig, ConfigDecodeError> agent_config_from_table(const toml::node& root) {
  AgentConfig config;
  if (auto r = read_agent_config(root, config); !r.ok()) return std::move(r).error();
  return config;
}

}  // namespace vimo
