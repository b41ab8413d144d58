// Records and enumerations of the remote-desktop and file-browser messages and of the desktop
// helper's answers.
//
// Where a message carries them: `capabilities` of "hello" and "capabilities_update" (left out of
// the message when it equals `RemoteDesktopCapabilities{}`, and read as that when absent);
// `state` of the helper's "permissions" answer; `codec` of the remote-desktop requests and of
// "remote_desktop_offer"; `ice_servers`, `displays`, `performance` and `entries` of their
// messages. `LinuxCaptureBackend` is the last member of the three request kinds ("auto" when
// absent, always written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/secret_string.h"
#include "shared/json/describe.h"
#include "shared/records/secret_json.h"

namespace vimo {

enum class VideoCodec : std::uint8_t { H264Software, H264Hardware, H265Hardware, Vp9, Av1 };

constexpr auto json_enum(const VideoCodec*) {
  using namespace json;
  using C = VideoCodec;
  return enumeration("VideoCodec", wire(C::H264Software, "h264_software"), wire(C::H264Hardware, "h264_hardware"),
                     wire(C::H265Hardware, "h265_hardware"), wire(C::Vp9, "vp9"), wire(C::Av1, "av1"))
      .unit_text("unit variant");
}

enum class RemoteDesktopCloseReason : std::uint8_t {
  OperatorClosed,
  AgentClosed,
  AgentDisconnected,
  ServerShutdown,
  ProtocolError,
  Timeout,
  CodecNegotiationFailed,
  IceFailed,
};

constexpr auto json_enum(const RemoteDesktopCloseReason*) {
  using namespace json;
  using R = RemoteDesktopCloseReason;
  return enumeration("RemoteDesktopCloseReason", wire(R::OperatorClosed, "operator_closed"),
                     wire(R::AgentClosed, "agent_closed"), wire(R::AgentDisconnected, "agent_disconnected"),
                     wire(R::ServerShutdown, "server_shutdown"), wire(R::ProtocolError, "protocol_error"),
                     wire(R::Timeout, "timeout"), wire(R::CodecNegotiationFailed, "codec_negotiation_failed"),
                     wire(R::IceFailed, "ice_failed"))
      .unit_text("unit variant");
}

// The capture backend asked of a Linux agent; `Auto` is the default.
enum class LinuxCaptureBackend : std::uint8_t { Auto, DrmKms, PipewirePortal, ScreenshotTool };

constexpr auto json_enum(const LinuxCaptureBackend*) {
  using namespace json;
  using L = LinuxCaptureBackend;
  return enumeration("LinuxCaptureBackend", wire(L::Auto, "auto"), wire(L::DrmKms, "drm_kms"),
                     wire(L::PipewirePortal, "pipewire_portal"), wire(L::ScreenshotTool, "screenshot_tool"))
      .unit_text("unit variant");
}

// What the agent offers for remote desktop and remote administration. Every member has a
// default, so `{}`, `[]` and any prefix of the array form read.
struct RemoteDesktopCapabilities {
  bool capture_available = false;
  bool input_available = false;
  bool clipboard_available = false;
  std::vector<std::string> supported_transports;
  std::uint32_t display_count = 0;
  bool permissions_granted = false;
  bool chunked_file_transfer = false;
  bool system_explorer = false;
  bool remote_fs_delete = false;
  std::optional<std::string> unavailable_reason;
  std::optional<std::string> diagnostic_code;

  friend bool operator==(const RemoteDesktopCapabilities&, const RemoteDesktopCapabilities&) = default;
};

constexpr auto json_record(const RemoteDesktopCapabilities*) {
  using namespace json;
  using C = RemoteDesktopCapabilities;
  return record<C>(
      "RemoteDesktopCapabilities", defaulted("capture_available", &C::capture_available),
      defaulted("input_available", &C::input_available), defaulted("clipboard_available", &C::clipboard_available),
      defaulted("supported_transports", &C::supported_transports), defaulted("display_count", &C::display_count),
      defaulted("permissions_granted", &C::permissions_granted),
      defaulted("chunked_file_transfer", &C::chunked_file_transfer), defaulted("system_explorer", &C::system_explorer),
      defaulted("remote_fs_delete", &C::remote_fs_delete),
      optional_defaulted("unavailable_reason", &C::unavailable_reason, WhenNone::leave_out),
      optional_defaulted("diagnostic_code", &C::diagnostic_code, WhenNone::leave_out));
}

// The privacy permissions and display count the desktop helper reports.
struct PermissionState {
  bool screen_recording = false;
  bool accessibility = false;
  bool input_monitoring = false;  // the helper reports the same value as `accessibility`
  std::uint32_t display_count = 0;

  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

constexpr auto json_record(const PermissionState*) {
  using namespace json;
  using P = PermissionState;
  return record<P>("PermissionState", required("screen_recording", &P::screen_recording),
                   required("accessibility", &P::accessibility), required("input_monitoring", &P::input_monitoring),
                   required("display_count", &P::display_count));
}

// The codec and target size and frame rate agreed for one session.
struct NegotiatedCodec {
  VideoCodec codec = VideoCodec::H264Software;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  std::uint32_t target_fps = 0;

