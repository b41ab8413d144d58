#include "src/service/remote_desktop_commands.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "shared/records/text_form.h"
#include "src/base/async_sync.h"
#include "src/helpers/helper_link_start.h"
#include "src/logging/logging.h"
#include "src/remote_desktop/session_state.h"
#include "src/service/adhoc_state.h"
#include "src/service/session_watchers.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::run";
constexpr std::uint32_t kSafeStartupWidth = 1280;
constexpr std::uint32_t kSafeStartupHeight = 720;

std::string_view codec_label(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264Software:
      return "h264-sw";
    case VideoCodec::H264Hardware:
      return "h264-hw";
    case VideoCodec::H265Hardware:
      return "h265-hw";
    case VideoCodec::Vp9:
      return "vp9";
    case VideoCodec::Av1:
      return "av1";
  }
  return "h264-sw";
}

std::string_view close_reason_wire(RemoteDesktopCloseReason reason) {
  switch (reason) {
    case RemoteDesktopCloseReason::OperatorClosed:
      return "operator_closed";
    case RemoteDesktopCloseReason::AgentClosed:
      return "agent_closed";
    case RemoteDesktopCloseReason::AgentDisconnected:
      return "agent_disconnected";
    case RemoteDesktopCloseReason::ServerShutdown:
      return "server_shutdown";
    case RemoteDesktopCloseReason::ProtocolError:
      return "protocol_error";
    case RemoteDesktopCloseReason::Timeout:
      return "timeout";
    case RemoteDesktopCloseReason::CodecNegotiationFailed:
      return "codec_negotiation_failed";
    case RemoteDesktopCloseReason::IceFailed:
      return "ice_failed";
  }
  return "agent_closed";
}

// The remote helper serving the session, if one does.
Task<std::optional<HelperHandle>> helper_link(RemoteDesktopState& r, const std::string& session_id) {
  auto links = co_await r.helper_links.lock();
  auto it = links->find(session_id);
  if (it == links->end()) co_return std::nullopt;
  co_return it->second;
}

Task<bool> start_running(RemoteDesktopState& r, const std::string& session_id) {
  auto starting = co_await r.starting.lock();
  co_return starting->contains(session_id);
}

// Queues the command on the helper's link within the session's bound; dropped when the link has
// closed or stayed full.
Task<void> forward(RemoteDesktopState& r, HelperHandle& helper, const std::string& session_id, ServerMessage message,
                   Overflow overflow = Overflow::Wait) {
  const bool sent =
      co_await forward_to_helper(helper, session_id, std::move(message), overflow, r.helper_start.send_limit);
  (void)sent;
}

std::shared_ptr<std::atomic<bool>> adhoc_flag(CommandContext& ctx) {
  auto adhoc = ctx.features.find<AdhocState>();
  return adhoc ? adhoc->mode : std::make_shared<std::atomic<bool>>(false);
}

// The operator's name for the ad-hoc banner, when the session runs in ad-hoc support mode.
Task<void> record_operator_name(const std::string& session_id, const std::optional<std::string>& name,
                                CommandContext& ctx) {
  if (ctx.origin.config.support_mode != SupportMode::AdHoc || !name) co_return;
  auto adhoc = ctx.features.find<AdhocState>();
  if (!adhoc) co_return;
  auto names = co_await adhoc->operator_names.lock();
  (*names)[session_id] = *name;
}

std::optional<helpers::HelperStartContext> start_context(CommandContext& ctx) {
  auto r = ctx.features.find<RemoteDesktopState>();
  if (!r) return std::nullopt;
  helpers::HelperStartContext start;
  start.device_id = ctx.origin.config.device_id;
  start.sender = ctx.sender;
  start.adhoc_mode = adhoc_flag(ctx);
  start.registries = r;
  start.blocking = &ctx.blocking;
  start.launch =
      std::make_shared<const helpers::HelperLaunchOptions>(helpers::HelperLaunchOptions::from(r->helper_start));
  start.timings = helpers::HelperStartTimings::from(r->helper_start);
  return start;
}

// Marks the start under way, then runs it as a task of its own.
template <typename Request>
Task<void> spawn_start(CommandContext& ctx, Request request,
                       Task<void> (*start)(helpers::HelperStartContext, Request)) {
  auto context = start_context(ctx);
  if (!context) co_return;
  co_await helpers::begin_helper_start(*context->registries, request.session_id);
  Task<void> body = start(std::move(*context), std::move(request));
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, std::move(body), boost::asio::detached);
}

// Both sides go to the safe startup size when either is zero.
template <typename Request>
void apply_zero_size_rule(Request& request, std::string_view warning) {
  if (request.target_width != 0 && request.target_height != 0) return;
  VIMO_WARN(kLogTarget, warning, log::disp("session_id", request.session_id),
            log::dbg("target_width", request.target_width), log::dbg("target_height", request.target_height));
  request.target_width = kSafeStartupWidth;
  request.target_height = kSafeStartupHeight;
}

}  // namespace

