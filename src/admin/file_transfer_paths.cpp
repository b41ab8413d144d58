#include "src/admin/file_transfer_paths.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "shared/records/text_form.h"
#include "src/base/unicode_space.h"
#include "src/base/utf8_lossy.h"
#include "src/logging/server_text.h"
#include "src/platform/temp_dir.h"

namespace vimo::files {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = code_point_at(text, i);
    if (!cp.valid) return false;
    i += cp.length;
  }
  return true;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted_text(out, text);
  return out;
}

}  // namespace

Status refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return {};
  return error_fmt("{} must not contain a NUL character: {}", what, quoted(text));
}

Result<fs::path> validate_absolute_path(std::string_view text) {
  VIMO_CHECK(refuse_nul(text, "path"));
  if (text.empty() || text.front() != '/') return error_fmt("path must be absolute: {}", text);
  for (std::string_view piece : split(text, '/')) {
    if (piece == "..") return error_fmt("path must not contain '..': {}", text);
  }
  return fs::path(std::string(text));
}

Result<fs::path> validate_upload_name(std::string_view name) {
  VIMO_CHECK(refuse_nul(name, "upload name"));
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> kept;
  for (std::string_view piece : split(slashed, '/')) {
    piece = trim_unicode_space(piece);
    if (piece.empty() || piece == ".") continue;
    kept.push_back(piece);
  }
  for (std::string_view piece : kept) {
    if (piece == "..") return error_fmt("upload name must not contain '..': {}", name);
  }
  for (std::string_view piece : kept) {
    if (piece.size() >= 2 && piece[1] == ':') return error_fmt("upload name must be relative: {}", name);
  }
  if (kept.empty()) return error_fmt("upload name resolves to nothing: {}", name);
  std::string joined;
  for (std::string_view piece : kept) {
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  return fs::path(joined);
}

std::string last_name_or(std::string_view path, std::string_view fallback) {
  std::string_view last;
  for (std::string_view piece : split(path, '/')) {
    if (piece.empty() || piece == ".") continue;
    last = piece;
  }
  if (last.empty() || last == ".." || !valid_utf8(last)) return std::string(fallback);
  return std::string(last);
}

fs::path default_transfer_dir() {
  const std::string home = env_or_empty("HOME");
  if (!home.empty() && valid_utf8(home)) {
    fs::path desktop = fs::path(home) / "Desktop";
    std::error_code ec;
    if (fs::symlink_status(desktop, ec).type() != fs::file_type::not_found && !ec) return desktop;
  }
  return platform::temporary_directory();
}

namespace {

// What a clipped echo keeps at least, so that it still shows where the path began.
constexpr std::size_t kEchoKeep = 256;

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string replace_all(std::string_view text, std::string_view part, std::string_view with) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = text.find(part); found != std::string_view::npos; found = text.find(part, at)) {
    out.append(text.substr(at, found - at));
    out.append(with);
    at = found + part.size();
  }
  out.append(text.substr(at));
  return out;
}

// Clips every quote of each echoed text, as far as needed for the limit (never below
// `kEchoKeep` bytes of it).
std::string clip_echoes(std::string message, std::initializer_list<std::string_view> echoed) {
  for (std::string_view echo : echoed) {
    if (message.size() <= kResultMessageLimit) break;
    if (echo.size() <= kEchoKeep + 3) continue;
    const std::size_t n = count_of(message, echo);
    if (n == 0) continue;
    const std::size_t rest = message.size() - n * echo.size();
    std::size_t keep = kEchoKeep;
    if (rest < kResultMessageLimit) keep = std::max(keep, (kResultMessageLimit - rest) / n);
    if (keep < 3 + kEchoKeep) keep = 3 + kEchoKeep;
    const std::string clipped = log::clip_text(echo, keep - 3);
    if (clipped.size() >= echo.size()) continue;
    message = replace_all(message, echo, clipped);
  }
  return message;
}

}  // namespace

std::string result_message(std::string message, std::initializer_list<std::string_view> echoed) {
  if (message.size() <= kResultMessageLimit) return message;
  message = clip_echoes(std::move(message), echoed);
  if (message.size() <= kResultMessageLimit) return message;
  return log::clip_text(message, kResultMessageLimit);
}

std::string result_message(const AgentError& error, std::initializer_list<std::string_view> echoed) {
  std::string message = clip_echoes(error.chain_text(), echoed);
  if (message.size() <= kResultMessageLimit) return message;
  const std::vector<std::string> chain = error.chain();
  const std::string& cause = chain.back();
  // The cause kept whole when it is the short text an error's cause is, after what it explains.
  if (chain.size() < 2 || cause.size() > kResultMessageLimit / 2 || !message.ends_with(cause)) {
    return log::clip_text(message, kResultMessageLimit);
  }
  const std::string_view head = std::string_view(message).substr(0, message.size() - cause.size() - 2);
  return log::clip_text(head, kResultMessageLimit - cause.size() - 2 - 3) + ": " + cause;
}

std::string mib_text(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1'048'576.0); }

}  // namespace vimo::files
