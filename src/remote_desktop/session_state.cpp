#include "src/remote_desktop/session_state.h"

#include <boost/asio/this_coro.hpp>

#include "src/logging/logging.h"
#include "src/remote_desktop/desktop_helpers.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::run";

}  // namespace

Task<void> RemoteDesktopState::shutdown(const SessionTimings& timings) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto helpers = co_await take_all(helper_links);
  // The kill is scheduled first, so that a helper that never reads its link still goes.
  for (auto& [id, helper] : helpers) {
    helpers_->kill_helper_after(ex, helper.process, timings.helper_kill_delay);
    ServerMessage close = server::RemoteDesktopClose{
        .session_id = id, .reason = RemoteDesktopCloseReason::AgentClosed, .force_uninstall = false};
    const bool sent = co_await send_within(helper.link, std::move(close), timings.helper_send_limit);
    if (!sent && helper.link.is_open()) {
      VIMO_WARN(kLogTarget, "remote helper link stayed full; dropping its close", log::dbg("session_id", id));
    }
    helper.link.reset();
  }
}

}  // namespace vimo
