// The ad-hoc support banner in the console user's session: the service's supervision that keeps
// it running (and stops it once the agent turns persistent), its launch as the console user, and
// the banner itself (`adhoc-banner`), a thin window at the top of the screen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/helpers/adhoc_banner.h"
#include "src/platform/frameworks/banner_window.h"
#include "src/platform/process.h"

namespace vimo::adhoc {

// Whether the configuration file's top level has `support_mode` = "persistent" (a string, exactly).
// Unreadable, not a regular file, or not TOML: false.
bool config_is_persistent(const std::filesystem::path& config);

struct BannerLaunchTools {
  std::filesystem::path stat = "/usr/bin/stat";
  std::filesystem::path id = "/usr/bin/id";
  std::filesystem::path launchctl = "/bin/launchctl";
  std::filesystem::path sudo = "/usr/bin/sudo";
};

struct LaunchedBanner {
  process::Child child;  // the launcher, which runs as long as the banner does
  uid_t uid = 0;         // the console user it runs as
};

// Starts `{agent} adhoc-banner --agent-pid {pid} --config {config}` as the console user through
// `launchctl asuser` and `sudo -u`, standard streams on the null device. Blocks while the user and
// uid are looked up. Errors: "no macOS console user", "no macOS console uid", and the contexts
// "discovering macOS console user", "discovering macOS console uid", "launching banner in macOS
// console session".
Result<LaunchedBanner> launch_adhoc_banner(const std::filesystem::path& agent, std::uint32_t agent_pid,
                                           const std::filesystem::path& config, const BannerLaunchTools& tools = {});

struct BannerSupervisorOptions {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
  // The agent to launch; the running executable when unset.
  std::optional<std::filesystem::path> agent;
  BannerLaunchTools tools;
  AdhocPaths paths;
  // Told the console user's uid at each launch, so end requests of that user count.
  std::function<void(uid_t)> on_launched;
};

// Keeps a banner running while the configuration is not persistent: relaunches it within one
// interval of its end; once persistent, signals every banner to quit, kills and reaps its own and
// ends. The lookups, launches, kills and configuration reads run on `pool`.
Task<void> supervise_adhoc_banner(std::filesystem::path config, boost::asio::thread_pool& pool,
                                  BannerSupervisorOptions options = {});

// ---- the banner ------------------------------------------------------------------------------

// The window's fixed layout, in AppKit points.
struct BannerLayout {
  static constexpr frameworks::BannerRect kWindow{0, 0, 880, 58};
  static constexpr unsigned kStyleMask = 9;  // titled, miniaturizable
  static constexpr const char* kTitle = "Vimo Ad-hoc Support";
  static constexpr int kLevel = 25;                     // the status-window level
  static constexpr unsigned kCollectionBehavior = 257;  // all Spaces, full-screen auxiliary
  static constexpr double kMinWidth = 620, kMinHeight = 58;
  static constexpr frameworks::BannerRect kLabel{12, 18, 664, 22};
  static constexpr unsigned kLabelMask = 42;  // flexible width, bottom and top margins
  static constexpr frameworks::BannerRect kButton{688, 13, 180, 32};
  static constexpr unsigned kButtonMask = 41;  // flexible left, bottom and top margins
  static constexpr const char* kButtonTitle = "End Support Session";
  static constexpr const char* kEndingTitle = "Ending Support\u2026";
  static constexpr const char* kWaitingText = "Waiting for operator";
  static constexpr double kTickSeconds = 0.5;
  static constexpr const char* kDelegateClass = "vimo_agent::adhoc_banner_macos::BannerDelegate0.1.0";
};

// The top-left point that centres the window horizontally against the top of the visible frame.
std::pair<double, double> banner_top_left(const frameworks::BannerRect& visible, const frameworks::BannerRect& window);

// The banner's delegate: builds the window, refreshes the status line every tick, and quits once
// the agent has gone, the service signalled exit, or the agent turned persistent (checked in that
// order). An end request that could not be written (something else held its name until the
// service cleared it) is written again at each tick until it is.
class BannerController final : public frameworks::BannerDelegate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  BannerController(frameworks::BannerToolkit& toolkit, std::uint32_t agent_pid, std::filesystem::path config,
                   AdhocPaths paths = {}, Clock clock = std::chrono::steady_clock::now);

  void did_finish_launching() override;
  void end_support() override;
  void tick() override;
  // Sets the status label's text; nothing before the label exists.
  void refresh_banner_status();

 private:
  frameworks::BannerToolkit& toolkit_;
  std::uint32_t agent_pid_;
  std::filesystem::path config_;
  AdhocPaths paths_;
  Clock clock_;
  std::chrono::steady_clock::time_point started_;
  std::optional<frameworks::BannerView> window_, label_, button_;
  bool end_pending_ = false;
};

// The body of `adhoc-banner`: runs the banner application until it terminates. Fails with "macOS
// banner must run on main thread" off the main thread.
Status run_adhoc_banner(std::uint32_t agent_pid, const std::filesystem::path& config);
Status run_adhoc_banner(std::uint32_t agent_pid, const std::filesystem::path& config,
                        frameworks::BannerToolkit& toolkit, AdhocPaths paths = {});

}  // namespace vimo::adhoc
