#include "src/platform/macos/displays.h"

#include <gtest/gtest.h>

#include "tests/src/platform/macos/simulated_mac.h"

namespace vimo::platform {
namespace {

using namespace std::chrono_literals;

TEST(DisplayRounding, HalvesGoAwayFromZeroAndLargeValuesSaturate) {
  struct Case {
    double v;
    std::int32_t rounded;
    std::int32_t truncated;
  };
  const Case cases[] = {
      {0.5, 1, 0},
      {-0.5, -1, 0},
      {1.49, 1, 1},
      {-1440.6, -1441, -1440},
      {2.5, 3, 2},
      {1e12, 2147483647, 2147483647},
      {-1e12, -2147483647 - 1, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_away_saturating(c.v), c.rounded) << c.v;
    EXPECT_EQ(truncate_saturating(c.v), c.truncated) << c.v;
  }
}

TEST(Displays, RectRoundsButInfoTruncates) {
  testing::SimulatedMac mac;
  mac.set_displays(R"({"displays": [
      {"id": 1, "bounds": [0, 0, 1512, 982], "capture_size": [1512, 982]},
      {"id": 2, "bounds": [-1440.6, 0.5, 1440.4, 900.5], "capture_size": [1440, 900]},
      {"id": 3, "bounds": [10, 10, 0.4, 300]}], "main": 1})");
  EXPECT_EQ(display_rect(2), (DisplayRect{-1441, 1, 1440, 901}));
  EXPECT_EQ(main_display_rect(), (DisplayRect{0, 0, 1512, 982}));
  EXPECT_FALSE(display_rect(3));   // width rounds to 0
  EXPECT_FALSE(display_rect(99));  // no such display

  const auto info = display_info(frameworks::sck::Display{2, 1440, 900}, 2);
  EXPECT_EQ(info.id, 2u);
  EXPECT_EQ(info.name, "Display 2");
  EXPECT_EQ(info.x, -1440);
  EXPECT_EQ(info.y, 0);
  EXPECT_EQ(info.width, 1440u);
  EXPECT_EQ(info.height, 900u);
  EXPECT_FALSE(info.is_primary);
  EXPECT_TRUE(display_info(frameworks::sck::Display{1, 1512, 982}, 1).is_primary);
}

TEST(Displays, ShareableCountFollowsVersionAndGrant) {
  testing::SimulatedMac mac;
  mac.set_displays(R"({"displays": [{"id": 1}, {"id": 2}, {"id": 3, "shareable": false}]})");
  EXPECT_EQ(shareable_display_count(mac.sw_vers(), 1s), 2u);
  mac.set_version("12.2.1");
  EXPECT_EQ(shareable_display_count(mac.sw_vers(), 1s), 0u);
  mac.set_version("12.3");
  EXPECT_EQ(shareable_display_count(mac.sw_vers(), 1s), 2u);
  mac.grant(false, false);
  EXPECT_EQ(shareable_display_count(mac.sw_vers(), 1s), 0u);
}

}  // namespace
}  // namespace vimo::platform
