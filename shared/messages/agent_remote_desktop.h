// Reports of remote-desktop sessions: the WebRTC negotiation, the end of a session, relayed frames
// and video chunks, counters, displays, events, the clipboard and the agent's log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/json/describe.h"
#include "shared/json/envelope.h"
#include "shared/json/rfc3339.h"
#include "shared/records/remote_desktop.h"

namespace vimo::agent {

// An SDP offer (the agent builds none: the viewer makes the offer).
struct RemoteDesktopOffer {
  std::string device_id;
  std::string session_id;
  std::string sdp;
  NegotiatedCodec codec;
  Envelope envelope;
  friend bool operator==(const RemoteDesktopOffer&, const RemoteDesktopOffer&) = default;
};

// The agent's SDP answer to the viewer's offer, once per session.
struct RemoteDesktopAnswer {
  std::string device_id;
  std::string session_id;
  std::string sdp;
  Envelope envelope;
  friend bool operator==(const RemoteDesktopAnswer&, const RemoteDesktopAnswer&) = default;
};

// One local ICE candidate. The two optional members are written as null when absent, and the array
// form must hold them.
struct RemoteDesktopIce {
  std::string device_id;
  std::string session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_m_line_index;
  Envelope envelope;
  friend bool operator==(const RemoteDesktopIce&, const RemoteDesktopIce&) = default;
};

// The end of a session of any delivery mode.
struct RemoteDesktopClosed {
  std::string device_id;
  std::string session_id;
  RemoteDesktopCloseReason reason = RemoteDesktopCloseReason{};
  std::optional<std::string> detail;
  Envelope envelope;
  friend bool operator==(const RemoteDesktopClosed&, const RemoteDesktopClosed&) = default;
};

// One relayed still picture ("jpeg"), its bytes in standard Base64.
struct RemoteDesktopFrame {
  std::string device_id;
  std::string session_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string format;
  std::string data_base64;
  std::optional<json::UtcTime> captured_at;
  Envelope envelope;
  friend bool operator==(const RemoteDesktopFrame&, const RemoteDesktopFrame&) = default;
};

// One encoded chunk of the chunk-stream delivery mode.
struct RemoteDesktopVideoChunk {
  std::string device_id;
  std::string session_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  VideoCodec codec = VideoCodec::H264Software;
  bool is_keyframe = false;
  std::string data_base64;
  std::optional<json::UtcTime> captured_at;
  Envelope envelope;
  friend bool operator==(const RemoteDesktopVideoChunk&, const RemoteDesktopVideoChunk&) = default;
};

// The running counters of a session.
struct RemoteDesktopPerformance {
  std::string device_id;
  std::string session_id;
  vimo::RemoteDesktopPerformance performance;
  Envelope envelope;
  friend bool operator==(const RemoteDesktopPerformance&, const RemoteDesktopPerformance&) = default;
};

// The displays of the machine.
struct RemoteDesktopDisplays {
  std::string device_id;
  std::string session_id;
  std::vector<DisplayInfo> displays;
  Envelope envelope;
  friend bool operator==(const RemoteDesktopDisplays&, const RemoteDesktopDisplays&) = default;
};

// An event of a running session; the three texts are free strings.
struct RemoteDesktopDiagnostic {
  std::string device_id;
  std::string session_id;
  std::string code;
  std::string severity;
  std::string message;
  Envelope envelope;
  friend bool operator==(const RemoteDesktopDiagnostic&, const RemoteDesktopDiagnostic&) = default;
};

// Lines of the agent's log buffer and, when it could be built, the log bundle.
struct RemoteDesktopLogsResponse {
  std::string device_id;
  std::string request_id;
  std::vector<std::string> lines;
  std::optional<std::string> archive_base64;
  Envelope envelope;
  friend bool operator==(const RemoteDesktopLogsResponse&, const RemoteDesktopLogsResponse&) = default;
};

// The clipboard text of the console user's session.
struct RemoteClipboard {
  std::string device_id;
  std::string session_id;
  std::string text;
  Envelope envelope;
  friend bool operator==(const RemoteClipboard&, const RemoteClipboard&) = default;
};

constexpr auto json_record(const RemoteDesktopOffer*) {
  using namespace json;
  using K = RemoteDesktopOffer;
  return kind<K>("remote_desktop_offer", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("sdp", &K::sdp), required("codec", &K::codec),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteDesktopAnswer*) {
  using namespace json;
  using K = RemoteDesktopAnswer;
  return kind<K>("remote_desktop_answer", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("sdp", &K::sdp), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteDesktopIce*) {
  using namespace json;
  using K = RemoteDesktopIce;
  return kind<K>("remote_desktop_ice", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("candidate", &K::candidate), optional("sdp_mid", &K::sdp_mid, WhenNone::write_null),
                 optional("sdp_m_line_index", &K::sdp_m_line_index, WhenNone::write_null),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteDesktopClosed*) {
  using namespace json;
  using K = RemoteDesktopClosed;
  return kind<K>("remote_desktop_closed", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("reason", &K::reason), optional_defaulted("detail", &K::detail, WhenNone::leave_out),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteDesktopFrame*) {
  using namespace json;
  using K = RemoteDesktopFrame;
  return kind<K>("remote_desktop_frame", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("width", &K::width), required("height", &K::height), required("format", &K::format),
                 required("data_base64", &K::data_base64),
                 optional_defaulted("captured_at", &K::captured_at, WhenNone::leave_out),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteDesktopVideoChunk*) {
  using namespace json;
  using K = RemoteDesktopVideoChunk;
  return kind<K>("remote_desktop_video_chunk", required("device_id", &K::device_id),
                 required("session_id", &K::session_id), required("width", &K::width), required("height", &K::height),
                 required("codec", &K::codec), required("is_keyframe", &K::is_keyframe),
                 required("data_base64", &K::data_base64),
                 optional_defaulted("captured_at", &K::captured_at, WhenNone::leave_out),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteDesktopPerformance*) {
  using namespace json;
  using K = RemoteDesktopPerformance;
  return kind<K>("remote_desktop_performance", required("device_id", &K::device_id),
                 required("session_id", &K::session_id), required("performance", &K::performance),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteDesktopDisplays*) {
  using namespace json;
  using K = RemoteDesktopDisplays;
  return kind<K>("remote_desktop_displays", required("device_id", &K::device_id),
                 required("session_id", &K::session_id), required("displays", &K::displays),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteDesktopDiagnostic*) {
  using namespace json;
  using K = RemoteDesktopDiagnostic;
  return kind<K>("remote_desktop_diagnostic", required("device_id", &K::device_id),
                 required("session_id", &K::session_id), required("code", &K::code), required("severity", &K::severity),
                 required("message", &K::message), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteDesktopLogsResponse*) {
  using namespace json;
  using K = RemoteDesktopLogsResponse;
  return kind<K>("remote_desktop_logs_response", required("device_id", &K::device_id),
                 required("request_id", &K::request_id), required("lines", &K::lines),
                 optional_defaulted("archive_base64", &K::archive_base64, WhenNone::leave_out),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteClipboard*) {
  using namespace json;
  using K = RemoteClipboard;
  return kind<K>("remote_clipboard", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("text", &K::text), defaulted("envelope", &K::envelope, &Envelope::now));
}

}  // namespace vimo::agent
