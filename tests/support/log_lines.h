// Reading a test's captured log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/logging/logging.h"

namespace vimo::testing {

// The captured output lines so far that hold `text`.
inline std::vector<std::string> matching(const log::CapturedLog& log, std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : log.lines())
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
  return out;
}

}  // namespace vimo::testing
