// The part of a viewer's SDP offer the agent reads itself: a syntax check that runs before the
// offer reaches the WebRTC stack (whose parser accepts nearly any text), and the video formats
// and header extensions it offers, so that the answer uses the viewer's payload types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/webrtc/codecs.h"

namespace vimo::webrtc {

struct SdpFormat {
  std::uint8_t payload_type = 0;
  std::string encoding;  // as written in a=rtpmap ("H264")
  std::uint32_t clock_rate = 0;
  std::string fmtp;
};

struct SdpMedia {
  std::string kind;  // "video", "audio", "application"
  std::string mid;
  std::vector<SdpFormat> formats;               // in the order of the m= line
  std::map<std::uint32_t, std::string> extmap;  // id → URI
};

struct SdpOffer {
  std::vector<SdpMedia> media;
};

// The offer's sections. Errors name the first line that breaks the SDP grammar (RFC 4566): each
// line "<letter>=<value>", "v=0" first, an "o=" and an "s=" line, at least one "m=" line with a
// port, a protocol and formats.
Result<SdpOffer> parse_sdp_offer(std::string_view text);

// A row of ours with the payload type the viewer gave the same codec.
struct MatchedRow {
  CodecRow row;
  std::uint8_t offered_payload_type = 0;
};

// Each of our rows that the media offers, with the viewer's payload type: the same encoding and
// clock rate; for H.264 packetization mode 1 and the same profile (a row whose exact
// profile-level-id is offered takes that format).
std::vector<MatchedRow> match_codec_rows(const std::vector<CodecRow>& rows, const SdpMedia& media);

// The answer's media stream and track as the viewer sees them.
inline constexpr std::string_view kAnswerStreamId = "vimo-remote-desktop";
inline constexpr std::string_view kAnswerTrackId = "video";

// The answer text with every video section naming its track by `a=msid:<stream> <track>`, placed
// after the section's a=mid line (or its first attribute); an a=msid the stack wrote is replaced,
// and its per-SSRC msid attributes name the same pair. Line ends stay as they were (CRLF).
std::string with_video_msid(std::string_view answer, std::string_view stream_id, std::string_view track_id);

// The value of one key in a format-parameter text ("a=1;b=2").
std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key);

}  // namespace vimo::webrtc
