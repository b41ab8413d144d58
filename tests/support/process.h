// Runs a program to completion for a test, capturing its output and exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vimo::testing {

struct ProcessOutcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// `env` entries are set (value) or removed (nullopt) on top of this process's environment.
ProcessOutcome run_process(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env = {},
                           const std::string& stdin_text = "");

// Runs the built vimo-agent with the arguments given.
ProcessOutcome run_agent(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace vimo::testing
