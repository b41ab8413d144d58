#include "src/platform/console_user.h"

#include <charconv>
#include <utility>
#include <vector>

#include "src/platform/process.h"

namespace vimo::platform {
namespace {

// The tool's trimmed standard output; none when it cannot run or does not exit with 0.
std::optional<std::string> tool_output(const std::filesystem::path& tool, std::vector<std::string> args,
                                       std::chrono::milliseconds limit) {
  process::Command command = process::Command::captured(tool.string(), std::move(args));
  command.stderr_mode = process::Stdio::Null;
  auto done = process::run_with_limit(command, limit);
  if (!done.ok() || !done->status.success()) return std::nullopt;
  return process::trimmed_text(done->out);
}

}  // namespace

std::optional<std::uint32_t> parse_user_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> console_user(const ConsoleUserTools& tools) {
  auto name = tool_output(tools.stat, {"-f", "%Su", "/dev/console"}, tools.limit);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<ConsoleUser> find_console_user(const ConsoleUserTools& tools) {
  auto name = console_user(tools);
  // A name that would read as an option of `id` (or of a later `pkill`) is nobody's.
  if (!name || name->front() == '-') return std::nullopt;
  std::optional<std::uint32_t> uid;
  if (auto out = tool_output(tools.id, {"-u", *name}, tools.limit)) uid = parse_user_id(*out);
  if (!uid || *uid < 500 || name->front() == '_') return std::nullopt;
  return ConsoleUser{std::move(*name), *uid};
}

}  // namespace vimo::platform