  friend bool operator==(const NegotiatedCodec&, const NegotiatedCodec&) = default;
};

constexpr auto json_record(const NegotiatedCodec*) {
  using namespace json;
  using N = NegotiatedCodec;
  return record<N>("NegotiatedCodec", required("codec", &N::codec), required("target_width", &N::target_width),
                   required("target_height", &N::target_height), required("target_fps", &N::target_fps));
}

// One STUN or TURN server the viewer hands over for a WebRTC session. The credential is held as
// a secret string: written and read like any string, never shown in a text form.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<SecretString> credential;

  friend bool operator==(const IceServer&, const IceServer&) = default;
};

constexpr auto json_record(const IceServer*) {
  using namespace json;
  using S = IceServer;
  return record<S>("IceServer", required("urls", &S::urls),
                   optional_defaulted("username", &S::username, WhenNone::leave_out),
                   optional_defaulted("credential", &S::credential, WhenNone::leave_out));
}

// One display as remote desktop sees it (the inventory has its own `inventory::DisplayInfo`).
struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;  // the agent writes "Display {id}"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;  // origin in the global display coordinate space
  std::int32_t y = 0;
  bool is_primary = false;

  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

constexpr auto json_record(const DisplayInfo*) {
  using namespace json;
  using D = DisplayInfo;
  return record<D>("DisplayInfo", required("id", &D::id), required("name", &D::name), required("width", &D::width),
                   required("height", &D::height), required("x", &D::x), required("y", &D::y),
                   required("is_primary", &D::is_primary));
}

// One reading of the running counters of a session.
struct RemoteDesktopPerformance {
  std::uint64_t capture_total = 0;
  std::uint64_t encode_total = 0;
  std::uint64_t sent_total = 0;
  std::uint64_t dropped_total = 0;
  std::uint32_t queue_depth = 0;
  std::optional<json::UtcTime> captured_at;

  friend bool operator==(const RemoteDesktopPerformance&, const RemoteDesktopPerformance&) = default;
};

constexpr auto json_record(const RemoteDesktopPerformance*) {
  using namespace json;
  using P = RemoteDesktopPerformance;
  return record<P>("RemoteDesktopPerformance", required("capture_total", &P::capture_total),
                   required("encode_total", &P::encode_total), required("sent_total", &P::sent_total),
                   required("dropped_total", &P::dropped_total), required("queue_depth", &P::queue_depth),
                   optional_defaulted("captured_at", &P::captured_at, WhenNone::leave_out));
}

// The live settings of a relayed session, published by the session's owner: the largest size of
// a sent frame, the frame rate asked for and the JPEG quality asked for.
struct RelayControl {
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  std::uint32_t target_fps = 0;
  std::optional<std::uint8_t> target_quality;

  friend bool operator==(const RelayControl&, const RelayControl&) = default;
};

constexpr auto json_record(const RelayControl*) {
  using namespace json;
  using R = RelayControl;
  return record<R>("RelayControl", required("target_width", &R::target_width),
                   required("target_height", &R::target_height), required("target_fps", &R::target_fps),
                   optional_defaulted("target_quality", &R::target_quality, WhenNone::write_null));
}

// One entry of a directory listing of the remote file browser.
struct RemoteFsEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_unix_secs;  // whole seconds since the Unix epoch

  friend bool operator==(const RemoteFsEntry&, const RemoteFsEntry&) = default;
};

constexpr auto json_record(const RemoteFsEntry*) {
  using namespace json;
  using E = RemoteFsEntry;
  return record<E>("RemoteFsEntry", required("name", &E::name), required("is_dir", &E::is_dir),
                   defaulted("size_bytes", &E::size_bytes),
                   optional_defaulted("modified_unix_secs", &E::modified_unix_secs, WhenNone::leave_out));
}

}  // namespace vimo
