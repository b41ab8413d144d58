#include "src/webrtc/session.h"

#include "src/logging/logging.h"
#include "src/remote_desktop/codec.h"
#include "src/webrtc/codecs.h"
#include "src/webrtc/gst_peer.h"

namespace vimo::webrtc {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::webrtc";

Task<void> queue_message(AgentSender& sender, AgentMessage message) {
  auto sent = co_await sender.send(std::move(message));
  (void)sent;  // the session's queue is gone: dropped without a log
}

}  // namespace

Result<IceCandidateInit> local_candidate_init(std::string_view stack_text) {
  std::string_view value = stack_text;
  if (value.rfind("a=", 0) == 0) value.remove_prefix(2);
  if (value.rfind("candidate:", 0) == 0) value.remove_prefix(10);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  if (value.empty()) return error_from_message("the candidate has no attribute value");
  return IceCandidateInit{"candidate:" + std::string(value), std::string(), std::uint16_t{0}};
}

Task<void> on_local_ice_candidate(SignallingContext context, std::optional<std::string> candidate) {
  if (!candidate) co_return;  // the end of gathering is not reported
  auto init = local_candidate_init(*candidate);
  if (!init.ok()) {
    VIMO_WARN(kLogTarget, "serializing local ICE candidate", log::error_field(init.error()));
    co_return;
  }
  AgentMessage message =
      agent::RemoteDesktopIce{context.device_id, context.session_id, std::move(init.value().candidate),
                              std::string(),     std::uint32_t{0},   Envelope::now()};
  co_await queue_message(context.sender, std::move(message));
}

Task<void> on_peer_connection_state_change(SignallingContext context, std::shared_ptr<WatchSender<bool>> peer_closed,
                                           PeerState state) {
  VIMO_INFO(kLogTarget, "peer-connection state change", log::disp("state", peer_state_name(state)));
  switch (state) {
    case PeerState::Connected: {
      AgentMessage message = agent::RemoteDesktopDiagnostic{
          context.device_id, context.session_id, "peer_connected", "info", "peer connection established",
          Envelope::now()};
      co_await queue_message(context.sender, std::move(message));
      break;
    }
    case PeerState::Disconnected:
    case PeerState::Failed:
    case PeerState::Closed:
      if (peer_closed) peer_closed->send(true);  // a signal nobody reads any more takes it harmlessly
      break;
    default:
      break;
  }
}

void register_peer_state_handler(std::shared_ptr<PeerConnection> peer, WatchSender<bool> peer_closed,
                                 AgentSender sender, std::string device_id, std::string session_id) {
  auto closed = std::make_shared<WatchSender<bool>>(std::move(peer_closed));
  SignallingContext context{std::move(sender), std::move(device_id), std::move(session_id)};
  peer->set_state_handler([context = std::move(context), closed](PeerState state) {
    SignallingContext copy = context;
    std::shared_ptr<WatchSender<bool>> signal = closed;
    return on_peer_connection_state_change(std::move(copy), std::move(signal), state);
  });
}

Task<void> watch_peer_closed(WatchReceiver<bool> peer_closed, std::shared_ptr<std::atomic<bool>> stop) {
  while (!peer_closed.borrow()) {
    const bool changed = co_await peer_closed.changed();
    if (!changed) break;  // no sender left
  }
  stop->store(true, std::memory_order_release);
}

Task<Status> add_remote_ice_candidate(std::shared_ptr<PeerConnection> peer, std::string candidate,
                                      std::optional<std::string> sdp_mid,
                                      std::optional<std::uint32_t> sdp_m_line_index) {
  IceCandidateInit init{std::move(candidate), std::move(sdp_mid), std::nullopt};
  if (sdp_m_line_index) init.sdp_m_line_index = static_cast<std::uint16_t>(*sdp_m_line_index & 0xffffU);
  Status added = co_await peer->add_ice_candidate(std::move(init));
  if (!added.ok()) co_return std::move(added).error().context("adding remote ICE candidate");
  co_return Status{};
}

Task<Result<WebRtcSession>> create_webrtc_session(boost::asio::thread_pool& blocking, AgentSender sender,
                                                  std::string device_id, std::string session_id, std::string offer_sdp,
                                                  NegotiatedCodec codec, std::vector<IceServer> ice_servers) {
  GstPeerOptions options;
  options.codec = codec.codec;
  options.ice_servers = session_ice_servers(ice_servers);
  options.executor = co_await boost::asio::this_coro::executor;
  SignallingContext context{std::move(sender), std::move(device_id), std::move(session_id)};
  options.on_local_candidate = [context = std::move(context)](std::optional<std::string> candidate) {
    SignallingContext copy = context;
    return on_local_ice_candidate(std::move(copy), std::move(candidate));
  };
  auto open = [&]() { return open_gst_peer(std::move(options), offer_sdp); };
  auto setup = co_await spawn_blocking(blocking, open);
  if (!setup.ok()) co_return std::move(setup).error();
  auto bitrate = std::make_shared<BitrateState>();
  bitrate->kbps = default_bitrate_kbps(codec.codec, codec.target_width, codec.target_height);
  co_return WebRtcSession{std::move(setup.value().peer),
                          std::move(setup.value().track),
                          std::move(bitrate),
                          codec.target_width,
                          codec.target_height,
                          codec.target_fps,
                          codec.codec,
                          std::move(setup.value().answer_sdp)};
}

}  // namespace vimo::webrtc
