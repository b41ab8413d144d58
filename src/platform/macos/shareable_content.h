// The displays ScreenCaptureKit offers for capture, asked for with a bounded wait.
#pragma once

#include <chrono>
#include <memory>

#include "src/base/error.h"
#include "src/platform/frameworks/screen_capture.h"

namespace vimo::platform {

inline constexpr std::chrono::milliseconds kScreenCaptureKitWait{5000};

// Sends the shareable-content request and blocks the calling thread until its completion or the
// wait. Errors: the NSError's description; "SCShareableContent returned no content"; and
// "shareable content completion handler did not respond within 5s" when nothing arrives in time
// (or the handler is released uncalled).
Result<std::shared_ptr<const frameworks::sck::ShareableContent>> fetch_shareable_content(
    std::chrono::milliseconds wait = kScreenCaptureKitWait);

}  // namespace vimo::platform
