#include "src/platform/macos/permissions.h"

#include <string>

#include "src/logging/logging.h"
#include "src/platform/frameworks/tcc.h"

namespace vimo::platform {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::platform::macos";

AgentError refusal(std::string_view text) { return error_from_message(std::string(text)); }

}  // namespace

Status check_screen_capture_permission(const std::filesystem::path& sw_vers, std::chrono::milliseconds wait) {
  if (!supports_screen_capture(macos_product_version(sw_vers))) return refusal(kScreenCaptureVersionText);
  if (auto granted = frameworks::cg_preflight_screen_capture_access()) {
    if (*granted) return {};
    request_screen_capture_access_once();
    return refusal(kScreenRecordingText);
  }
  VIMO_WARN(kLogTarget, "CGPreflightScreenCaptureAccess symbol not found; falling back to SCShareableContent probe");
  auto content = fetch_shareable_content(wait);
  if (content.ok()) return {};
  VIMO_WARN(kLogTarget, "ScreenCaptureKit capability probe failed", log::disp("reason", content.error().plain_text()));
  return refusal(kScreenRecordingText);
}

void request_screen_capture_access_once(std::once_flag& guard) {
  std::call_once(guard, [] {
    // The notice comes before the request, whose dialog may keep the call waiting; a system
    // without the call does nothing, now and later. The answer is not used.
    if (!frameworks::cg_request_screen_capture_access_exists()) return;
    VIMO_INFO(kLogTarget, "Requesting Screen Recording TCC permission via CGRequestScreenCaptureAccess");
    (void)frameworks::cg_request_screen_capture_access();
  });
}

void request_screen_capture_access_once() {
  static std::once_flag guard;
  request_screen_capture_access_once(guard);
}

Status check_accessibility_trusted(std::atomic<bool>& warned) {
  if (frameworks::ax_is_process_trusted()) return {};
  if (!warned.exchange(true)) VIMO_WARN(kLogTarget, kAccessibilityText);
  return refusal(kAccessibilityText);
}

void warn_us_key_layout_once(std::once_flag& guard) {
  std::call_once(guard, [] {
    VIMO_WARN(kLogTarget,
              "macOS key injection uses a fixed US-layout CGKeyCode table; operators on non-US keyboard layouts may "
              "see incorrect characters for non-printable key combinations");
  });
}

void warn_us_key_layout_once() {
  static std::once_flag guard;
  warn_us_key_layout_once(guard);
}

}  // namespace vimo::platform
