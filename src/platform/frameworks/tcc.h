// The privacy permissions (TCC) the agent asks macOS about: Accessibility (AXIsProcessTrusted) and
// Screen Recording (CGPreflightScreenCaptureAccess and CGRequestScreenCaptureAccess, which older
// systems lack and which are therefore looked up at run time, as dlsym would).
//
// This host's stand-in answers from `tcc.json` in the stand-in directory, read at every call:
//   {"screen_recording": bool, "accessibility": bool, "preflight_symbol": bool, "request_symbol": bool}
// Absent members read as false, false, true, true; an absent or unreadable file grants nothing. Each
// request adds one to the decimal count in `tcc_requests` beside it, so tests can see how often the
// system dialog would have been shown.
#pragma once

#include <optional>

namespace vimo::frameworks {

// AXIsProcessTrusted.
bool ax_is_process_trusted();

// CGPreflightScreenCaptureAccess: whether Screen Recording is granted; none when the function does
// not exist on this system.
std::optional<bool> cg_preflight_screen_capture_access();

// Whether CGRequestScreenCaptureAccess exists on this system (the look-up alone).
bool cg_request_screen_capture_access_exists();

// CGRequestScreenCaptureAccess: asks the user (the system shows its dialog) and answers whether it
// is granted now; none when the function does not exist.
std::optional<bool> cg_request_screen_capture_access();

}  // namespace vimo::frameworks
