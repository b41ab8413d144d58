#include "src/platform/boot_time.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/platform/frameworks/sysctl_standin.h"

#include "tests/support/temp_dir.h"

namespace vimo::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

TEST(BootTime, IsKernBoottimeOrNothing) {
  struct Case {
    std::string override_text;  // the content of the stand-in's kern.boottime file
    std::optional<std::chrono::seconds> want;
  };
  const Case cases[] = {
      {"1700000000", 1700000000s},
      {"1700000000\n", 1700000000s},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "sysctl");
    write_file(dir / "sysctl" / "kern.boottime", c.override_text);
    frameworks::sysctl_standin::ScopedDirectory standin(dir.path());
    auto boot = boot_time();
    if (c.want) {
      ASSERT_TRUE(boot.has_value()) << c.override_text;
      EXPECT_EQ(boot->time_since_epoch(), *c.want) << c.override_text;
    } else {
      EXPECT_FALSE(boot.has_value()) << c.override_text;
    }
  }
  TempDir empty;
  frameworks::sysctl_standin::ScopedDirectory standin(empty.path());
  auto host = boot_time();
  ASSERT_TRUE(host.has_value());
  EXPECT_LT(*host, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace vimo::platform
