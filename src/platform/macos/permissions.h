// The privacy permissions remote desktop needs, Screen Recording and Accessibility, with their
// one-time notices; and the keyboard-layout notice of key injection.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "src/base/error.h"
#include "src/platform/macos/shareable_content.h"
#include "src/platform/macos_version.h"

namespace vimo::platform {

inline constexpr std::string_view kScreenCaptureVersionText =
    "macOS 12.3 or later is required for screen capture (ScreenCaptureKit); this Mac is running an older version.";
inline constexpr std::string_view kScreenRecordingText =
    "macOS Screen Recording permission is not granted to Vimo Agent. Open System Settings → Privacy & Security → "
    "Screen Recording and enable Vimo Agent, then restart the LaunchDaemon with `sudo launchctl kickstart -k "
    "system/com.vimo.agent`.";
inline constexpr std::string_view kAccessibilityText =
    "macOS Accessibility permission is not granted to Vimo Agent. Open System Settings → Privacy & Security → "
    "Accessibility (and Input Monitoring) and enable Vimo Agent, then restart the LaunchDaemon with `sudo launchctl "
    "kickstart -k system/com.vimo.agent`.";

// Granted, or the refusal text: the version text on a macOS before 12.3 (or of unknown version),
// else the Screen Recording text. Without the preflight call it asks ScreenCaptureKit for the
// shareable content instead (up to `wait`). A refusal by the preflight shows the system's
// request once per process. Blocks while `sw_vers` runs.
Status check_screen_capture_permission(const std::filesystem::path& sw_vers = kSwVersPath,
                                       std::chrono::milliseconds wait = kScreenCaptureKitWait);

// Asks macOS to show the Screen Recording request, the first time in the process only (and only
// when the system has the request call). Concurrent first callers make one request.
void request_screen_capture_access_once();
// The same, guarded by the caller's flag.
void request_screen_capture_access_once(std::once_flag& guard);

// Trusted, or the Accessibility text. The first refusal for each flag is also logged as a
// warning (the flag is set with an atomic exchange, so racing refusals log once).
Status check_accessibility_trusted(std::atomic<bool>& warned);

// Logs, once per process, that key injection uses a fixed US-layout key-code table.
void warn_us_key_layout_once();
void warn_us_key_layout_once(std::once_flag& guard);

}  // namespace vimo::platform
