// The running macOS version, as the `sw_vers` tool reports it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "src/platform/process.h"

namespace vimo::platform {

struct MacosVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend bool operator==(const MacosVersion&, const MacosVersion&) = default;
};

// The tool by its bare name, looked up through the executable search path as the system's own
// scripts do (/usr/bin/sw_vers on every macOS).
inline constexpr const char* kSwVersPath = "sw_vers";

// The version in the trimmed text of `sw_vers -productVersion`: none when its first dot-separated
// part is not a decimal number (an optional leading "+" is accepted); a missing or non-numeric
// minor or patch reads as 0.
std::optional<MacosVersion> parse_product_version(std::string_view text);

// The first version with ScreenCaptureKit: screen capture, and so remote desktop, needs it.
inline constexpr MacosVersion kScreenCaptureMinimum{12, 3, 0};

// Whether the version is 12.3 or later; an unknown version never is.
bool supports_screen_capture(const std::optional<MacosVersion>& version);

// Runs `sw_vers -productVersion` anew on each call; none when the tool cannot be started, fails,
// or prints no version.
// A tool that takes longer than `limit` is killed and gives none.
std::optional<MacosVersion> macos_product_version(const std::filesystem::path& sw_vers = kSwVersPath,
                                                  std::chrono::milliseconds limit = process::kToolLimit);

}  // namespace vimo::platform
