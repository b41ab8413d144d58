#include "src/session_protocol_standin.h"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace vimo::standin {

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u00{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string rfc3339(Timestamp ts) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(ts.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  out += 'Z';
  return out;
}

namespace {

std::string envelope_member(const Envelope& e) {
  return fmt::format(",\"envelope\":{{\"ts\":{}}}", json_quote(rfc3339(e.ts)));
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

bool capabilities_default(const RemoteDesktopCapabilities& c) {
  return !c.capture_available && !c.input_available && !c.clipboard_available && !c.permissions_granted &&
         !c.chunked_file_transfer && !c.system_explorer && !c.remote_fs_delete &&
         c.supported_transports.empty() && c.display_count == 0 && !c.unavailable_reason &&
         !c.diagnostic_code;
}

std::string capabilities_member(const RemoteDesktopCapabilities& c) {
  if (capabilities_default(c)) return "";
  std::string transports = "[";
  for (size_t i = 0; i < c.supported_transports.size(); ++i) {
    if (i) transports += ',';
    transports += json_quote(c.supported_transports[i]);
  }
  transports += ']';
  std::string out = fmt::format(
      ",\"capabilities\":{{\"capture_available\":{},\"input_available\":{},\"clipboard_available\":{},"
      "\"supported_transports\":{},\"display_count\":{},\"permissions_granted\":{},"
      "\"chunked_file_transfer\":{},\"system_explorer\":{},\"remote_fs_delete\":{}",
      bool_text(c.capture_available), bool_text(c.input_available), bool_text(c.clipboard_available),
      transports, c.display_count, bool_text(c.permissions_granted), bool_text(c.chunked_file_transfer),
      bool_text(c.system_explorer), bool_text(c.remote_fs_delete));
  if (c.unavailable_reason) out += ",\"unavailable_reason\":" + json_quote(*c.unavailable_reason);
  if (c.diagnostic_code) out += ",\"diagnostic_code\":" + json_quote(*c.diagnostic_code);
  out += '}';
  return out;
}

AgentMessage message(std::string tag, std::string members) {
  AgentMessage m;
  m.tag = std::move(tag);
  m.members = std::move(members);
  return m;
}

}  // namespace

Result<std::string> serialize_agent_message(const AgentMessage& m) {
  if (m.unserialisable) return error_from_message("record cannot be represented as JSON");
  std::string out;
  out.reserve(128);
  out += "{\"type\":";
  out += json_quote(m.tag);
  out += m.members;
  out += '}';
  return out;
}

std::string_view agent_message_tag(const AgentMessage& m) { return m.tag; }
const std::string* agent_message_session_id(const AgentMessage& m) {
  return m.session_id ? &*m.session_id : nullptr;
}
const std::string* agent_message_diagnostic_code(const AgentMessage& m) { return m.code ? &*m.code : nullptr; }

AgentMessage make_hello(std::string_view device_token, std::string_view agent_version,
                        std::string_view build_id, std::string_view device_id,
                        const RemoteDesktopCapabilities& capabilities,
                        std::uint32_t network_discovery_protocol_version, Envelope envelope) {
  return message("hello", fmt::format(",\"device_token\":{},\"agent_version\":{},\"build_id\":{},\"device_id\":{}{}"
                                      ",\"network_discovery_protocol_version\":{}{}",
                                      json_quote(device_token), json_quote(agent_version), json_quote(build_id),
                                      json_quote(device_id), capabilities_member(capabilities),
                                      network_discovery_protocol_version, envelope_member(envelope)));
}

AgentMessage make_heartbeat(std::string_view device_id, std::string_view build_id, std::uint64_t uptime_secs,
                            Envelope envelope) {
  return message("heartbeat", fmt::format(",\"device_id\":{},\"build_id\":{},\"uptime_secs\":{}{}",
                                          json_quote(device_id), json_quote(build_id), uptime_secs,
                                          envelope_member(envelope)));
}

AgentMessage make_telemetry(std::string_view device_id, const Telemetry& snapshot, Envelope envelope) {
  return message("telemetry", fmt::format(",\"device_id\":{},\"snapshot\":{}{}", json_quote(device_id),
                                          snapshot.json, envelope_member(envelope)));
}

AgentMessage make_inventory(std::string_view device_id, const HardwareSnapshot& hardware,
                            const SoftwareSnapshot& software, const std::optional<ServiceSnapshot>& services,
                            const std::optional<ScheduledTaskSnapshot>& scheduled_tasks, Envelope envelope) {
  return message("inventory",
                 fmt::format(",\"device_id\":{},\"hardware\":{},\"software\":{},\"services\":{},"
                             "\"scheduled_tasks\":{}{}",
                             json_quote(device_id), hardware.json, software.json,
                             services ? services->json : "null", scheduled_tasks ? scheduled_tasks->json : "null",
                             envelope_member(envelope)));
}

AgentMessage make_os_users(std::string_view device_id, const std::vector<OsUser>& users, Envelope envelope) {
  std::string list = "[";
  for (size_t i = 0; i < users.size(); ++i) {
    if (i) list += ',';
    list += fmt::format("{{\"username\":{},\"is_current\":{}}}", json_quote(users[i].username),
                        bool_text(users[i].is_current));
  }
  list += ']';
  return message("os_users",
                 fmt::format(",\"device_id\":{},\"users\":{}{}", json_quote(device_id), list, envelope_member(envelope)));
}

AgentMessage make_patch_scan(std::string_view device_id, const PatchScanSnapshot& scan, Envelope envelope) {
  return message("patch_scan", fmt::format(",\"device_id\":{},\"scan\":{}{}", json_quote(device_id), scan.json,
                                           envelope_member(envelope)));
}

AgentMessage make_capabilities_update(std::string_view device_id, const RemoteDesktopCapabilities& caps,
                                      Envelope envelope) {
  return message("capabilities_update", fmt::format(",\"device_id\":{}{}{}", json_quote(device_id),
                                                    capabilities_member(caps), envelope_member(envelope)));
}

AgentMessage make_ad_hoc_self_uninstall(std::string_view device_id, std::string_view reason, Envelope envelope) {
  return message("ad_hoc_self_uninstall", fmt::format(",\"device_id\":{},\"reason\":{}{}", json_quote(device_id),
                                                      json_quote(reason), envelope_member(envelope)));
}

AgentMessage make_other(std::string tag, std::optional<std::string> session_id, std::optional<std::string> code) {
  AgentMessage m;
  m.tag = std::move(tag);
  if (session_id) m.members = ",\"device_id\":\"d\",\"session_id\":" + json_quote(*session_id);
  if (code) m.members += ",\"code\":" + json_quote(*code);
  m.session_id = std::move(session_id);
  m.code = std::move(code);
  return m;
}

// ---- a small reader of a frame's top-level members ----

namespace {

struct Scanner {
  std::string_view s;
  size_t i = 0;
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool str(std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\') {
        if (++i >= s.size()) return false;
        switch (s[i]) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'u':
            if (i + 4 >= s.size()) return false;
            out += '?';
            i += 4;
            break;
          default: out += s[i];
        }
        ++i;
      } else {
        out += s[i++];
      }
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  }
  // Skips any value; returns its raw text.
  bool value(std::string& raw) {
    ws();
    size_t start = i;
    if (i >= s.size()) return false;
    if (s[i] == '"') {
      std::string tmp;
      if (!str(tmp)) return false;
    } else if (s[i] == '{' || s[i] == '[') {
      int depth = 0;
      while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
          std::string tmp;
          if (!str(tmp)) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) {
            ++i;
            break;
          }
        }
        ++i;
      }
      if (depth != 0) return false;
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !std::isspace((unsigned char)s[i])) ++i;
      if (i == start) return false;
    }
    raw = std::string(s.substr(start, i - start));
    return true;
  }
};

