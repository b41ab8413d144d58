#include "src/service/remote_desktop_commands.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/async_sync.h"
#include "src/service/adhoc_state.h"
#include "src/service/session_watchers.h"

namespace vimo {

namespace {

// The session's ad-hoc support, as remote desktop tells it things.
class AdhocNotes final : public AdhocSessionNotes {
 public:
  AdhocNotes(std::shared_ptr<AdhocState> state, boost::asio::thread_pool& blocking)
      : state_(std::move(state)), blocking_(blocking) {}

  Task<void> operator_named(std::string session_id, std::string name) override {
    auto names = co_await state_->operator_names.lock();
    (*names)[session_id] = std::move(name);
  }

  Task<void> operator_closed(std::string session_id) override {
    AdhocBanner& banner = state_->banner();
    const std::optional<std::string> id = std::move(session_id);
    co_await spawn_blocking(blocking_, [&] { banner.clear_adhoc_session_info(id); });
  }

  void support_session_ended(std::string_view context) override { log_adhoc_session_end(*state_->mode, context); }

 private:
  std::shared_ptr<AdhocState> state_;
  boost::asio::thread_pool& blocking_;
};

RemoteDesktopScope scope_of(CommandContext& ctx) {
  RemoteDesktopScope scope;
  scope.device_id = ctx.origin.config.device_id;
  scope.sender = ctx.sender;
  scope.blocking = &ctx.blocking;
  scope.keep_operator_names = ctx.origin.config.support_mode == SupportMode::AdHoc;
  if (auto adhoc = ctx.features.find<AdhocState>()) {
    scope.adhoc_mode = adhoc->mode;
    scope.adhoc = std::make_shared<AdhocNotes>(std::move(adhoc), ctx.blocking);
  }
  return scope;
}

// (Arguments of coroutine calls are named values throughout: see the note at `spawn_blocking`.)
Task<Status> start(CommandContext& ctx, RemoteDesktopSessions::Request request) {
  auto sessions = remote_desktop(ctx);
  if (!sessions) co_return Status();
  RemoteDesktopScope scope = scope_of(ctx);
  co_await sessions->start(std::move(scope), std::move(request));
  co_return Status();
}

}  // namespace

std::shared_ptr<RemoteDesktopSessions> remote_desktop(CommandContext& ctx) {
  return ctx.features.find<RemoteDesktopSessions>();
}

Task<Status> handle_remote_desktop_request(const server::RemoteDesktopRequest& request, CommandContext& ctx) {
  RemoteDesktopSessions::Request copy = request;
  co_return co_await start(ctx, std::move(copy));
}

Task<Status> handle_remote_desktop_relay_request(const server::RemoteDesktopRelayRequest& request,
                                                 CommandContext& ctx) {
  RemoteDesktopSessions::Request copy = request;
  co_return co_await start(ctx, std::move(copy));
}

Task<Status> handle_remote_desktop_web_codecs_request(const server::RemoteDesktopWebCodecsRequest& request,
                                                      CommandContext& ctx) {
  RemoteDesktopSessions::Request copy = request;
  co_return co_await start(ctx, std::move(copy));
}

Task<Status> handle_remote_desktop_ice(const server::RemoteDesktopIce& command, CommandContext& ctx) {
  server::RemoteDesktopIce copy = command;
  if (auto sessions = remote_desktop(ctx)) co_await sessions->ice(std::move(copy));
  co_return Status();
}

Task<Status> handle_remote_desktop_close(const server::RemoteDesktopClose& command, CommandContext& ctx) {
  auto sessions = remote_desktop(ctx);
  if (!sessions) co_return Status();
  RemoteDesktopScope scope = scope_of(ctx);
  server::RemoteDesktopClose copy = command;
  co_await sessions->close(std::move(scope), std::move(copy));
  co_return Status();
}

Task<Status> handle_remote_files_close(const server::RemoteFilesClose& command, CommandContext& ctx) {
  server::RemoteFilesClose copy = command;
  if (auto sessions = remote_desktop(ctx)) co_await sessions->close(std::move(copy));
  co_return Status();
}

Task<Status> handle_remote_desktop_command(const ServerMessage& command, CommandContext& ctx) {
  ServerMessage copy = command;
  if (auto sessions = remote_desktop(ctx)) co_await sessions->forward_command(std::move(copy));
  co_return Status();
}

}  // namespace vimo
