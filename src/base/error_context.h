// An operating-system I/O failure as the agent's error value under a context text, for the modules
// that get a std::error_code back from the file system or a system call.
#pragma once

#include <string>
#include <system_error>

#include "src/base/error.h"

namespace vimo {

// "<context>: <description> (os error N)".
AgentError io_error_with_context(std::error_code error, std::string context);

}  // namespace vimo
