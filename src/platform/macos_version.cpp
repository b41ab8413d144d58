#include "src/platform/macos_version.h"

#include <charconv>
#include <string>
#include <vector>

#include "src/platform/process.h"

namespace vimo::platform {
namespace {

// Decimal digits with an optional leading "+", at most 4294967295.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Runs `tool -productVersion` with its standard output captured; none unless it exits with 0
// within the limit.
std::optional<std::string> run_sw_vers(const std::filesystem::path& tool, std::chrono::milliseconds limit) {
  process::Command command = process::Command::inherited(tool.string(), {"-productVersion"});
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Capture;
  command.own_process_group = false;
  auto done = process::run_with_limit(command, limit);
  if (!done.ok() || !done->status.success()) return std::nullopt;
  return std::move(done->out);
}

}  // namespace

std::optional<MacosVersion> parse_product_version(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto major = decimal_u32(parts[0]);
  if (!major) return std::nullopt;
  MacosVersion v;
  v.major = *major;
  if (parts.size() > 1) v.minor = decimal_u32(parts[1]).value_or(0);
  if (parts.size() > 2) v.patch = decimal_u32(parts[2]).value_or(0);
  return v;
}

bool supports_screen_capture(const std::optional<MacosVersion>& version) {
  if (!version) return false;
  return version->major > kScreenCaptureMinimum.major ||
         (version->major == kScreenCaptureMinimum.major && version->minor >= kScreenCaptureMinimum.minor);
}

std::optional<MacosVersion> macos_product_version(const std::filesystem::path& sw_vers,
                                                  std::chrono::milliseconds limit) {
  auto out = run_sw_vers(sw_vers, limit);
  if (!out) return std::nullopt;
  return parse_product_version(*out);
}

}  // namespace vimo::platform
