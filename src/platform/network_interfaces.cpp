#include "src/platform/network_interfaces.h"

#include <algorithm>

#include "src/base/utf8_lossy.h"
#include "src/platform/frameworks/system_stats.h"
#include "src/platform/process.h"

namespace vimo {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view first_word(std::string_view s) {
  s = trim(s);
  std::size_t end = 0;
  while (end < s.size() && !is_blank(s[end])) ++end;
  return s.substr(0, end);
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> ifconfig_output(const std::string& name, std::chrono::milliseconds limit) {
  auto command = process::Command::captured("ifconfig", {name});
  command.stdin_mode = process::Stdio::Null;
  auto done = process::run_with_limit(command, limit);
  if (!done.ok() || done->timed_out || !done->status.success()) return std::nullopt;
  return utf8_lossy(done->out);
}

}  // namespace

std::optional<std::string> parse_ifconfig_mac(std::string_view output) {
  std::optional<std::string_view> ether_line;
  for_each_line(output, [&](std::string_view line) {
    line = trim(line);
    if (!ether_line && line.substr(0, 6) == "ether ") ether_line = line;
  });
  if (!ether_line) return std::nullopt;
  const std::string_view candidate = first_word(ether_line->substr(6));
  if (candidate.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= candidate.size(); ++i) {
    if (i == candidate.size() || candidate[i] == ':' || candidate[i] == '-') {
      parts.push_back(candidate.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 6) return std::nullopt;
  std::string mac;
  for (std::string_view part : parts) {
    if (part.size() != 2 || !is_hex(part[0]) || !is_hex(part[1])) return std::nullopt;
    if (!mac.empty()) mac.push_back(':');
    for (char c : part) mac.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (mac == "00:00:00:00:00:00") return std::nullopt;
  return mac;
}

std::vector<std::string> parse_ifconfig_inet(std::string_view output) {
  std::vector<std::string> out;
  for_each_line(output, [&](std::string_view line) {
    line = trim(line);
    if (line.substr(0, 5) == "inet ") {
      const std::string_view word = first_word(line.substr(5));
      if (!word.empty()) out.emplace_back(word);
    } else if (line.substr(0, 6) == "inet6 ") {
      std::string_view word = first_word(line.substr(6));
      while (!word.empty() && word.back() == '%') word.remove_suffix(1);
      if (!word.empty()) out.emplace_back(word);
    }
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> read_ifconfig_mac(const std::string& name, std::chrono::milliseconds limit) {
  auto output = ifconfig_output(name, limit);
  if (!output) return std::nullopt;
  return parse_ifconfig_mac(*output);
}

std::vector<std::string> read_ifconfig_inet(const std::string& name, std::chrono::milliseconds limit) {
  auto output = ifconfig_output(name, limit);
  if (!output) return {};
  return parse_ifconfig_inet(*output);
}

std::vector<NicInfo> list_network_interfaces() {
  std::vector<NicInfo> out;
  for (auto& name : frameworks::read_interface_names()) {
    NicInfo nic;
    nic.mac_address = read_ifconfig_mac(name);
    nic.ip_addresses = read_ifconfig_inet(name);
    nic.name = std::move(name);
    nic.is_up = true;
    out.push_back(std::move(nic));
  }
  return out;
}

}  // namespace vimo
