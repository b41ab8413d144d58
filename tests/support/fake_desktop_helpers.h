// Desktop helpers that answer probes from a script and record the helper kills asked for.
#pragma once

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "src/remote_desktop/desktop_helpers.h"

namespace vimo::testing {

class FakeDesktopHelpers : public DesktopHelpers {
 public:
  // The scripted results in order, the last one repeating; the default build's answer when none.
  Task<RemoteDesktopCapabilities> probe_macos_helper_capabilities() override {
    std::lock_guard lock(mu);
    ++probes;
    if (!probe_results.empty()) {
      auto r = probe_results.front();
      if (probe_results.size() > 1) probe_results.erase(probe_results.begin());
      co_return r;
    }
    co_return unavailable_capabilities("no interactive console user signed in");
  }
  void kill_helper_after(const boost::asio::any_io_executor&, std::shared_ptr<HelperProcessHandle> p,
                         std::chrono::steady_clock::duration delay) override {
    std::lock_guard lock(mu);
    kills.push_back({p ? p->process_group : 0, delay});
  }

  std::mutex mu;
  std::vector<RemoteDesktopCapabilities> probe_results;
  int probes = 0;
  std::vector<std::pair<int, std::chrono::steady_clock::duration>> kills;
};

}  // namespace vimo::testing
