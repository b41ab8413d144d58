#include "src/platform/macos/permissions.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/logging/logging.h"

#include "tests/src/platform/macos/simulated_mac.h"

namespace vimo::platform {
namespace {

using namespace std::chrono_literals;

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST(ScreenCapturePermission, Cases) {
  struct Case {
    const char* name;
    const char* version;
    bool granted;
    bool preflight_symbol;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {"granted", "14.5", true, true, std::nullopt},
      {"too old", "12.2.1", true, true, kScreenCaptureVersionText},
      {"garbage version", "x.y", true, true, kScreenCaptureVersionText},
      {"13 passes", "13", true, true, std::nullopt},
      {"+13 passes", "+13", true, true, std::nullopt},
      {"not granted", "14.5", false, true, kScreenRecordingText},
      {"no preflight, probe succeeds", "14.5", true, false, std::nullopt},
      {"no preflight, probe fails", "14.5", false, false, kScreenRecordingText},
  };
  for (const auto& c : cases) {
    testing::SimulatedMac mac;
    mac.set_version(c.version);
    mac.grant(c.granted, false, c.preflight_symbol);
    auto status = check_screen_capture_permission(mac.sw_vers(), 1s);
    if (!c.refusal) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().plain_text();
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().plain_text(), *c.refusal) << c.name;
    }
  }
}

TEST(ScreenCapturePermission, WithoutThePreflightEveryCheckWarnsAndProbes) {
  testing::SimulatedMac mac;
  mac.grant(false, false, false);
  log::CapturedLog log("warn");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(check_screen_capture_permission(mac.sw_vers(), 1s).ok());
  auto lines = log.lines();
  EXPECT_EQ(count_containing(lines,
                             "CGPreflightScreenCaptureAccess symbol not found; falling back to "
                             "SCShareableContent probe"),
            2u);
  EXPECT_EQ(count_containing(lines, "ScreenCaptureKit capability probe failed reason=The user declined"), 2u);
}

TEST(ScreenCapturePermission, RacingThreadsMakeOneRequest) {
  testing::SimulatedMac mac;
  mac.grant(false, false);
  log::CapturedLog log("info");
  std::once_flag guard;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { request_screen_capture_access_once(guard); });
  for (auto& t : threads) t.join();
  request_screen_capture_access_once(guard);
  EXPECT_EQ(mac.requests(), "1");
  EXPECT_EQ(
      count_containing(log.lines(), "Requesting Screen Recording TCC permission via CGRequestScreenCaptureAccess"), 1u);
}

// The notice is written while the request is still to come (the clock is read as it is written).
TEST(ScreenCapturePermission, TheRequestIsLoggedBeforeItIsMade) {
  testing::SimulatedMac mac;
  mac.grant(false, false);
  std::vector<std::string> requests_when_logged;
  log::CapturedLog log("info", [&] {
    requests_when_logged.push_back(mac.requests());
    return std::chrono::system_clock::now();
  });
  std::once_flag guard;
  request_screen_capture_access_once(guard);
  ASSERT_EQ(
      count_containing(log.lines(), "Requesting Screen Recording TCC permission via CGRequestScreenCaptureAccess"), 1u);
  ASSERT_FALSE(requests_when_logged.empty());
  for (const auto& count : requests_when_logged) EXPECT_EQ(count, "0");
  EXPECT_EQ(mac.requests(), "1");
}

TEST(ScreenCapturePermission, RepeatedRefusalsRequestAtMostOncePerProcess) {
  testing::SimulatedMac mac;
  mac.grant(false, false);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(check_screen_capture_permission(mac.sw_vers(), 1s).ok());
  // Earlier tests of this process may have made the one request already.
  EXPECT_LE(std::stoi(mac.requests()), 1);
}

TEST(ScreenCapturePermission, NoRequestCallMeansNothingNowOrLater) {
  testing::SimulatedMac mac;
  mac.grant(false, false, true, false);
  log::CapturedLog log("info");
  std::once_flag guard;
  request_screen_capture_access_once(guard);
  mac.grant(false, false, true, true);
  request_screen_capture_access_once(guard);
  EXPECT_EQ(mac.requests(), "0");
  EXPECT_EQ(count_containing(log.lines(), "Requesting Screen Recording"), 0u);
}

TEST(AccessibilityPermission, RefusedEveryTimeWarnedOncePerFlag) {
  testing::SimulatedMac mac;
  mac.grant(true, false);
  log::CapturedLog log("warn");
  std::atomic<bool> warned{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto s = check_accessibility_trusted(warned);
      EXPECT_FALSE(s.ok());
      if (!s.ok()) {
        EXPECT_EQ(s.error().plain_text(), kAccessibilityText);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::atomic<bool> fresh{false};
  EXPECT_FALSE(check_accessibility_trusted(fresh).ok());
  EXPECT_EQ(count_containing(log.lines(), "macOS Accessibility permission is not granted"), 2u);

  mac.grant(true, true);
  std::atomic<bool> unused{false};
  EXPECT_TRUE(check_accessibility_trusted(unused).ok());
  EXPECT_FALSE(unused.load());
}

TEST(KeyLayoutNotice, LoggedOnce) {
  log::CapturedLog log("warn");
  std::once_flag guard;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { warn_us_key_layout_once(guard); });
  for (auto& t : threads) t.join();
  warn_us_key_layout_once(guard);
  EXPECT_EQ(count_containing(log.lines(),
                             "macOS key injection uses a fixed US-layout CGKeyCode table; operators on "
                             "non-US keyboard layouts may see incorrect characters for non-printable key "
                             "combinations"),
            1u);
}

}  // namespace
}  // namespace vimo::platform
