// Test controls of this host's sysctl stand-in: the directory whose `sysctl/` files answer in place
// of the host. Not part of the sysctl interface; only tests include this header.
#pragma once

#include <filesystem>

#include "src/platform/frameworks/sysctl.h"

namespace vimo::frameworks::sysctl_standin {

// The stand-in state directory (the one of standin_directory.h): /var/lib/vimo-standin unless a
// test set another.
std::filesystem::path directory();

// Makes every later call, from any thread, read its override files from `dir`.
void set_directory(std::filesystem::path dir);

// Sets the directory for its own lifetime, then puts back the one before.
class ScopedDirectory {
 public:
  explicit ScopedDirectory(std::filesystem::path dir) : previous_(directory()) { set_directory(std::move(dir)); }
  ~ScopedDirectory() { set_directory(std::move(previous_)); }
  ScopedDirectory(const ScopedDirectory&) = delete;
  ScopedDirectory& operator=(const ScopedDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace vimo::frameworks::sysctl_standin
