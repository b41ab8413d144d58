// Screen capture on the simulated Mac: its sw_vers, its stand-in state directory, the default waits.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/base/block_on.h"
#include "src/base/runtime.h"
#include "src/platform/macos/capture.h"
#include "src/platform/macos/permissions.h"
#include "src/platform/macos/status_line.h"

namespace vimo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kStandin = "/var/lib/vimo-standin";

class CaptureSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(kStandin);
    write("tcc.json", R"({"screen_recording": true, "accessibility": true})");
  }
  void TearDown() override {
    for (const char* f : {"displays.json", "tcc.json", "sw_vers", "console_user"}) fs::remove(kStandin / f);
  }
  static void write(const char* name, std::string_view text) { std::ofstream(kStandin / name) << text; }

  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
};

TEST_F(CaptureSandboxTest, NoDisplayGetsAVirtualDisplayAndTheStreamRunsOnIt) {
  write("displays.json", R"({"displays": []})");
  const auto start = Clock::now();
  // A frame wait long enough for the drawing stand-in's first frame on a loaded machine.
  CaptureOptions options;
  options.timings.frame_wait = 30s;
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, options);
  EXPECT_GE(Clock::now() - start, 250ms);
  ASSERT_FALSE(capture.error()) << *capture.error();
  ASSERT_TRUE(capture.virtual_display());
  EXPECT_EQ(capture.current_display(), capture.virtual_display()->display_id());
  ASSERT_EQ(capture.displays().size(), 1u);
  EXPECT_EQ(capture.displays()[0].name, "Display " + std::to_string(capture.virtual_display()->display_id()));
  auto frame = block_on(rt->executor(), capture.next_frame());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ(frame->height, 1080u);
}

TEST_F(CaptureSandboxTest, AFailedVirtualDisplayGivesTheNoDisplayTextWithoutPause) {
  write("displays.json", R"({"displays": [], "faults": {"apply_settings": false}})");
  // The settle a made display gets is long here, so that skipping it shows whatever the load.
  CaptureOptions options;
  options.timings.settle = 30s;
  const auto start = Clock::now();
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto, options);
  EXPECT_LT(Clock::now() - start, 30s);
  ASSERT_TRUE(capture.error());
  EXPECT_EQ(*capture.error(),
            "macOS has no active displays to capture (lid closed with no external monitor, and a headless virtual "
            "display could not be created). Keep the Mac on AC power, attach a monitor or HDMI dummy plug, or open "
            "the lid, then reconnect.");
  EXPECT_TRUE(capture.displays().empty());
}

TEST_F(CaptureSandboxTest, TheMainDisplayIsCapturedWhenNotFirst) {
  write("displays.json", R"({"displays": [{"id": 2, "capture_size": [320, 200]},
                                          {"id": 1, "bounds": [-320.6, 0, 480, 300], "capture_size": [480, 300]}],
                             "main": 1})");
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto);
  ASSERT_FALSE(capture.error()) << *capture.error();
  EXPECT_EQ(capture.current_display(), 1u);
  ASSERT_EQ(capture.displays().size(), 2u);
  EXPECT_EQ(capture.displays()[1].x, -320);
  auto frame = block_on(rt->executor(), capture.next_frame());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 480u);
}

TEST_F(CaptureSandboxTest, AnOldMacGetsTheExactVersionText) {
  write("sw_vers", "ProductVersion=12.2.1\n");
  auto capture = open_screen_capture(LinuxCaptureBackend::Auto);
  ASSERT_TRUE(capture.error());
  EXPECT_EQ(*capture.error(),
            "macOS 12.3 or later is required for screen capture (ScreenCaptureKit); this Mac is running an older "
            "version.");
  auto check = check_screen_capture_permission();
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().plain_text(), *capture.error());
}

TEST_F(CaptureSandboxTest, StatusLineOfTheLoginWindow) {
  write("sw_vers", "ProductVersion=12.3\n");
  write("tcc.json", R"({"screen_recording": true, "accessibility": false})");
  EXPECT_EQ(helper_status_line(),
            "macos: uid=0, console_user=<none>, capture=screencapturekit, accessibility=NOT granted");
  write("console_user", "alice\n");
  EXPECT_EQ(helper_status_line(),
            "macos: uid=0, console_user=alice, capture=screencapturekit, accessibility=NOT granted");
}

}  // namespace
}  // namespace vimo::platform
