// Runs one of the system tools the inventory and the discovery read (ifconfig, brew, dscl, arp):
// by name through the search path, with an empty standard input and both outputs captured, within
// a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vimo::inventory {

// How long `brew` and `dscl` may run; `arp` has its own, shorter limit.
inline constexpr std::chrono::milliseconds kToolLimit{60'000};
inline constexpr std::chrono::milliseconds kArpLimit{10'000};

// The standard output as UTF-8 text (invalid sequences replaced) when the tool started, exited
// with status 0 within the limit; none otherwise.
std::optional<std::string> successful_output(const std::string& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit);

// The standard output whatever the exit status, when the tool started and ended within the limit.
std::optional<std::string> any_output(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit);

// The lines of a tool's output, split at line feeds, a carriage return before one removed.
std::vector<std::string> output_lines(const std::string& text);

}  // namespace vimo::inventory
