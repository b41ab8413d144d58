// WebRTC session set-up and signalling, the agent always answering: the viewer's offer becomes a
// peer connection that sends one video track; the agent's candidates are trickled to the server as
// they are found, the viewer's are applied, and state changes are logged, reported once connected
// and turned into the peer-closed signal that stops the encode loop.
//
//   auto session = co_await create_webrtc_session(pool, sender, device_id, session_id, sdp, codec, ice);
//   queue remote_desktop_answer {answer_sdp}; then run_webrtc_encode_loop(session, ...)
//   co_await add_remote_ice_candidate(*session.peer_connection, text, mid, index);   // any time after
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/records/remote_desktop.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/base/watch.h"
#include "src/net/agent_sender.h"
#include "src/webrtc/peer.h"

namespace vimo::webrtc {

// The target bitrate in kbit/s: written by the control handler, read by the capture thread once a
// round; the lock is held only to read or write the value.
struct BitrateState {
  std::mutex mutex;
  std::uint32_t kbps = 0;
};

struct WebRtcSession {
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<VideoTrack> video_track;
  std::shared_ptr<BitrateState> bitrate_state;
  std::uint32_t width = 0;  // the viewer's target size and frame rate
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  VideoCodec codec = VideoCodec::H264Software;
  std::string answer_sdp;
};

// Whom a handler reports for.
struct SignallingContext {
  AgentSender sender;
  std::string device_id;
  std::string session_id;
};

// Answers the offer. Nothing is sent from here, but local candidates start as soon as the answer
// is applied (before this returns). The set-up's blocking steps run on `blocking`.
Task<Result<WebRtcSession>> create_webrtc_session(boost::asio::thread_pool& blocking, AgentSender sender,
                                                  std::string device_id, std::string session_id, std::string offer_sdp,
                                                  NegotiatedCodec codec, std::vector<IceServer> ice_servers);

// The signalling form of a local candidate as the stack writes it ("candidate:" + the attribute
// value, mid "" and index 0); none when the text holds no candidate.
Result<IceCandidateInit> local_candidate_init(std::string_view stack_text);

// Queues one `remote_desktop_ice` for a local candidate; the end of gathering (none) sends nothing.
Task<void> on_local_ice_candidate(SignallingContext context, std::optional<std::string> candidate);

// Logs the change; Connected queues one "peer_connected" diagnostic; Disconnected, Failed and
// Closed set the peer-closed signal to true.
Task<void> on_peer_connection_state_change(SignallingContext context, std::shared_ptr<WatchSender<bool>> peer_closed,
                                           PeerState state);

// Installs the state handler with these captures.
void register_peer_state_handler(std::shared_ptr<PeerConnection> peer, WatchSender<bool> peer_closed,
                                 AgentSender sender, std::string device_id, std::string session_id);

// Waits for the peer-closed signal to be true or lose its sender, then sets the stop flag.
Task<void> watch_peer_closed(WatchReceiver<bool> peer_closed, std::shared_ptr<std::atomic<bool>> stop);

// Applies a viewer's candidate: the index cut to its low 16 bits. Logs nothing.
Task<Status> add_remote_ice_candidate(std::shared_ptr<PeerConnection> peer, std::string candidate,
                                      std::optional<std::string> sdp_mid,
                                      std::optional<std::uint32_t> sdp_m_line_index);

}  // namespace vimo::webrtc
