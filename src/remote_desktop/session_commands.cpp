#include "src/remote_desktop/session_commands.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "shared/records/text_form.h"
#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = kRunLogTarget;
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

// Both sides go to the safe startup size when either is zero.
template <typename Request>
void apply_zero_size_rule(Request& request, std::string_view warning) {
  if (request.target_width != 0 && request.target_height != 0) return;
  VIMO_WARN(kLogTarget, warning, log::disp("session_id", request.session_id),
            log::dbg("target_width", request.target_width), log::dbg("target_height", request.target_height));
  request.target_width = kSafeStartupWidth;
  request.target_height = kSafeStartupHeight;
}

HelperTransport prepare(server::RemoteDesktopRequest&) { return HelperTransport::WebRtc; }

HelperTransport prepare(server::RemoteDesktopRelayRequest& request) {
  apply_zero_size_rule(request, "remote desktop request had zero target size; using safe startup size");
  return HelperTransport::Relay;
}

HelperTransport prepare(server::RemoteDesktopWebCodecsRequest& request) {
  VIMO_INFO(kLogTarget, "received RemoteDesktopWebCodecsRequest", log::disp("session_id", request.session_id),
            log::dbg("target_width", request.target_width), log::dbg("target_height", request.target_height),
            log::dbg("target_fps", request.target_fps), log::disp("codec", enum_text(request.codec.codec)));
  apply_zero_size_rule(request, "WebCodecs request had zero target size; using safe startup size");
  VIMO_DEBUG(kLogTarget, "WebCodecs session dispatch decision", log::disp("session_id", request.session_id),
             log::dbg("use_helper", true));
  return HelperTransport::WebCodecs;
}

template <typename M>
inline constexpr bool kIsSessionCommand =
    std::is_same_v<M, server::Input> || std::is_same_v<M, server::RemoteDesktopInput> ||
    std::is_same_v<M, server::RemoteDesktopControl> || std::is_same_v<M, server::RemoteDesktopSelectDisplay> ||
    std::is_same_v<M, server::SetInputBlocked> || std::is_same_v<M, server::GetRemoteClipboard>;

}  // namespace

const std::string& request_session(const RemoteDesktopStartRequest& request) {
  return std::visit([](const auto& r) -> const std::string& { return r.session_id; }, request);
}

const std::optional<std::string>& request_operator(const RemoteDesktopStartRequest& request) {
  return std::visit([](const auto& r) -> const std::optional<std::string>& { return r.operator_name; }, request);
}

void prepare_launch(RemoteDesktopStartRequest request, HelperLaunch& launch) {
  std::visit(
      [&](auto& r) {
        launch.transport = prepare(r);
        launch.session_id = r.session_id;
        r.operator_name.reset();
        r.linux_capture_backend = LinuxCaptureBackend::Auto;
        launch.first = std::move(r);
      },
      request);
}

void log_start_failure(HelperTransport transport, const std::string& session_id, const AgentError& failure) {
  switch (transport) {
    case HelperTransport::WebCodecs:
      VIMO_ERROR(kLogTarget, "console-session WebCodecs helper failed to start", log::dbg("session_id", session_id),
                 log::error_field(failure));
      break;
    case HelperTransport::WebRtc:
      VIMO_ERROR(kLogTarget, "console-session helper failed to start", log::error_field(failure));
      break;
    case HelperTransport::Relay:
      VIMO_ERROR(kLogTarget, "console-session relay helper failed to start", log::error_field(failure));
      break;
  }
}

std::optional<SessionCommand> session_command(const ServerMessage& command) {
  return std::visit(
      [](const auto& m) -> std::optional<SessionCommand> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (!kIsSessionCommand<M>) {
          return std::nullopt;
        } else {
          SessionCommand out;
          out.session_id = m.session_id;
          if constexpr (std::is_same_v<M, server::RemoteDesktopControl>) {
            if (m.codec) {
              VIMO_INFO(kLogTarget,
                        "remote desktop control requested a codec change; not yet supported mid-session, will apply "
                        "on next connect",
                        log::disp("session_id", m.session_id), log::disp("codec", codec_label(*m.codec)));
            }
          }
          if constexpr (std::is_same_v<M, server::RemoteDesktopInput>) {
            if (m.events.empty()) return std::nullopt;
            // Pointer moves are superseded by the next ones: a full link drops them rather than
            // hold up the session's other commands.
            const bool moves_only = std::all_of(m.events.begin(), m.events.end(), [](const InputEvent& e) {
              return std::holds_alternative<input::PointerMove>(e);
            });
            if (moves_only) out.overflow = Overflow::Drop;
          }
          return out;
        }
      },
      command);
}

void log_unknown_session(const ServerMessage& command) {
  if (const auto* m = std::get_if<server::Input>(&command)) {
    VIMO_WARN_LIMITED(kLogTarget, "INPUT DROPPED \u2014 unknown session (checked helpers/sessions/relays)",
                      log::disp("session_id", m->session_id));
  } else if (const auto* m = std::get_if<server::RemoteDesktopInput>(&command)) {
    VIMO_WARN_LIMITED(kLogTarget, "REMOTE_DESKTOP_INPUT DROPPED \u2014 unknown session",
                      log::disp("session_id", m->session_id), log::dbg("count", m->events.size()));
  } else if (const auto* m = std::get_if<server::RemoteDesktopControl>(&command)) {
    VIMO_DEBUG(kLogTarget, "remote desktop control ignored: no active session", log::disp("session_id", m->session_id),
               log::disp("max_bitrate_kbps",
                         m->max_bitrate_kbps ? fmt::format("Some({})", *m->max_bitrate_kbps) : std::string("None")));
  } else if (const auto* m = std::get_if<server::RemoteDesktopSelectDisplay>(&command)) {
    VIMO_DEBUG(kLogTarget, "remote desktop select-display ignored: no active WebCodecs session",
               log::disp("session_id", m->session_id), log::dbg("display_id", m->display_id));
  } else if (const auto* m = std::get_if<server::GetRemoteClipboard>(&command)) {
    VIMO_DEBUG(kLogTarget, "clipboard request for unknown session; ignoring", log::disp("session_id", m->session_id));
  }
}

void log_display_lookup(const server::RemoteDesktopSelectDisplay& select,
                        const std::optional<platform::DisplayRect>& rect) {
  if (rect) {
    VIMO_DEBUG(kLogTarget, "active display rect updated", log::disp("session_id", select.session_id),
               log::dbg("display_id", select.display_id),
               log::disp("rect", fmt::format("DisplayRect {{ x: {}, y: {}, width: {}, height: {} }}", rect->x, rect->y,
                                             rect->width, rect->height)));
  } else {
    VIMO_DEBUG(kLogTarget, "display rect not found; cleared stale display coordinates",
               log::disp("session_id", select.session_id), log::dbg("display_id", select.display_id));
  }
}

}  // namespace vimo
