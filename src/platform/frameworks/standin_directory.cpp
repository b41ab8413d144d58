#include "src/platform/frameworks/standin_directory.h"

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

}  // namespace vimo::frameworks
