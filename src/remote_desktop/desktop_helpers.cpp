#include "src/remote_desktop/desktop_helpers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/base/async_sync.h"

namespace vimo {

namespace {

// The helper has `delay` to exit by itself; then its group is killed, and this task's share of
// the handle goes.
Task<void> delayed_helper_kill(std::chrono::steady_clock::duration delay,
                               std::shared_ptr<HelperProcessHandle> process) {
  co_await sleep_for(delay);
  process->kill();
}

class DefaultDesktopHelpers final : public DesktopHelpers {
 public:
  Task<RemoteDesktopCapabilities> probe_macos_helper_capabilities() override {
    co_return unavailable_capabilities("no interactive console user signed in");
  }

  void kill_helper_after(const boost::asio::any_io_executor& ex, std::shared_ptr<HelperProcessHandle> process,
                         std::chrono::steady_clock::duration delay) override {
    if (!process) return;
    Task<void> body = delayed_helper_kill(delay, std::move(process));
    boost::asio::co_spawn(ex, std::move(body), boost::asio::detached);
  }
};

}  // namespace

std::shared_ptr<DesktopHelpers> default_desktop_helpers() { return std::make_shared<DefaultDesktopHelpers>(); }

RemoteDesktopCapabilities unavailable_capabilities(const std::string& failure) {
  RemoteDesktopCapabilities c;
  c.supported_transports = {"webrtc", "webcodecs", "relay"};
  c.chunked_file_transfer = false;
  c.system_explorer = true;
  c.remote_fs_delete = true;
  c.unavailable_reason = "macOS console-user desktop helper unavailable: " + failure;
  c.diagnostic_code = "macos.console_user_helper_unavailable";
  return c;
}

}  // namespace vimo
