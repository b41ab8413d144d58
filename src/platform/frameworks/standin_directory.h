// Where this host's framework stand-ins keep the simulated Mac's state (displays, permission grants,
// injected input, clipboard, ...): /var/lib/vimo-standin unless a test chose another directory.
// Each stand-in reads its files anew at every call, so a test can change the state mid-session.
#pragma once

#include <filesystem>

namespace vimo::frameworks {

std::filesystem::path standin_directory();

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
