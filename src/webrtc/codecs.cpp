#include "src/webrtc/codecs.h"

#include <cstdlib>

#include "shared/records/text_form.h"

namespace vimo::webrtc {
namespace {

std::vector<RtcpFeedback> standard_feedback() {
  return {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}, {"transport-cc", ""}};
}

CodecRow row(std::string mime, std::string_view fmtp, std::uint8_t payload_type, std::string stats_id) {
  return CodecRow{CodecCapability{std::move(mime), 90000, 0, std::string(fmtp), standard_feedback()}, payload_type,
                  std::move(stats_id)};
}

}  // namespace

std::vector<CodecRow> codec_rows(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264Software:
    case VideoCodec::H264Hardware:
      return {row("video/H264", kH264BaselineFmtp, 96, "video0"), row("video/H264", kH264HighFmtp, 102, "video0-high")};
    case VideoCodec::H265Hardware:
      return {row("video/H265", "", 96, "video0")};
    case VideoCodec::Vp9:
      return {row("video/VP9", "", 96, "video0")};
    case VideoCodec::Av1:
      return {row("video/AV1", "", 96, "video0")};
  }
  return {};
}

CodecCapability rtp_codec_capability(VideoCodec codec) { return codec_rows(codec).front().capability; }

std::string codec_variant_name(VideoCodec codec) { return enum_text(codec); }

RtpElements rtp_elements(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264Software:
    case VideoCodec::H264Hardware:
      return {"video/x-h264,stream-format=byte-stream,alignment=au", "h264parse", "rtph264pay", "H264"};
    case VideoCodec::H265Hardware:
      return {"video/x-h265,stream-format=byte-stream,alignment=au", "h265parse", "rtph265pay", "H265"};
    case VideoCodec::Vp9:
      return {"video/x-vp9", "", "rtpvp9pay", "VP9"};
    case VideoCodec::Av1:
      return {"video/x-av1,stream-format=obu-stream,alignment=tu", "av1parse", "rtpav1pay", "AV1"};
  }
  return {};
}

std::vector<IceServer> default_ice_servers() {
  std::vector<std::string> urls;
  if (const char* value = std::getenv(kDefaultIceServersVariable)) {
    std::string_view rest(value);
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find_first_of(" \t");
      urls.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
  } else {
    urls.emplace_back(kDefaultStunUrl);
  }
  std::vector<IceServer> servers;
  for (auto& url : urls) servers.push_back(IceServer{{std::move(url)}, std::string(), SecretString()});
  return servers;
}

std::vector<IceServer> session_ice_servers(const std::vector<IceServer>& requested) {
  if (requested.empty()) return default_ice_servers();
  std::vector<IceServer> servers;
  for (const auto& entry : requested) {
    servers.push_back(
        IceServer{entry.urls, entry.username.value_or(std::string()), entry.credential.value_or(SecretString())});
  }
  return servers;
}

}  // namespace vimo::webrtc
