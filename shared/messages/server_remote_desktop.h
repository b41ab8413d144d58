// Remote-desktop commands of the server: the three session requests (WebRTC, encoded-chunk stream,
// relayed frames), ICE candidates, close, input, live control, display choice, input blocking,
// clipboard and log requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/json/describe.h"
#include "shared/json/rfc3339.h"
#include "shared/messages/input_event.h"
#include "shared/records/remote_desktop.h"

namespace vimo::server {

// A WebRTC session: the viewer's SDP offer, the negotiated codec and the ICE servers to use.
struct RemoteDesktopRequest {
  std::string session_id;
  std::string sdp;
  NegotiatedCodec codec;
  std::vector<IceServer> ice_servers;
  std::optional<std::string> operator_name;
  LinuxCaptureBackend linux_capture_backend = LinuxCaptureBackend::Auto;
  friend bool operator==(const RemoteDesktopRequest&, const RemoteDesktopRequest&) = default;
};

// Relayed still frames at the requested size, frame rate and quality.
struct RemoteDesktopRelayRequest {
  std::string session_id;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  std::uint32_t target_fps = 0;
  std::optional<std::uint32_t> display_id;
  std::optional<std::uint8_t> target_quality;
  std::optional<std::string> operator_name;
  LinuxCaptureBackend linux_capture_backend = LinuxCaptureBackend::Auto;
  friend bool operator==(const RemoteDesktopRelayRequest&, const RemoteDesktopRelayRequest&) = default;
};

// A stream of encoded video chunks over the server connection.
struct RemoteDesktopWebCodecsRequest {
  std::string session_id;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  std::uint32_t target_fps = 0;
  NegotiatedCodec codec;
  std::optional<std::uint32_t> display_id;
  std::optional<std::string> operator_name;
  LinuxCaptureBackend linux_capture_backend = LinuxCaptureBackend::Auto;
  friend bool operator==(const RemoteDesktopWebCodecsRequest&, const RemoteDesktopWebCodecsRequest&) = default;
};

// An ICE candidate of the viewer's peer.
struct RemoteDesktopIce {
  std::string session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_m_line_index;
  friend bool operator==(const RemoteDesktopIce&, const RemoteDesktopIce&) = default;
};

struct RemoteDesktopClose {
  std::string session_id;
  RemoteDesktopCloseReason reason = RemoteDesktopCloseReason::OperatorClosed;
  bool force_uninstall = false;
  friend bool operator==(const RemoteDesktopClose&, const RemoteDesktopClose&) = default;
};

// One input event.
struct Input {
  std::string session_id;
  InputEvent event;
  friend bool operator==(const Input&, const Input&) = default;
};

// Changes to a running session; every setting may be absent.
struct RemoteDesktopControl {
  std::string session_id;
  std::optional<std::uint32_t> max_bitrate_kbps;
  std::optional<std::uint32_t> target_fps;
  std::optional<std::uint32_t> target_width;
  std::optional<std::uint32_t> target_height;
  std::optional<VideoCodec> codec;
  friend bool operator==(const RemoteDesktopControl&, const RemoteDesktopControl&) = default;
};

struct RemoteDesktopSelectDisplay {
  std::string session_id;
  std::uint32_t display_id = 0;
  friend bool operator==(const RemoteDesktopSelectDisplay&, const RemoteDesktopSelectDisplay&) = default;
};

// A batch of input events (possibly empty).
struct RemoteDesktopInput {
  std::string session_id;
  std::vector<InputEvent> events;
  friend bool operator==(const RemoteDesktopInput&, const RemoteDesktopInput&) = default;
};

struct SetInputBlocked {
  std::string session_id;
  bool blocked = false;
  friend bool operator==(const SetInputBlocked&, const SetInputBlocked&) = default;
};

struct GetRemoteClipboard {
  std::string session_id;
  friend bool operator==(const GetRemoteClipboard&, const GetRemoteClipboard&) = default;
};

// The agent's log lines, optionally only those since a time.
struct RemoteDesktopLogsRequest {
  std::string request_id;
  std::optional<json::UtcTime> since;
  friend bool operator==(const RemoteDesktopLogsRequest&, const RemoteDesktopLogsRequest&) = default;
};

constexpr auto json_record(const RemoteDesktopRequest*) {
  using namespace json;
  using K = RemoteDesktopRequest;
  return kind<K>("remote_desktop_request", required("session_id", &K::session_id), required("sdp", &K::sdp),
                 required("codec", &K::codec), defaulted("ice_servers", &K::ice_servers),
                 optional_defaulted("operator_name", &K::operator_name, WhenNone::write_null),
                 defaulted("linux_capture_backend", &K::linux_capture_backend));
}
constexpr auto json_record(const RemoteDesktopRelayRequest*) {
  using namespace json;
  using K = RemoteDesktopRelayRequest;
  return kind<K>("remote_desktop_relay_request", required("session_id", &K::session_id),
                 required("target_width", &K::target_width), required("target_height", &K::target_height),
                 required("target_fps", &K::target_fps),
                 optional_defaulted("display_id", &K::display_id, WhenNone::write_null),
                 optional_defaulted("target_quality", &K::target_quality, WhenNone::write_null),
                 optional_defaulted("operator_name", &K::operator_name, WhenNone::write_null),
                 defaulted("linux_capture_backend", &K::linux_capture_backend));
}
constexpr auto json_record(const RemoteDesktopWebCodecsRequest*) {
  using namespace json;
  using K = RemoteDesktopWebCodecsRequest;
  return kind<K>("remote_desktop_web_codecs_request", required("session_id", &K::session_id),
                 required("target_width", &K::target_width), required("target_height", &K::target_height),
                 required("target_fps", &K::target_fps), required("codec", &K::codec),
                 optional_defaulted("display_id", &K::display_id, WhenNone::write_null),
                 optional_defaulted("operator_name", &K::operator_name, WhenNone::write_null),
                 defaulted("linux_capture_backend", &K::linux_capture_backend));
}
constexpr auto json_record(const RemoteDesktopIce*) {
  using namespace json;
  using K = RemoteDesktopIce;
  return kind<K>("remote_desktop_ice", required("session_id", &K::session_id), required("candidate", &K::candidate),
                 optional("sdp_mid", &K::sdp_mid, WhenNone::write_null),
                 optional("sdp_m_line_index", &K::sdp_m_line_index, WhenNone::write_null));
}
constexpr auto json_record(const RemoteDesktopClose*) {
  using namespace json;
  using K = RemoteDesktopClose;
  return kind<K>("remote_desktop_close", required("session_id", &K::session_id), required("reason", &K::reason),
                 defaulted("force_uninstall", &K::force_uninstall));
}
constexpr auto json_record(const Input*) {
  using namespace json;
  return kind<Input>("input", required("session_id", &Input::session_id), required("event", &Input::event));
}
constexpr auto json_record(const RemoteDesktopControl*) {
  using namespace json;
  using K = RemoteDesktopControl;
  return kind<K>("remote_desktop_control", required("session_id", &K::session_id),
                 optional("max_bitrate_kbps", &K::max_bitrate_kbps, WhenNone::write_null),
                 optional("target_fps", &K::target_fps, WhenNone::write_null),
                 optional("target_width", &K::target_width, WhenNone::write_null),
                 optional("target_height", &K::target_height, WhenNone::write_null),
                 optional_defaulted("codec", &K::codec, WhenNone::write_null));
}
constexpr auto json_record(const RemoteDesktopSelectDisplay*) {
  using namespace json;
  using K = RemoteDesktopSelectDisplay;
  return kind<K>("remote_desktop_select_display", required("session_id", &K::session_id),
                 required("display_id", &K::display_id));
}
constexpr auto json_record(const RemoteDesktopInput*) {
  using namespace json;
  using K = RemoteDesktopInput;
  return kind<K>("remote_desktop_input", required("session_id", &K::session_id), required("events", &K::events));
}
constexpr auto json_record(const SetInputBlocked*) {
  using namespace json;
  using K = SetInputBlocked;
  return kind<K>("set_input_blocked", required("session_id", &K::session_id), required("blocked", &K::blocked));
}
constexpr auto json_record(const GetRemoteClipboard*) {
  return json::kind<GetRemoteClipboard>("get_remote_clipboard",
                                        json::required("session_id", &GetRemoteClipboard::session_id));
}
constexpr auto json_record(const RemoteDesktopLogsRequest*) {
  using namespace json;
  using K = RemoteDesktopLogsRequest;
  return kind<K>("remote_desktop_logs_request", required("request_id", &K::request_id),
                 optional_defaulted("since", &K::since, WhenNone::write_null));
}

}  // namespace vimo::server
