#include "src/helpers/remote_helper_session.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "src/helpers/helper_process.h"
#include "src/logging/logging.h"

namespace vimo::helpers {

namespace {

constexpr std::string_view kLogTarget = kRemoteHelperLogTarget;
// The lowest target bitrate control may set.
constexpr std::uint32_t kMinControlBitrateKbps = 200;

std::optional<platform::DisplayRect> seeded(std::optional<platform::DisplayRect> chosen,
                                            const std::optional<platform::DisplayRect>& seed) {
  return chosen ? chosen : seed;
}

// The rectangle of a relay or chunk-stream start: the requested display's, else the main one's.
std::optional<platform::DisplayRect> requested_rect(RemoteHelperState& state, std::optional<std::uint32_t> display) {
  std::optional<platform::DisplayRect> chosen =
      display ? state.mac.display_rect(*display) : state.mac.main_display_rect();
  return seeded(chosen, state.seed_display_rect);
}

void log_start(std::string_view seeded_message, std::string_view starting_message, const std::string& session_id,
               const std::optional<platform::DisplayRect>& rect) {
  VIMO_INFO(kLogTarget, seeded_message, log::dbg("session_id", session_id),
            log::disp("active_display_rect", display_rect_text(rect)));
  VIMO_INFO(kLogTarget, starting_message, log::dbg("session_id", session_id));
}

// A new display-selection channel in place of the previous one; its receiver.
WatchReceiver<std::uint32_t> fresh_display_selection(RemoteHelperState& state) {
  auto [tx, rx] = make_watch<std::uint32_t>(0);
  state.display_selection_tx.reset();
  state.display_selection_tx.emplace(std::move(tx));
  return rx;
}

// A new stop flag in place of the previous one, which is released unset.
std::shared_ptr<std::atomic<bool>> fresh_stop_flag(RemoteHelperState& state) {
  state.stop_flag = std::make_shared<std::atomic<bool>>(false);
  return state.stop_flag;
}

SupervisedSession supervision(RemoteHelperState& state, const std::string& session_id) {
  return SupervisedSession{state.device_id, session_id, state.outgoing, state.session_done_tx};
}

// The previous handle goes without stopping its task.
void keep_session_task(RemoteHelperState& state, Task<void> supervised) {
  state.session_task = TaskHandle::spawn(state.executor, std::move(supervised));
}

}  // namespace

HelperPipelines HelperPipelines::real(boost::asio::thread_pool& blocking) {
  HelperPipelines p;
  p.relay = [&blocking](RelaySessionInputs in) { return join_relay_capture_thread(blocking, std::move(in)); };
  p.webcodecs = [&blocking](WebCodecsSessionInputs in) { return webcodecs_session_task(blocking, std::move(in)); };
  p.create_webrtc = [&blocking](server::RemoteDesktopRequest r, std::string device_id, AgentSender outgoing) {
    return webrtc::create_webrtc_session(blocking, std::move(outgoing), std::move(device_id), std::move(r.session_id),
                                         std::move(r.sdp), r.codec, std::move(r.ice_servers));
  };
  p.webrtc_encode_loop = [&blocking](webrtc::WebRtcSession session, std::string device_id, std::string session_id,
                                     AgentSender outgoing, WatchReceiver<std::uint32_t> display_selection,
                                     LinuxCaptureBackend backend) {
    webrtc::EncodeLoopOptions options;
    options.backend = backend;
    return webrtc::run_webrtc_encode_loop(blocking, std::move(session), std::move(device_id), std::move(session_id),
                                          std::move(outgoing), std::move(display_selection), std::move(options));
  };
  return p;
}

HelperRequestContext RemoteHelperState::request_context() {
  HelperRequestContext ctx;
  ctx.device_id = device_id;
  ctx.outgoing = outgoing;
  ctx.active_display_rect = active_display_rect;
  ctx.first_dispatch_done = &first_dispatch_done;
  ctx.blocking = blocking;
  ctx.executor = executor;
  ctx.make_sink = mac.make_sink;
  ctx.status_line = mac.status_line;
  ctx.display_rect = mac.display_rect;
  return ctx;
}

std::string display_rect_text(const platform::DisplayRect& r) {
  return fmt::format("DisplayRect {{ x: {}, y: {}, width: {}, height: {} }}", r.x, r.y, r.width, r.height);
}

std::string display_rect_text(const std::optional<platform::DisplayRect>& rect) {
  return rect ? fmt::format("Some({})", display_rect_text(*rect)) : std::string("None");
}

void start_webrtc_session(RemoteHelperState& state, server::RemoteDesktopRequest request) {
  state.active_display_rect = seeded(state.mac.main_display_rect(), state.seed_display_rect);
  log_start("helper seeded active display rect (WebRTC)", "helper starting remote desktop session", request.session_id,
            state.active_display_rect);
  WatchReceiver<std::uint32_t> display_selection = fresh_display_selection(state);
  SupervisedSession supervised = supervision(state, request.session_id);
  Task<void> body = run_helper_webrtc_session(std::move(request), state.device_id, state.outgoing, state.sessions,
                                              std::move(display_selection), state.pipelines);
  Task<void> supervisor = helper_webrtc_session_supervisor(std::move(supervised), std::move(body));
  keep_session_task(state, std::move(supervisor));
}

void start_relay_session(RemoteHelperState& state, server::RemoteDesktopRelayRequest request) {
  state.active_display_rect = requested_rect(state, request.display_id);
  log_start("helper seeded active display rect (relayed)", "helper starting relayed remote desktop session",
            request.session_id, state.active_display_rect);
  WatchReceiver<std::uint32_t> display_selection = fresh_display_selection(state);
  auto [control_tx, control_rx] = make_watch<RelayControl>(
      RelayControl{request.target_width, request.target_height, request.target_fps, request.target_quality});
  state.relay_control_tx.reset();
  state.relay_control_tx.emplace(std::move(control_tx));
  RelaySessionInputs inputs;
  inputs.device_id = state.device_id;
  inputs.session_id = request.session_id;
  inputs.target_width = request.target_width;
  inputs.target_height = request.target_height;
  inputs.target_fps = request.target_fps;
  inputs.display_id = request.display_id;
  inputs.target_quality = request.target_quality;
  inputs.capture_backend = request.linux_capture_backend;
  inputs.sender = state.outgoing;
  inputs.control = std::move(control_rx);
  inputs.display_selection = std::move(display_selection);
  inputs.stop = fresh_stop_flag(state);
  SupervisedSession supervised = supervision(state, request.session_id);
  Task<Status> body = state.pipelines.relay(std::move(inputs));
  Task<void> supervisor = helper_session_supervisor(HelperTransport::Relay, std::move(supervised), std::move(body));
  keep_session_task(state, std::move(supervisor));
}

void start_webcodecs_session(RemoteHelperState& state, server::RemoteDesktopWebCodecsRequest request) {
  state.active_display_rect = requested_rect(state, request.display_id);
  log_start("helper seeded active display rect (WebCodecs)", "helper starting WebCodecs remote desktop session",
            request.session_id, state.active_display_rect);
  WebCodecsSessionInputs inputs;
  inputs.device_id = state.device_id;
  inputs.session_id = request.session_id;
  inputs.display_id = request.display_id;
  inputs.sender = state.outgoing;
  inputs.display_selection = fresh_display_selection(state);
  inputs.stop = fresh_stop_flag(state);
  inputs.target_width = request.target_width;
  inputs.target_height = request.target_height;
  inputs.target_fps = request.target_fps;
  inputs.codec = request.codec.codec;
  inputs.capture_backend = request.linux_capture_backend;
  SupervisedSession supervised = supervision(state, request.session_id);
  Task<Status> body = state.pipelines.webcodecs(std::move(inputs));
  Task<void> supervisor = helper_session_supervisor(HelperTransport::WebCodecs, std::move(supervised), std::move(body));
  keep_session_task(state, std::move(supervisor));
}

Task<void> apply_remote_ice(RemoteHelperState& state, server::RemoteDesktopIce ice) {
  std::shared_ptr<webrtc::PeerConnection> peer;
  {
    auto table = co_await state.sessions->lock();
    if (auto it = table->find(ice.session_id); it != table->end()) peer = it->second.peer_connection;
  }
  if (!peer) {
    VIMO_DEBUG(kLogTarget, "helper got ICE for unknown session", log::dbg("session_id", ice.session_id));
    co_return;
  }
  Task<Status> adding =
      webrtc::add_remote_ice_candidate(peer, std::move(ice.candidate), std::move(ice.sdp_mid), ice.sdp_m_line_index);
  Status added = co_await std::move(adding);
  if (!added.ok()) {
    VIMO_WARN(kLogTarget, "helper failed to apply console ICE candidate", log::dbg("session_id", ice.session_id),
              log::error_field(added.error()));
  }
}

Task<void> apply_control(RemoteHelperState& state, server::RemoteDesktopControl control) {
  if (state.relay_control_tx) {
    RelayControl next = state.relay_control_tx->borrow();
    if (control.target_width) next.target_width = *control.target_width;
    if (control.target_height) next.target_height = *control.target_height;
    if (control.target_fps) next.target_fps = *control.target_fps;
    state.relay_control_tx->send(next);
  }
  auto table = co_await state.sessions->lock();
  auto it = table->find(control.session_id);
  if (it == table->end() || !it->second.bitrate_state) co_return;
  webrtc::BitrateState& bitrate = *it->second.bitrate_state;
  std::uint32_t now = 0;
  {
    std::lock_guard settings(bitrate.mutex);
    if (control.max_bitrate_kbps) bitrate.kbps = std::max(*control.max_bitrate_kbps, kMinControlBitrateKbps);
    now = bitrate.kbps;
  }
  VIMO_INFO(kLogTarget, "helper applied control", log::dbg("session_id", control.session_id),
            log::dbg("max_bitrate_kbps", now));
}

void select_display(RemoteHelperState& state, const server::RemoteDesktopSelectDisplay& selection) {
  if (auto rect = state.mac.display_rect(selection.display_id)) {
    state.active_display_rect = rect;
    VIMO_DEBUG(kLogTarget, "helper: active display rect updated", log::dbg("session_id", selection.session_id),
               log::dbg("display_id", selection.display_id), log::disp("rect", display_rect_text(*rect)));
  } else {
    VIMO_DEBUG(kLogTarget, "helper: display rect not found; keeping previous",
               log::dbg("session_id", selection.session_id), log::dbg("display_id", selection.display_id));
  }
  if (state.display_selection_tx) {
    state.display_selection_tx->send(selection.display_id);
  } else {
    VIMO_DEBUG(kLogTarget, "helper got select-display for unknown session",
               log::dbg("session_id", selection.session_id), log::dbg("display_id", selection.display_id));
  }
}

Task<void> close_session(RemoteHelperState& state, server::RemoteDesktopClose close) {
  VIMO_INFO(kLogTarget, "service asked helper to close; exiting", log::dbg("session_id", close.session_id));
  // The supervisor is aborted before the session can see its stop flag: a session that ended by
  // the flag would otherwise report a close of its own besides this one. The handle stays for the
  // exit sequence, which waits for the task's end.
  stop_session(state);
  AgentMessage closed = agent::RemoteDesktopClosed{.device_id = state.device_id,
                                                   .session_id = std::move(close.session_id),
                                                   .reason = close.reason,
                                                   .detail = std::nullopt,
                                                   .envelope = Envelope::now()};
  auto sent = co_await state.outgoing.send(std::move(closed));
  (void)sent;  // the queue has closed: nobody is left to tell
}

void stop_session(RemoteHelperState& state) {
  if (state.session_task.valid()) state.session_task.abort();
  if (state.stop_flag) {
    state.stop_flag->store(true);
    state.stop_flag.reset();
  }
}

Task<bool> session_accepted(RemoteHelperState& state, std::string session_id) {
  if (state.session_task.valid()) co_return true;
  auto table = co_await state.sessions->lock();
  co_return table->find(session_id) != table->end();
}

Task<void> run_helper_webrtc_session(server::RemoteDesktopRequest request, std::string device_id, AgentSender outgoing,
                                     WebRtcSessionTable sessions, WatchReceiver<std::uint32_t> display_selection,
                                     HelperPipelines pipelines) {
  const std::string session_id = request.session_id;
  const LinuxCaptureBackend backend = request.linux_capture_backend;
  std::optional<std::string> detail;
  Task<Result<webrtc::WebRtcSession>> creating = pipelines.create_webrtc(std::move(request), device_id, outgoing);
  Result<webrtc::WebRtcSession> created = co_await std::move(creating);
  if (!created.ok()) {
    detail = created.error().chain_text();
    VIMO_ERROR(kLogTarget, "helper failed to create WebRTC session", log::dbg("error", *detail));
  } else {
    webrtc::WebRtcSession session = std::move(*created);
    const std::shared_ptr<webrtc::PeerConnection> peer = session.peer_connection;
    {
      auto table = co_await sessions->lock();
      (*table)[session_id] = WebRtcSessionEntry{session.peer_connection, session.bitrate_state};
    }
    AgentMessage answer = agent::RemoteDesktopAnswer{device_id, session_id, session.answer_sdp, Envelope::now()};
    auto answered = co_await outgoing.send(std::move(answer));
    (void)answered;
    Task<Status> streaming = pipelines.webrtc_encode_loop(std::move(session), device_id, session_id, outgoing,
                                                          std::move(display_selection), backend);
    Status streamed = co_await std::move(streaming);
    if (!streamed.ok()) {
      detail = streamed.error().chain_text();
      VIMO_WARN(kLogTarget, "helper remote desktop session failed", log::dbg("error", *detail));
    }
    {
      // A newer session of the same id keeps its own entry.
      auto table = co_await sessions->lock();
      if (auto it = table->find(session_id); it != table->end() && it->second.peer_connection == peer) {
        table->erase(it);
      }
    }
  }
  AgentMessage closed = agent::RemoteDesktopClosed{.device_id = device_id,
                                                   .session_id = session_id,
                                                   .reason = RemoteDesktopCloseReason::AgentClosed,
                                                   .detail = std::move(detail),
                                                   .envelope = Envelope::now()};
  auto sent = co_await outgoing.send(std::move(closed));
  (void)sent;
}

}  // namespace vimo::helpers
