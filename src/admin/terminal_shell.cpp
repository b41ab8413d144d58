#include "src/admin/terminal_shell.h"

#include <cstdlib>

#include <fmt/format.h>

#include "shared/base/utf8.h"
#include "src/base/unicode_space.h"
#include "src/platform/process.h"

extern char** environ;

namespace vimo {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_directory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

std::string shell_program() {
  if (auto shell = env_value("SHELL"); shell && is_valid_utf8(*shell)) {
    if (std::filesystem::path(*shell).filename() != "sh") return *shell;
  }
  return "/bin/zsh";
}

std::filesystem::path working_directory() {
  for (const char* name : {"VIMO_TERMINAL_CWD", "HOME"}) {
    if (auto dir = env_value(name); dir && is_directory(*dir)) return *dir;
  }
  return "/tmp";
}

std::vector<std::string> shell_environment(const std::string& term) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, entry.find('=')) != "TERM") out.emplace_back(entry);
  }
  out.push_back("TERM=" + term);
  return out;
}

}  // namespace

std::optional<std::string> normalize_terminal_user(const std::optional<std::string>& requested) {
  if (!requested) return std::nullopt;
  std::string_view text = trim_unicode_space(*requested);
  if (text.empty()) return std::nullopt;
  if (equals_ascii_nocase(text, "current") || equals_ascii_nocase(text, "default")) return std::nullopt;
  return std::string(text);
}

std::string terminal_user_label(const std::optional<std::string>& user) {
  return user ? *user : std::string(kAgentDefaultUser);
}

std::string select_terminal_type(const ShellOptions& options) {
  std::vector<std::filesystem::path> dirs;
  if (auto v = env_value("TERMINFO")) dirs.emplace_back(*v);
  if (auto home = env_value("HOME")) dirs.push_back(std::filesystem::path(*home) / ".terminfo");
  if (auto list = env_value("TERMINFO_DIRS")) {
    std::string_view rest(*list);
    while (true) {
      auto colon = rest.find(':');
      auto part = rest.substr(0, colon);
      if (!part.empty()) dirs.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.insert(dirs.end(), options.system_terminfo_dirs.begin(), options.system_terminfo_dirs.end());
  for (std::string_view candidate : {"xterm-256color", "screen-256color", "xterm", "vt100"}) {
    const std::string letter(1, candidate[0]);
    const std::string code = fmt::format("{:02x}", static_cast<unsigned char>(candidate[0]));
    for (const auto& dir : dirs) {
      for (const auto& sub : {letter, code}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(dir / sub / candidate, ec)) return std::string(candidate);
      }
    }
  }
  return "dumb";
}

Result<ShellCommand> select_terminal_term(const std::optional<std::string>& user, const ShellOptions& options) {
  ShellCommand command;
  const std::string term = select_terminal_type(options);
  const std::string shell = shell_program();
  if (!user) {
    command.program = shell;
  } else {
    auto probe = process::run_with_limit(process::Command::captured(options.sudo, {"-u", *user, "-H", "--", "true"}),
                                         process::kToolLimit);
    if (!probe.ok()) return error_fmt("user '{}' not available: {}", *user, probe.error().chain_text());
    if (probe->timed_out) {
      return error_fmt("user '{}' not available: sudo did not answer within {}s", *user,
                       std::chrono::duration_cast<std::chrono::seconds>(process::kToolLimit).count());
    }
    if (!probe->status.success()) {
      return error_fmt("user '{}' not available: {}", *user, process::trimmed_text(probe->err));
    }
    command.program = options.sudo;
    command.args = {"-u", *user, "-H", "--", shell};
  }
  command.env = shell_environment(term);
  command.cwd = working_directory();
  return command;
}

}  // namespace vimo