Result<std::map<std::string, std::string>> top_members(std::string_view text) {
  Scanner sc{text};
  sc.ws();
  if (sc.i >= text.size() || text[sc.i] != '{') return error_from_message("expected value at line 1 column 1");
  ++sc.i;
  std::map<std::string, std::string> out;
  sc.ws();
  if (sc.i < text.size() && text[sc.i] == '}') return out;
  while (true) {
    sc.ws();
    std::string key;
    if (!sc.str(key)) return error_from_message("key must be a string");
    sc.ws();
    if (sc.i >= text.size() || text[sc.i] != ':') return error_from_message("expected `:`");
    ++sc.i;
    std::string raw;
    if (!sc.value(raw)) return error_from_message("expected value");
    out.emplace(std::move(key), std::move(raw));
    sc.ws();
    if (sc.i < text.size() && text[sc.i] == ',') {
      ++sc.i;
      continue;
    }
    if (sc.i < text.size() && text[sc.i] == '}') break;
    return error_from_message("expected `,` or `}`");
  }
  return out;
}

std::optional<std::string> string_member(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  Scanner sc{it->second};
  std::string out;
  if (!sc.str(out)) return std::nullopt;
  return out;
}

}  // namespace

Result<ServerMessage> parse_server_message(std::string_view text) {
  VIMO_TRY(auto members, top_members(text));
  auto tag = string_member(members, "type");
  if (!tag) return error_from_message("missing field `type`");
  ServerMessage m;
  m.tag = *tag;
  m.text = std::string(text);
  if (m.tag == "rejected") {
    m.reason = string_member(members, "reason");
    if (!m.reason) return error_from_message("missing field `reason`");
  }
  if (m.tag == "welcome" || m.tag == "config") {
    auto it = members.find("heartbeat_interval_secs");
    if (it != members.end()) {
      try {
        m.heartbeat_interval_secs = static_cast<std::uint32_t>(std::stoul(it->second));
      } catch (...) {
        return error_from_message("invalid type, expected u32");
      }
    }
  }
  m.session_id = string_member(members, "session_id");
  return m;
}

std::string_view server_message_tag(const ServerMessage& m) { return m.tag; }

ServerMessage make_remote_desktop_close(std::string_view session_id, RemoteDesktopCloseReason reason,
                                        bool force_uninstall) {
  static constexpr const char* kReasons[] = {"operator_closed", "agent_closed", "agent_disconnected",
                                             "server_shutdown", "protocol_error", "timeout",
                                             "codec_negotiation_failed", "ice_failed"};
  ServerMessage m;
  m.tag = "remote_desktop_close";
  m.session_id = std::string(session_id);
  m.text = fmt::format("{{\"type\":\"remote_desktop_close\",\"session_id\":{},\"reason\":\"{}\",\"force_uninstall\":{}}}",
                       json_quote(session_id), kReasons[static_cast<int>(reason)], force_uninstall ? "true" : "false");
  return m;
}

std::string write_server_message(const ServerMessage& m) { return m.text; }

}  // namespace vimo::standin
