#include "src/platform/macos_version.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vimo::platform {
namespace {

TEST(MacosVersion, ParsesTheProductVersion) {
  struct Case {
    const char* text;
    std::optional<MacosVersion> want;
  };
  const Case cases[] = {
      {"14.5\n", MacosVersion{14, 5, 0}},
      {"  12.2.1 \n", MacosVersion{12, 2, 1}},
      {"13.0", MacosVersion{13, 0, 0}},
      {"11", MacosVersion{11, 0, 0}},
      {"12.x.7", MacosVersion{12, 0, 7}},
      {"15.1.beta", MacosVersion{15, 1, 0}},
      {"15.1.2.3", MacosVersion{15, 1, 2}},
      {"", std::nullopt},
      {"macOS 14", std::nullopt},
      {"-14.5", std::nullopt},
      {"99999999999.1", std::nullopt},
      {"+13", MacosVersion{13, 0, 0}},
      {"+12.+3.+1", MacosVersion{12, 3, 1}},
      {"+", std::nullopt},
      {"++13", std::nullopt},
      {"13\n", MacosVersion{13, 0, 0}},
      {"4294967295.1", MacosVersion{4294967295U, 1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_product_version(c.text), c.want) << c.text;
  }
}

TEST(MacosVersion, ScreenCaptureNeeds12Point3) {
  struct Case {
    std::optional<MacosVersion> version;
    bool supported;
  };
  const Case cases[] = {
      {MacosVersion{12, 2, 1}, false}, {MacosVersion{12, 3, 0}, true}, {MacosVersion{13, 0, 0}, true},
      {MacosVersion{11, 9, 9}, false}, {std::nullopt, false},          {MacosVersion{12, 10, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supports_screen_capture(c.version), c.supported) << (c.version ? c.version->major : 0);
  }
}

TEST(MacosVersion, RunsTheToolEachTime) {
  testing::TempDir dir;
  auto tool = dir / "sw_vers";
  auto write_tool = [&](const std::string& body) {
    testing::write_file(tool, "#!/bin/sh\n" + body + "\n");
    ::chmod(tool.c_str(), 0755);
  };
  write_tool("[ \"$1\" = -productVersion ] && echo 12.3.1");
  EXPECT_EQ(macos_product_version(tool), (MacosVersion{12, 3, 1}));
  write_tool("echo 13.4");
  EXPECT_EQ(macos_product_version(tool), (MacosVersion{13, 4, 0}));
  write_tool("echo 14.0; exit 1");
  EXPECT_EQ(macos_product_version(tool), std::nullopt);
  EXPECT_EQ(macos_product_version(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vimo::platform