Task<Status> handle_remote_desktop_request(const server::RemoteDesktopRequest& request, CommandContext& ctx) {
  co_await record_operator_name(request.session_id, request.operator_name, ctx);
  server::RemoteDesktopRequest copy = request;
  co_await spawn_start(ctx, std::move(copy), &helpers::start_webrtc_helper_session);
  co_return Status();
}

Task<Status> handle_remote_desktop_relay_request(const server::RemoteDesktopRelayRequest& request,
                                                 CommandContext& ctx) {
  co_await record_operator_name(request.session_id, request.operator_name, ctx);
  server::RemoteDesktopRelayRequest copy = request;
  apply_zero_size_rule(copy, "remote desktop request had zero target size; using safe startup size");
  co_await spawn_start(ctx, std::move(copy), &helpers::start_relay_helper_session);
  co_return Status();
}

Task<Status> handle_remote_desktop_web_codecs_request(const server::RemoteDesktopWebCodecsRequest& request,
                                                      CommandContext& ctx) {
  co_await record_operator_name(request.session_id, request.operator_name, ctx);
  VIMO_INFO(kLogTarget, "received RemoteDesktopWebCodecsRequest", log::disp("session_id", request.session_id),
            log::dbg("target_width", request.target_width), log::dbg("target_height", request.target_height),
            log::dbg("target_fps", request.target_fps), log::disp("codec", enum_text(request.codec.codec)));
  server::RemoteDesktopWebCodecsRequest copy = request;
  apply_zero_size_rule(copy, "WebCodecs request had zero target size; using safe startup size");
  VIMO_DEBUG(kLogTarget, "WebCodecs session dispatch decision", log::disp("session_id", request.session_id),
             log::dbg("use_helper", true));
  co_await spawn_start(ctx, std::move(copy), &helpers::start_helper_session);
  co_return Status();
}

Task<Status> handle_remote_desktop_ice(const server::RemoteDesktopIce& command, CommandContext& ctx) {
  auto r = ctx.features.find<RemoteDesktopState>();
  if (!r) co_return Status();
  std::optional<HelperHandle> link;
  {
    // Looked up and parked under the candidates' lock, which the start's end holds while it
    // registers the link: a candidate is either parked before it or finds the link.
    auto pending = co_await r->pending_ice_candidates.lock();
    link = co_await helper_link(*r, command.session_id);
    if (!link) {
      const bool running = co_await start_running(*r, command.session_id);
      if (!running) {
        VIMO_DEBUG(kLogTarget, "dropping ICE candidate: no helper session",
                   log::disp("session_id", command.session_id));
        co_return Status();
      }
      auto& list = (*pending)[command.session_id];
      if (list.size() >= kMaxPendingIceCandidates) {
        VIMO_WARN_LIMITED(kLogTarget, "dropping ICE candidate: buffer full for unregistered session",
                          log::disp("session_id", command.session_id));
      } else {
        list.push_back({command.candidate, command.sdp_mid, command.sdp_m_line_index});
        VIMO_DEBUG(kLogTarget, "buffered ICE candidate for not-yet-registered session",
                   log::disp("session_id", command.session_id));
      }
      co_return Status();
    }
  }
  ServerMessage forwarded = command;
  co_await forward(*r, *link, command.session_id, std::move(forwarded));
  co_return Status();
}

Task<Status> handle_remote_desktop_close(const server::RemoteDesktopClose& command, CommandContext& ctx) {
  VIMO_INFO(kLogTarget, "server asked us to close remote desktop", log::disp("session_id", command.session_id),
            log::disp("reason", close_reason_wire(command.reason)),
            log::dbg("force_uninstall", command.force_uninstall));
  auto adhoc_mode = adhoc_flag(ctx);
  const bool adhoc = adhoc_mode->load();
  if (adhoc) {
    if (auto state = ctx.features.find<AdhocState>()) {
      AdhocBanner& banner = state->banner();
      std::optional<std::string> id = command.session_id;
      co_await spawn_blocking(ctx.blocking, [&] { banner.clear_adhoc_session_info(id); });
    }
    if (command.force_uninstall) {
      VIMO_INFO(kLogTarget,
                "ignoring force_uninstall on operator close; ad-hoc agent stays installed until the end user ends the "
                "support session locally",
                log::disp("session_id", command.session_id));
    }
  }
  auto r = ctx.features.find<RemoteDesktopState>();
  if (!r) co_return Status();
  std::optional<HelperHandle> helper;
  {
    // Looked up and parked under the closes' lock, which the start's end holds while it
    // registers the link: a close is either parked before it or finds the link.
    auto closes = co_await r->pending_closes.lock();
    {
      auto links = co_await r->helper_links.lock();
      auto node = links->extract(command.session_id);
      if (!node.empty()) helper.emplace(std::move(node.mapped()));
    }
    if (!helper) {
      const bool running = co_await start_running(*r, command.session_id);
      if (running) (*closes)[command.session_id] = command.reason;
    }
  }
  if (!helper) co_return Status();
  // The kill comes first: a helper that has stopped reading its link goes all the same.
  auto ex = co_await boost::asio::this_coro::executor;
  r->kill_helper_after(ex, helper->process, r->helper_start.close_kill_delay);
  ServerMessage close = command;
  co_await forward(*r, *helper, command.session_id, std::move(close));
  helper->link.reset();
  log_adhoc_session_end(*adhoc_mode, "operator closed helper remote desktop");
  co_return Status();
}

