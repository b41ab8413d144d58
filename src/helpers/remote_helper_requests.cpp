#include "src/helpers/remote_helper_requests.h"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "src/admin/file_transfer.h"
#include "src/admin/file_transfer_browse.h"
#include "src/base/async_sync.h"
#include "src/helpers/helper_process.h"
#include "src/helpers/remote_helper_files.h"
#include "src/logging/logging.h"
#include "src/platform/macos/status_line.h"
#include "src/remote_desktop/dispatch_input.h"

namespace vimo::helpers {

namespace {

constexpr std::string_view kLogTarget = kRemoteHelperLogTarget;

// The display a pointer event names; none for the other kinds.
std::optional<std::uint32_t> pointer_display(const InputEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint32_t> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, input::PointerMove> || std::is_same_v<E, input::PointerButton> ||
                      std::is_same_v<E, input::PointerWheel>) {
          return e.display_id;
        } else {
          return std::nullopt;
        }
      },
      event);
}

bool is_pointer_event(const InputEvent& event) {
  return std::holds_alternative<input::PointerMove>(event) || std::holds_alternative<input::PointerButton>(event) ||
         std::holds_alternative<input::PointerWheel>(event);
}

Task<void> send_report(const HelperRequestContext& ctx, AgentMessage report) {
  AgentSender tx = ctx.outgoing;
  (void)co_await tx.send(std::move(report));
}

Task<void> send_diagnostic(const HelperRequestContext& ctx, const std::string& session_id, std::string_view code,
                           std::string_view severity, std::string message) {
  AgentMessage report = agent::RemoteDesktopDiagnostic{.device_id = ctx.device_id,
                                                       .session_id = session_id,
                                                       .code = std::string(code),
                                                       .severity = std::string(severity),
                                                       .message = std::move(message),
                                                       .envelope = Envelope::now()};
  co_await send_report(ctx, std::move(report));
}

// The desktop probe of the process's first dispatch: only the caller that flips the flag runs it.
Task<void> first_dispatch_probe(const HelperRequestContext& ctx, const std::string& session_id,
                                std::string_view event_message) {
  if (ctx.first_dispatch_done == nullptr || ctx.first_dispatch_done->exchange(true)) co_return;
  auto status = [&ctx] { return ctx.status_line(); };
  std::string diag = co_await spawn_blocking(*ctx.blocking, status);
  VIMO_INFO(kLogTarget, event_message, log::dbg("session_id", session_id), log::dbg("diag", diag));
  co_await send_diagnostic(ctx, session_id, "desktop_probe", "info", std::move(diag));
}

struct BatchOutcome {
  std::size_t failures = 0;
};

}  // namespace

std::unique_ptr<platform::InputSink> make_mac_input_injector(std::optional<platform::DisplayRect> rect) {
  return std::make_unique<platform::MacInputInjector>(rect);
}

std::string default_status_line() { return platform::helper_status_line(); }

std::optional<platform::DisplayRect> single_event_rect(const InputEvent& event,
                                                       const std::optional<platform::DisplayRect>& active,
                                                       const DisplayRectSource& display_rect) {
  if (auto display = pointer_display(event)) {
    if (auto rect = display_rect(*display)) return rect;
  }
  return active;
}

std::optional<platform::DisplayRect> batch_rect(const std::vector<InputEvent>& events,
                                                const std::optional<platform::DisplayRect>& active,
                                                const DisplayRectSource& display_rect) {
  for (const InputEvent& event : events) {
    if (is_pointer_event(event)) return single_event_rect(event, active, display_rect);
  }
  return active;
}

std::string_view input_event_kind(const InputEvent& event) {
  return json::tables::union_tags<InputEvent>[event.index()];
}

Task<void> handle_input(const HelperRequestContext& ctx, bool session_accepted, std::string session_id,
                        InputEvent event) {
  const bool pointer_move = std::holds_alternative<input::PointerMove>(event);
  const std::string_view kind = input_event_kind(event);
  if (!pointer_move) {
    VIMO_INFO(kLogTarget, "helper received input event", log::dbg("session_id", session_id), log::disp("event", kind));
  }
  if (!session_accepted) {
    VIMO_WARN(kLogTarget, "helper got input for unknown session (no active session_task)",
              log::dbg("session_id", session_id));
    co_return;
  }
  co_await first_dispatch_probe(ctx, session_id, "desktop state before first dispatch");

  // Injection may run a tool (the clipboard's) and the display lookup reads the display model, so
  // both run on the blocking pool; the loop waits for them, so events keep their order.
  auto inject = [&ctx, &event] {
    const auto rect = single_event_rect(event, ctx.active_display_rect, ctx.display_rect);
    std::unique_ptr<platform::InputSink> sink = ctx.make_sink(rect);
    return dispatch_input(*sink, event);
  };
  Status injected = co_await spawn_blocking(*ctx.blocking, inject);
  if (!injected.ok()) {
    VIMO_WARN(kLogTarget, "helper input injection failed", log::dbg("session_id", session_id),
              log::error_field(injected.error()));
    std::string failed = fmt::format("SendInput failed: {}", injected.error().plain_text());
    co_await send_diagnostic(ctx, session_id, "input_failed", "warning", std::move(failed));
    co_return;
  }
  if (pointer_move) co_return;
  VIMO_INFO(kLogTarget, "helper dispatched input to SendInputSink", log::dbg("session_id", session_id));
  std::string dispatched = fmt::format("SendInput OK: {}", kind);
  co_await send_diagnostic(ctx, session_id, "input_dispatched", "info", std::move(dispatched));
}

