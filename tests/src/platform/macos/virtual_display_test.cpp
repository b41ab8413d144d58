#include "src/platform/macos/virtual_display.h"

#include <gtest/gtest.h>

#include "src/logging/logging.h"
#include "src/platform/frameworks/displays.h"

#include "tests/src/platform/macos/simulated_mac.h"

namespace vimo::platform {
namespace {

std::uint32_t active_displays() {
  std::uint32_t n = 99;
  EXPECT_EQ(frameworks::cg_get_active_display_count(n), 0);
  return n;
}

TEST(VirtualDisplayTest, NoneIsMadeWhenADisplayIsActiveOrCountingFails) {
  testing::SimulatedMac mac;
  log::CapturedLog log("debug");
  mac.set_displays(R"({"displays": [{"id": 1}]})");
  EXPECT_FALSE(create_headless_virtual_display());
  mac.set_displays(R"({"displays": [], "active_count_error": 1001})");
  EXPECT_FALSE(create_headless_virtual_display());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("DEBUG active display present; not creating a virtual display active=1"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("WARN CGGetActiveDisplayList failed; assuming displays present cg_error=1001"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("active=1"), std::string::npos);
}

TEST(VirtualDisplayTest, CreationFailures) {
  const char* faults[] = {R"({"missing_class": "CGVirtualDisplay"})", R"({"missing_class": "CGVirtualDisplayMode"})",
                          R"({"apply_settings": false})", R"({"queue": "fail"})"};
  for (const char* f : faults) {
    testing::SimulatedMac mac;
    mac.set_displays(std::string(R"({"displays": [], "faults": )") + f + "}");
    log::CapturedLog log("info");
    EXPECT_FALSE(create_headless_virtual_display()) << f;
    EXPECT_EQ(active_displays(), 0u) << f;
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty()) << f;
    EXPECT_NE(lines.front().find("no active displays (lid closed?); creating headless virtual display for session"),
              std::string::npos);
    EXPECT_NE(lines.back().find("WARN could not create CGVirtualDisplay; remote desktop will report no display."),
              std::string::npos)
        << f;
    const bool refused = std::string_view(f).find("apply_settings") != std::string_view::npos;
    EXPECT_EQ(lines.size(), refused ? 3u : 2u) << f;
    if (refused) {
      EXPECT_NE(lines[1].find("WARN CGVirtualDisplay applySettings returned false"), std::string::npos);
    }
  }
}

TEST(VirtualDisplayTest, TheDisplayLivesAsLongAsItsHandle) {
  testing::SimulatedMac mac;
  mac.set_displays(R"({"displays": []})");
  log::CapturedLog log("info");
  std::uint32_t id = 0;
  {
    auto made = create_headless_virtual_display();
    ASSERT_TRUE(made);
    id = made->display_id();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(active_displays(), 1u);
    EXPECT_EQ(frameworks::cg_main_display_id(), id);
    auto bounds = frameworks::cg_display_bounds(id);
    EXPECT_EQ(bounds.width, 1920);
    EXPECT_EQ(bounds.height, 1080);
    // Moving the handle keeps the one display.
    auto moved = std::move(*made);
    made.reset();
    EXPECT_EQ(active_displays(), 1u);
  }
  EXPECT_EQ(active_displays(), 0u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("INFO headless virtual display created display_id=" + std::to_string(id)), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("INFO removing headless virtual display (session ended) display_id=" + std::to_string(id)),
            std::string::npos)
      << lines[2];
}

}  // namespace
}  // namespace vimo::platform