Task<Status> handle_input(const server::Input& command, CommandContext& ctx) {
  auto r = ctx.features.find<RemoteDesktopState>();
  std::optional<HelperHandle> link;
  if (r) link = co_await helper_link(*r, command.session_id);
  if (!link) {
    VIMO_WARN_LIMITED(kLogTarget, "INPUT DROPPED \u2014 unknown session (checked helpers/sessions/relays)",
                      log::disp("session_id", command.session_id));
    co_return Status();
  }
  ServerMessage forwarded = command;
  co_await forward(*r, *link, command.session_id, std::move(forwarded));
  co_return Status();
}

Task<Status> handle_remote_desktop_control(const server::RemoteDesktopControl& command, CommandContext& ctx) {
  if (command.codec) {
    VIMO_INFO(kLogTarget,
              "remote desktop control requested a codec change; not yet supported mid-session, will apply on next "
              "connect",
              log::disp("session_id", command.session_id), log::disp("codec", codec_label(*command.codec)));
  }
  auto r = ctx.features.find<RemoteDesktopState>();
  std::optional<HelperHandle> link;
  if (r) link = co_await helper_link(*r, command.session_id);
  if (!link) {
    VIMO_DEBUG(
        kLogTarget, "remote desktop control ignored: no active session", log::disp("session_id", command.session_id),
        log::disp("max_bitrate_kbps",
                  command.max_bitrate_kbps ? fmt::format("Some({})", *command.max_bitrate_kbps) : std::string("None")));
    co_return Status();
  }
  ServerMessage forwarded = command;
  co_await forward(*r, *link, command.session_id, std::move(forwarded));
  co_return Status();
}

Task<Status> handle_remote_desktop_select_display(const server::RemoteDesktopSelectDisplay& command,
                                                  CommandContext& ctx) {
  auto r = ctx.features.find<RemoteDesktopState>();
  if (!r) co_return Status();
  std::optional<HelperHandle> link = co_await helper_link(*r, command.session_id);
  if (link) {
    ServerMessage forwarded = command;
    co_await forward(*r, *link, command.session_id, std::move(forwarded));
    co_return Status();
  }
  const std::uint32_t display_id = command.display_id;
  VIMO_DEBUG(kLogTarget, "remote desktop select-display ignored: no active WebCodecs session",
             log::disp("session_id", command.session_id), log::dbg("display_id", display_id));
  co_return Status();
}

Task<Status> handle_remote_desktop_input(const server::RemoteDesktopInput& command, CommandContext& ctx) {
  if (command.events.empty()) co_return Status();
  auto r = ctx.features.find<RemoteDesktopState>();
  std::optional<HelperHandle> link;
  if (r) link = co_await helper_link(*r, command.session_id);
  if (!link) {
    VIMO_WARN_LIMITED(kLogTarget, "REMOTE_DESKTOP_INPUT DROPPED \u2014 unknown session",
                      log::disp("session_id", command.session_id), log::dbg("count", command.events.size()));
    co_return Status();
  }
  ServerMessage forwarded = command;
  const bool moves_only = std::all_of(command.events.begin(), command.events.end(), [](const InputEvent& e) {
    return std::holds_alternative<input::PointerMove>(e);
  });
  if (moves_only) {
    // Pointer moves are superseded by the next ones: a full link drops them rather than hold up
    // the session's other commands.
    co_await forward(*r, *link, command.session_id, std::move(forwarded), Overflow::Drop);
    co_return Status();
  }
  co_await forward(*r, *link, command.session_id, std::move(forwarded));
  co_return Status();
}

Task<Status> handle_set_input_blocked(const server::SetInputBlocked& command, CommandContext& ctx) {
  auto r = ctx.features.find<RemoteDesktopState>();
  if (!r) co_return Status();
  std::optional<HelperHandle> link = co_await helper_link(*r, command.session_id);
  if (!link) co_return Status();
  ServerMessage forwarded = command;
  co_await forward(*r, *link, command.session_id, std::move(forwarded));
  co_return Status();
}

Task<Status> handle_get_remote_clipboard(const server::GetRemoteClipboard& command, CommandContext& ctx) {
  auto r = ctx.features.find<RemoteDesktopState>();
  std::optional<HelperHandle> link;
  if (r) link = co_await helper_link(*r, command.session_id);
  if (!link) {
    VIMO_DEBUG(kLogTarget, "clipboard request for unknown session; ignoring",
               log::disp("session_id", command.session_id));
    co_return Status();
  }
  ServerMessage forwarded = command;
  co_await forward(*r, *link, command.session_id, std::move(forwarded));
  co_return Status();
}

}  // namespace vimo
