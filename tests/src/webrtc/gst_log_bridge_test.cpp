#include "src/webrtc/gst_log_bridge.h"

#include <glib.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vimo::log {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(GstreamerLogBridge, LibraryLinesReachTheSubscriberUnderTheirTargets) {
  CapturedLog log("info");
  // GStreamer keeps its plugin registry in the home directory unless told otherwise.
  testing::TempDir registry_dir;
  ::setenv("GST_REGISTRY", (registry_dir / "registry.bin").c_str(), 1);
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  install_gstreamer_log_bridge();

  g_log("GLib-GObject", G_LOG_LEVEL_WARNING, "property %s missing", "x");
  g_log_structured("Gst", G_LOG_LEVEL_MESSAGE, "MESSAGE", "structured %d", 1);
  g_log(nullptr, G_LOG_LEVEL_DEBUG, "filtered out too");
  GST_DEBUG_CATEGORY_STATIC(category);
  GST_DEBUG_CATEGORY_INIT(category, "vimotest", 0, "bridge test");
  GST_CAT_WARNING(category, "pipeline stalled");
  GST_CAT_INFO(category, "below the threshold");

  auto lines = log.lines();
  EXPECT_THAT(lines, Contains(EndsWith(" WARN property x missing")));
  EXPECT_THAT(lines, Contains(EndsWith(" INFO structured 1")));
  EXPECT_THAT(lines, Contains(EndsWith(" WARN pipeline stalled")));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("filtered out"))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("below the threshold"))));
  auto buffered = log.buffer_lines();
  EXPECT_THAT(buffered, Contains(HasSubstr(" WARN glib::GLib-GObject: property x missing")));
  EXPECT_THAT(buffered, Contains(HasSubstr(" INFO glib::Gst: structured 1")));
  EXPECT_THAT(buffered, Contains(HasSubstr(" WARN gstreamer::vimotest: pipeline stalled")));
}

TEST(GstreamerLogBridge, LevelMaps) {
  const std::pair<int, Level> glib[] = {
      {G_LOG_LEVEL_ERROR, Level::Error},  {G_LOG_LEVEL_CRITICAL, Level::Error}, {G_LOG_LEVEL_WARNING, Level::Warn},
      {G_LOG_LEVEL_MESSAGE, Level::Info}, {G_LOG_LEVEL_INFO, Level::Info},      {G_LOG_LEVEL_DEBUG, Level::Debug},
  };
  for (const auto& [flags, level] : glib) EXPECT_EQ(level_of_glib(flags), level) << flags;
  const std::pair<int, Level> gst[] = {
      {GST_LEVEL_ERROR, Level::Error}, {GST_LEVEL_WARNING, Level::Warn}, {GST_LEVEL_FIXME, Level::Debug},
      {GST_LEVEL_INFO, Level::Debug},  {GST_LEVEL_DEBUG, Level::Debug},  {GST_LEVEL_LOG, Level::Trace},
      {GST_LEVEL_TRACE, Level::Trace},
  };
  for (const auto& [gst_level, level] : gst) EXPECT_EQ(level_of_gstreamer(gst_level), level) << gst_level;
}

}  // namespace
}  // namespace vimo::log