Task<void> handle_batched_input(const HelperRequestContext& ctx, bool session_accepted, std::string session_id,
                                std::vector<InputEvent> events) {
  if (events.empty()) co_return;
  if (!session_accepted) {
    VIMO_WARN(kLogTarget, "helper got batched input for unknown session", log::dbg("session_id", session_id),
              log::dbg("count", events.size()));
    co_return;
  }
  co_await first_dispatch_probe(ctx, session_id, "desktop state before first batched dispatch");

  auto inject = [&ctx, &events, &session_id] {
    const auto rect = batch_rect(events, ctx.active_display_rect, ctx.display_rect);
    BatchOutcome outcome;
    std::unique_ptr<platform::InputSink> sink = ctx.make_sink(rect);
    for (const InputEvent& event : events) {
      Status injected = dispatch_input(*sink, event);
      if (injected.ok()) continue;
      ++outcome.failures;
      VIMO_WARN(kLogTarget, "helper batched input injection failed for one event", log::dbg("session_id", session_id),
                log::error_field(injected.error()));
    }
    return outcome;
  };
  const BatchOutcome outcome = co_await spawn_blocking(*ctx.blocking, inject);
  if (outcome.failures == 0) {
    VIMO_DEBUG(kLogTarget, "helper dispatched batched input to SendInputSink", log::dbg("session_id", session_id),
               log::dbg("count", events.size()));
  } else {
    VIMO_WARN(kLogTarget, "helper batched input had partial failures", log::dbg("session_id", session_id),
              log::dbg("count", events.size()), log::dbg("failures", outcome.failures));
  }
}

Task<void> handle_get_remote_clipboard(const HelperRequestContext& ctx, std::string session_id) {
  auto read = [&ctx] {
    std::unique_ptr<platform::InputSink> sink = ctx.make_sink(std::nullopt);
    return sink->clipboard_get();
  };
  Result<std::optional<std::string>> text = co_await spawn_blocking(*ctx.blocking, read);
  if (!text.ok()) {
    VIMO_WARN(kLogTarget, "helper get_remote_clipboard failed", log::dbg("session_id", session_id),
              log::error_field(text.error()));
    co_return;
  }
  if (!text->has_value()) {
    VIMO_DEBUG(kLogTarget, "helper clipboard unavailable", log::dbg("session_id", session_id));
    co_return;
  }
  AgentMessage report = agent::RemoteClipboard{
      .device_id = ctx.device_id, .session_id = session_id, .text = std::move(**text), .envelope = Envelope::now()};
  co_await send_report(ctx, std::move(report));
}

Task<void> handle_remote_files_request(const HelperRequestContext& ctx, std::string session_id) {
  VIMO_INFO(kLogTarget, "helper serving remote file browser session", log::dbg("session_id", session_id));
  AgentMessage report = files::remote_fs_roots_result(ctx.device_id, session_id);
  co_await send_report(ctx, std::move(report));
}

bool is_file_operation(const ServerMessage& message) {
  return std::holds_alternative<server::FileTransferRequest>(message) ||
         std::holds_alternative<server::FileDownloadRequest>(message) ||
         std::holds_alternative<server::RemoteFsList>(message) ||
         std::holds_alternative<server::RemoteFsMkdir>(message) ||
         std::holds_alternative<server::RemoteFsDelete>(message);
}

bool spawn_file_operation(const HelperRequestContext& ctx, ServerMessage& message) {
  HelperFileScope scope{.device_id = ctx.device_id, .outgoing = ctx.outgoing, .pool = ctx.blocking};
  std::optional<Task<void>> body = std::visit(
      [&scope](auto& request) -> std::optional<Task<void>> {
        using R = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<R, server::FileTransferRequest>) {
          return helper_file_upload(std::move(scope), std::move(request));
        } else if constexpr (std::is_same_v<R, server::FileDownloadRequest>) {
          return helper_file_download(std::move(scope), std::move(request));
        } else if constexpr (std::is_same_v<R, server::RemoteFsList>) {
          return helper_fs_list(std::move(scope), std::move(request));
        } else if constexpr (std::is_same_v<R, server::RemoteFsMkdir>) {
          return helper_fs_mkdir(std::move(scope), std::move(request));
        } else if constexpr (std::is_same_v<R, server::RemoteFsDelete>) {
          return helper_fs_delete(std::move(scope), std::move(request));
        } else {
          return std::nullopt;
        }
      },
      message);
  if (!body) return false;
  // Not tracked: it sends its own result, and the helper's exit waits for it through its sender.
  (void)TaskHandle::spawn(ctx.executor, std::move(*body));
  return true;
}

}  // namespace vimo::helpers
