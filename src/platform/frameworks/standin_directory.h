// Where this host's framework stand-ins keep the simulated Mac's state (displays, permission grants,
// injected input, clipboard, ...): /var/lib/vimo-standin unless a test chose another directory.
// Each stand-in reads its files anew at every call, so a test can change the state mid-session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vimo::frameworks {

std::filesystem::path standin_directory();

// The simulated Mac's fixed facts (macOS version and build, processor), "Key=value" lines the
// sandbox writes at its start; `sw_vers` in the same form holds a test's changes to the version.
inline constexpr std::string_view kSimulatedMacFile = "simulated-mac";
inline constexpr std::string_view kSwVersFile = "sw_vers";

// The value of `key` in the state file `file` of "Key=value" lines (the form the fake sw_vers reads
// as well): the last line of that key, none when the file or the key is missing.
std::optional<std::string> standin_state_value(std::string_view file, std::string_view key);

// Makes every later call, from any thread, use `dir`.
void set_standin_directory(std::filesystem::path dir);

// Sets the directory for its own lifetime, then puts back the one before.
class ScopedStandinDirectory {
 public:
  explicit ScopedStandinDirectory(std::filesystem::path dir) : previous_(standin_directory()) {
    set_standin_directory(std::move(dir));
  }
  ~ScopedStandinDirectory() { set_standin_directory(std::move(previous_)); }
  ScopedStandinDirectory(const ScopedStandinDirectory&) = delete;
  ScopedStandinDirectory& operator=(const ScopedStandinDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace vimo::frameworks
