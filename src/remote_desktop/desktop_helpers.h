// What a server session asks of the console user's desktop helper: its capabilities, and the end
// of a remote helper's processes. The service's default implementation answers for the desktop
// helpers of this build; tests fake it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "shared/records/remote_desktop.h"
#include "src/base/runtime.h"
#include "src/remote_desktop/helper_process_handle.h"

namespace vimo {

class DesktopHelpers {
 public:
  virtual ~DesktopHelpers() = default;

  // The capabilities of the console user's desktop helper; never fails. Waits (up to 18 s).
  virtual Task<RemoteDesktopCapabilities> probe_macos_helper_capabilities() = 0;
  // Kills a remote helper's process group after the delay (detached).
  virtual void kill_helper_after(const boost::asio::any_io_executor& ex, std::shared_ptr<HelperProcessHandle> process,
                                 std::chrono::steady_clock::duration delay) = 0;
};

// Desktop helpers without a console user's helper to ask: the probe answers with
// `unavailable_capabilities`, and the kills are real.
std::shared_ptr<DesktopHelpers> default_desktop_helpers();

// The capabilities reported when the desktop helper cannot be reached.
RemoteDesktopCapabilities unavailable_capabilities(const std::string& failure);

}  // namespace vimo
