#include "src/logging/log_bridge.h"

extern "C" {
#include <libavutil/log.h>
}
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
using ::testing::Not;

TEST(LogBridge, LibraryLinesReachTheSubscriberUnderTheirTargets) {
  install_library_log_bridges(*Filter::parse("debug"));
  CapturedLog log("info");

  av_log(nullptr, AV_LOG_ERROR, "decoder %s ", "h264");
  av_log(nullptr, AV_LOG_ERROR, "failed: %d\n", 5);  // one line from two fragments
  av_log(nullptr, AV_LOG_DEBUG, "filtered out\n");
  g_log("GLib-GObject", G_LOG_LEVEL_WARNING, "property %s missing", "x");
  g_log_structured("Gst", G_LOG_LEVEL_MESSAGE, "MESSAGE", "structured %d", 1);
  g_log(nullptr, G_LOG_LEVEL_DEBUG, "filtered out too");

  // GStreamer keeps its plugin registry in the home directory unless told otherwise.
  testing::TempDir registry_dir;
  ::setenv("GST_REGISTRY", (registry_dir / "registry.bin").c_str(), 1);
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  install_gstreamer_log_bridge();
  GST_DEBUG_CATEGORY_STATIC(category);
  GST_DEBUG_CATEGORY_INIT(category, "vimotest", 0, "bridge test");
  GST_CAT_WARNING(category, "pipeline stalled");
  GST_CAT_INFO(category, "below the threshold");

  auto lines = log.lines();
  EXPECT_THAT(lines, Contains(EndsWith("ERROR decoder h264 failed: 5")));
  EXPECT_THAT(lines, Contains(EndsWith(" WARN property x missing")));
  EXPECT_THAT(lines, Contains(EndsWith(" INFO structured 1")));
  EXPECT_THAT(lines, Contains(EndsWith(" WARN pipeline stalled")));
  EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("filtered out"))));
  EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("below the threshold"))));
  auto buffered = log.buffer_lines();
  EXPECT_THAT(buffered, Contains(::testing::HasSubstr(" WARN glib::GLib-GObject: property x missing")));
  EXPECT_THAT(buffered, Contains(::testing::HasSubstr(" WARN gstreamer::vimotest: pipeline stalled")));
  EXPECT_THAT(buffered, Contains(::testing::HasSubstr("ERROR ffmpeg: decoder h264 failed: 5")));
}

TEST(LogBridge, LevelMaps) {
  EXPECT_EQ(level_of_ffmpeg(AV_LOG_FATAL), Level::Error);
  EXPECT_EQ(level_of_ffmpeg(AV_LOG_WARNING), Level::Warn);
  EXPECT_EQ(level_of_ffmpeg(AV_LOG_VERBOSE), Level::Debug);
  EXPECT_EQ(level_of_ffmpeg(AV_LOG_TRACE), Level::Trace);
  EXPECT_EQ(level_of_glib(G_LOG_LEVEL_CRITICAL), Level::Error);
  EXPECT_EQ(level_of_glib(G_LOG_LEVEL_INFO), Level::Info);
  EXPECT_EQ(level_of_gstreamer(GST_LEVEL_FIXME), Level::Debug);
  EXPECT_EQ(level_of_gstreamer(GST_LEVEL_INFO), Level::Debug);
  EXPECT_EQ(level_of_gstreamer(GST_LEVEL_LOG), Level::Trace);
}

}  // namespace
}  // namespace vimo::log
