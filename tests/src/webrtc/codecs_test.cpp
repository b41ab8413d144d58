#include "src/webrtc/codecs.h"

#include <gtest/gtest.h>

#include "src/webrtc/sdp.h"

#include "tests/support/scoped_env.h"

namespace vimo::webrtc {
namespace {

const std::vector<RtcpFeedback> kFeedback{{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}, {"transport-cc", ""}};

TEST(CodecRows, H264KindsHaveBaselineOn96AndHighOn102) {
  for (const VideoCodec codec : {VideoCodec::H264Software, VideoCodec::H264Hardware}) {
    const auto rows = codec_rows(codec);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0], (CodecRow{{"video/H264", 90000, 0, std::string(kH264BaselineFmtp), kFeedback}, 96, "video0"}));
    EXPECT_EQ(rows[1], (CodecRow{{"video/H264", 90000, 0, std::string(kH264HighFmtp), kFeedback}, 102, "video0-high"}));
    // The track is built with the first row, never the high-profile one.
    EXPECT_EQ(rtp_codec_capability(codec).fmtp, kH264BaselineFmtp);
  }
}

TEST(CodecRows, OtherKindsHaveOneRowWithoutFormatParameters) {
  const std::pair<VideoCodec, const char*> cases[] = {
      {VideoCodec::H265Hardware, "video/H265"}, {VideoCodec::Vp9, "video/VP9"}, {VideoCodec::Av1, "video/AV1"}};
  for (const auto& [codec, mime] : cases) {
    const auto rows = codec_rows(codec);
    ASSERT_EQ(rows.size(), 1U) << mime;
    EXPECT_EQ(rows[0], (CodecRow{{mime, 90000, 0, "", kFeedback}, 96, "video0"}));
  }
}

TEST(IceServers, DefaultIsOnePublicStunServerUnlessOverridden) {
  {
    vimo::testing::ScopedEnv unset(kDefaultIceServersVariable, std::nullopt);
    const auto servers = default_ice_servers();
    ASSERT_EQ(servers.size(), 1U);
    ASSERT_EQ(servers[0].urls.size(), 1U);
    EXPECT_TRUE(servers[0].urls[0].starts_with("stun:"));
    EXPECT_TRUE(servers[0].urls[0].ends_with(":19302"));
    EXPECT_EQ(servers[0].username, std::string());
    EXPECT_EQ(servers[0].credential, SecretString());
  }
  {
    vimo::testing::ScopedEnv empty(kDefaultIceServersVariable, "");
    EXPECT_TRUE(default_ice_servers().empty());
    EXPECT_TRUE(session_ice_servers({}).empty());
  }
  {
    vimo::testing::ScopedEnv two(kDefaultIceServersVariable, " stun:127.0.0.1:3478  turn:127.0.0.1:3479 ");
    const auto servers = default_ice_servers();
    ASSERT_EQ(servers.size(), 2U);
    EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
    EXPECT_EQ(servers[1].urls, std::vector<std::string>{"turn:127.0.0.1:3479"});
  }
}

TEST(IceServers, ARequestedListIsUsedWithoutTheDefaultAndEmptyTextsForAbsentCredentials) {
  vimo::testing::ScopedEnv unset(kDefaultIceServersVariable, std::nullopt);
  const std::vector<IceServer> requested{
      {{"turn:relay.example:3478", "turns:relay.example:5349"}, "op", SecretString("pw")},
      {{"stun:stun.example:3478"}, std::nullopt, std::nullopt}};
  const auto servers = session_ice_servers(requested);
  ASSERT_EQ(servers.size(), 2U);
  EXPECT_EQ(servers[0], requested[0]);
  EXPECT_EQ(servers[1].urls, requested[1].urls);
  EXPECT_EQ(servers[1].username, std::string());
  EXPECT_EQ(servers[1].credential, SecretString());
}

