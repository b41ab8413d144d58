// This host's WebRTC stack: a GStreamer pipeline of appsrc (the encoder's packets, one per
// buffer) → parser → RTP payloader → webrtcbin (libnice ICE, DTLS-SRTP), negotiated as the
// answering side. A GLib main-loop thread of the pipeline's own serves its bus; every signal of
// webrtcbin (local candidate, state change) is posted into the runtime, never handled on a
// GStreamer thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "shared/records/remote_desktop.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/webrtc/peer.h"

namespace vimo::webrtc {

struct GstPeerOptions {
  VideoCodec codec = VideoCodec::H264Software;
  std::vector<IceServer> ice_servers;  // used as given
  // Of several STUN servers, each is given this long to answer before the next is asked.
  std::chrono::milliseconds stun_probe_wait{400};
  boost::asio::any_io_executor executor;
  // Each local candidate as the stack writes it, and none once gathering has ended.
  std::function<Task<void>(std::optional<std::string>)> on_local_candidate;
};

struct GstPeerSetup {
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<VideoTrack> track;
  std::string answer_sdp;
};

// Builds the pipeline, applies the offer and the answer; gathering runs on after it returns.
// Errors carry the failing step's text over the stack's. Blocks the calling thread.
Result<GstPeerSetup> open_gst_peer(GstPeerOptions options, std::string_view offer_sdp);

// The URL webrtcbin takes for one ICE server URL ("stun:h:p" → "stun://h:p"; a TURN URL gets the
// credentials, escaped, in its user part); none for a scheme it cannot use.
std::optional<SecretString> webrtcbin_ice_url(std::string_view url, std::string_view username,
                                              std::string_view credential);

}  // namespace vimo::webrtc
