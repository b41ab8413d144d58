// What the WebRTC side offers for each codec kind: the codec rows of the video m-line, the
// capability the video track is built with, the RTP elements that carry the kind, and the ICE
// servers a session uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/remote_desktop.h"

namespace vimo::webrtc {

// One RTCP feedback entry ("nack" with the parameter "pli", for one).
struct RtcpFeedback {
  std::string type;
  std::string parameter;
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

// What a codec is: mime type, clock rate, channels, format parameters and feedback.
struct CodecCapability {
  std::string mime_type;  // "video/H264"
  std::uint32_t clock_rate = 90000;
  std::uint16_t channels = 0;
  std::string fmtp;  // "a=b;c=d", possibly empty
  std::vector<RtcpFeedback> rtcp_feedback;
  friend bool operator==(const CodecCapability&, const CodecCapability&) = default;
};

// One codec registered for the video m-line.
struct CodecRow {
  CodecCapability capability;
  std::uint8_t payload_type = 96;
  std::string stats_id;
  friend bool operator==(const CodecRow&, const CodecRow&) = default;
};

inline constexpr std::string_view kH264BaselineFmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr std::string_view kH264HighFmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640028";
inline constexpr std::string_view kTransportCcExtension =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The kind's codec rows, in order: two for the H.264 kinds (Constrained Baseline 3.1 on 96, High
// 4.0 on 102), one on 96 with empty format parameters for the others.
std::vector<CodecRow> codec_rows(VideoCodec codec);

// The first row's capability: the one the video track is built with.
CodecCapability rtp_codec_capability(VideoCodec codec);

// The variant name of a codec kind, as it appears in log lines ("H264Software").
std::string codec_variant_name(VideoCodec codec);

// The elements that carry a kind's elementary stream into RTP.
struct RtpElements {
  std::string_view caps;    // what the encoder's packets are
  std::string_view parser;  // empty: none needed
  std::string_view payloader;
  std::string_view encoding;  // the RTP encoding name
};
RtpElements rtp_elements(VideoCodec codec);

// Environment variable that replaces the default ICE servers: space-separated URLs; set and
// empty means none.
inline constexpr const char* kDefaultIceServersVariable = "VIMO_DEFAULT_ICE_SERVERS";
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.vimo.io:19302";

// The ICE servers used when a request names none: one STUN server on port 19302, or the URLs of
// the override (each its own entry, without credentials).
std::vector<IceServer> default_ice_servers();

// The request's list when it has entries (absent texts become empty), else the default.
std::vector<IceServer> session_ice_servers(const std::vector<IceServer>& requested);

}  // namespace vimo::webrtc
