// Member keys of three message bodies, each mapped to its position; any other key is no member.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vimo::json {

inline constexpr std::array<std::string_view, 8> kRemoteDesktopFrameKeys = {
    "device_id", "session_id", "width", "height", "format", "data_base64", "captured_at", "envelope"};
inline constexpr std::array<std::string_view, 9> kRemoteDesktopVideoChunkKeys = {
    "device_id", "session_id", "width", "height", "codec", "is_keyframe", "data_base64", "captured_at", "envelope"};
inline constexpr std::array<std::string_view, 4> kInstallPackageKeys = {"job_id", "url", "sha256", "args"};

// Exact, case-sensitive comparison of the whole key.
template <std::size_t N>
constexpr std::optional<std::size_t> match_key(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  return std::nullopt;
}

constexpr std::optional<std::size_t> agent_remote_desktop_frame_field(std::string_view key) {
  return match_key(kRemoteDesktopFrameKeys, key);
}
constexpr std::optional<std::size_t> agent_remote_desktop_video_chunk_field(std::string_view key) {
  return match_key(kRemoteDesktopVideoChunkKeys, key);
}
constexpr std::optional<std::size_t> install_package_field(std::string_view key) {
  return match_key(kInstallPackageKeys, key);
}

}  // namespace vimo::json
