#include "src/platform/frameworks/standin_directory.h"

#include <fstream>
#include <mutex>
#include <utility>

namespace vimo::frameworks {
namespace {

struct Setting {
  std::mutex mutex;
  std::filesystem::path directory = "/var/lib/vimo-standin";
};

Setting& setting() {
  static Setting s;
  return s;
}

}  // namespace

std::filesystem::path standin_directory() {
  std::lock_guard lock(setting().mutex);
  return setting().directory;
}

void set_standin_directory(std::filesystem::path dir) {
  std::lock_guard lock(setting().mutex);
  setting().directory = std::move(dir);
}

std::optional<std::string> standin_state_value(std::string_view file, std::string_view key) {
  std::ifstream in(standin_directory() / std::string(file), std::ios::binary);
  if (!in) return std::nullopt;
  std::optional<std::string> value;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      value = line.substr(key.size() + 1);
    }
  }
  return value;
}

}  // namespace vimo::frameworks
