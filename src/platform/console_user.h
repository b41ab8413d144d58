// Who is signed in at the Mac's console: the owner of /dev/console, as `stat` reports it, and that
// user's id from `id`. Both run a program and block the calling thread until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/process.h"

namespace vimo::platform {

// A real, interactive user: never root, never a name beginning with "_", never a uid below 500.
struct ConsoleUser {
  std::string name;
  std::uint32_t uid = 0;
  friend bool operator==(const ConsoleUser&, const ConsoleUser&) = default;
};

// The tools, by the names the search path resolves (tests pass their own).
struct ConsoleUserTools {
  std::filesystem::path stat = "stat";
  std::filesystem::path id = "id";
  std::chrono::milliseconds limit = process::kToolLimit;  // each tool's time; one that takes longer fails
};

// `stat -f %Su /dev/console`, decoded as UTF-8 (invalid sequences replaced) and trimmed; none when
// the tool cannot be started, fails, or prints nothing. A login window gives "root".
std::optional<std::string> console_user(const ConsoleUserTools& tools = {});

// The console user with the uid `id -u NAME` prints; none for every failure, for root, for a name
// beginning with "_" or "-" and for a uid below
// 500. Nothing is logged.
std::optional<ConsoleUser> find_console_user(const ConsoleUserTools& tools = {});

// The uid in `id -u` output (already trimmed): decimal, an optional leading "+", at most 4294967295.
std::optional<std::uint32_t> parse_user_id(std::string_view text);

}  // namespace vimo::platform
