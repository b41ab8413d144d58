// Runs a call that might hang (a read of a FIFO, say) in a child process, so that a test can
// give up on it after a limit without being stuck itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vimo::testing {

// The text `body` returns in a forked child, or none when the child did not finish within
// `limit` (it is then killed and reaped).
std::optional<std::string> run_forked_within(std::chrono::milliseconds limit, const std::function<std::string()>& body);

}  // namespace vimo::testing