TEST(SdpOffer, SyntaxErrorsNameTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"not an sdp", "line 1: expected \"<type>=<value>\""},
      {"", "empty text"},
      {"v=1\r\n", "line 1: expected \"v=0\""},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n", "no media (m=) line"},
      {"v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "no origin (o=) line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=video x UDP 96\r\n",
       "line 4: a media line needs a kind, a port, a protocol and formats"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nS=-\r\n", "line 3: expected \"<type>=<value>\""},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_sdp_offer(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().chain_text(), error) << text;
  }
}

constexpr const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 97 99 101 103 104\r\n"
    "a=mid:0\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=rtpmap:97 VP8/90000\r\n"
    "a=rtpmap:99 H264/90000\r\na=fmtp:99 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:101 H264/90000\r\na=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:103 H264/90000\r\na=fmtp:103 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:104 VP9/90000\r\n";

TEST(SdpOffer, OurRowsTakeTheViewersPayloadTypes) {
  auto parsed = parse_sdp_offer(kOffer);
  ASSERT_TRUE(parsed.ok()) << parsed.error().chain_text();
  ASSERT_EQ(parsed.value().media.size(), 1U);
  const auto& media = parsed.value().media[0];
  EXPECT_EQ(media.mid, "0");
  EXPECT_EQ(media.extmap.at(3), kTransportCcExtension);

  // Packetization mode 0 never matches; the exact profile beats one of the same kind; no High.
  const auto h264 = match_codec_rows(codec_rows(VideoCodec::H264Software), media);
  ASSERT_EQ(h264.size(), 1U);
  EXPECT_EQ(h264[0].offered_payload_type, 103);
  EXPECT_EQ(h264[0].row.payload_type, 96);

  const auto vp9 = match_codec_rows(codec_rows(VideoCodec::Vp9), media);
  ASSERT_EQ(vp9.size(), 1U);
  EXPECT_EQ(vp9[0].offered_payload_type, 104);
  EXPECT_TRUE(match_codec_rows(codec_rows(VideoCodec::Av1), media).empty());
}

// The answer names its video track for the viewer, wherever the stack put (or left out) its own
// names, and leaves every other section and line alone.
TEST(SdpAnswer, EveryVideoSectionNamesTheAgentsStreamAndTrack) {
  const std::string ours = "a=msid:vimo-remote-desktop video";
  const struct {
    const char* name;
    std::string answer;
    std::string expected;
  } cases[] = {
      {"after the mid, with the stack's names replaced",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=msid:user123 webrtctransceiver0\r\n"
       "a=ssrc:42 msid:user123 webrtctransceiver0\r\na=ssrc:42 cname:user123\r\n",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n" + ours +
           "\r\na=ssrc:42 msid:vimo-remote-desktop video\r\na=ssrc:42 cname:user123\r\n"},
      {"before the first attribute without a mid",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=sendonly\r\n",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n" + ours + "\r\na=sendonly\r\n"},
      {"at the end of a section without attributes, and no other kind touched",
       "v=0\r\nm=audio 9 RTP/AVP 0\r\na=mid:a\r\na=msid:s a\r\nm=video 9 RTP/AVP 96\r\nm=application 9 DTLS/SCTP "
       "5000\r\n",
       "v=0\r\nm=audio 9 RTP/AVP 0\r\na=mid:a\r\na=msid:s a\r\nm=video 9 RTP/AVP 96\r\n" + ours +
           "\r\nm=application 9 DTLS/SCTP 5000\r\n"},
      {"the last section without a final line end", "v=0\r\nm=video 9 RTP/AVP 96",
       "v=0\r\nm=video 9 RTP/AVP 96\r\n" + ours + "\r\n"},
      {"no video section", "v=0\r\nm=audio 9 RTP/AVP 0\r\n", "v=0\r\nm=audio 9 RTP/AVP 0\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_video_msid(c.answer, kAnswerStreamId, kAnswerTrackId), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vimo::webrtc
