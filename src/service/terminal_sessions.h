// The terminal sessions of one server session: the command queue of each running terminal, keyed
// by session id as the server sent it. A terminal ends when its queue closes, so the teardown has
// nothing to wait for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "src/base/async_queue.h"
#include "src/base/async_sync.h"
#include "src/base/session_feature.h"

namespace vimo {

// Room of a terminal's command queue.
inline constexpr std::size_t kTerminalCommandCapacity = 64;

// One command on a terminal session's command queue.
struct TerminalInput {
  std::string bytes;
};
struct TerminalResize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct TerminalClose {};
struct TerminalChangeUser {
  std::optional<std::string> user;
};
using TerminalCommand = std::variant<TerminalInput, TerminalResize, TerminalClose, TerminalChangeUser>;

class TerminalSessions final : public SessionFeature {
 public:
  Task<void> shutdown(const SessionTimings&) override { co_return; }

  Locked<std::unordered_map<std::string, QueueSender<TerminalCommand>>> sessions;
};

}  // namespace vimo
