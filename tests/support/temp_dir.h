// A fresh private directory for one test, removed with its contents when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for tests.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes the file and makes it readable, writable and executable by its owner only.
void write_executable(const std::filesystem::path& path, std::string_view bytes);
// The lines of a text, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace vimo::testing
