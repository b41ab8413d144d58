// The peer connection and the video track as the session and the encode loop see them. This
// host's implementation is GStreamer's webrtcbin (gst_peer.h); tests use fakes.
//
// Handlers are called in order, one at a time, as tasks on the runtime's executor; a handler may
// wait (for room on a queue), which holds back the ones after it but never a WebRTC thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/runtime.h"

namespace vimo::webrtc {

enum class PeerState : std::uint8_t { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

std::string_view peer_state_name(PeerState state);

// A candidate as signalling carries it.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_m_line_index;
  friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

class PeerConnection {
 public:
  using StateHandler = std::function<Task<void>(PeerState)>;
  virtual ~PeerConnection() = default;

  // Replaces the state-change handler (none: changes are only dropped).
  virtual void set_state_handler(StateHandler handler) = 0;

  // Applies one of the viewer's candidates. The text may start with "candidate:"; an empty text
  // ends the viewer's candidates.
  virtual Task<Status> add_ice_candidate(IceCandidateInit candidate) = 0;
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // One encoded frame (or part of one), stamped with the time it is written.
  virtual Task<Status> write_sample(std::span<const std::uint8_t> data, std::chrono::milliseconds duration) = 0;
};

}  // namespace vimo::webrtc
