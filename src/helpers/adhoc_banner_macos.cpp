#include "src/helpers/adhoc_banner_macos.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <toml++/toml.h>

#include "src/base/unique_fd.h"
#include "src/logging/logging.h"
#include "src/platform/console_user.h"
#include "src/platform/current_exe.h"

namespace vimo::adhoc {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::adhoc_banner_macos";
// Far more than any configuration file; a bigger one is not the agent's.
constexpr std::size_t kConfigLimit = 1024 * 1024;

Result<process::Completed> run_lookup(const std::filesystem::path& tool, std::vector<std::string> args) {
  process::Command command = process::Command::captured(tool.string(), std::move(args));
  command.stderr_mode = process::Stdio::Null;
  auto done = process::run_with_limit(command, process::kToolLimit);
  if (done.ok() && done->timed_out) return error_fmt("{} did not answer in time and was stopped", tool.string());
  return done;
}

}  // namespace

bool config_is_persistent(const std::filesystem::path& config) {
  auto text = read_regular_file(config, kConfigLimit, true);
  if (!text) return false;
  try {
    toml::table table = toml::parse(*text);
    auto mode = table["support_mode"].value<std::string>();
    return table["support_mode"].is_string() && mode && *mode == "persistent";
  } catch (const toml::parse_error&) {
    return false;
  }
}

Result<LaunchedBanner> launch_adhoc_banner(const std::filesystem::path& agent, std::uint32_t agent_pid,
                                           const std::filesystem::path& config, const BannerLaunchTools& tools) {
  auto owner = run_lookup(tools.stat, {"-f", "%Su", "/dev/console"});
  if (!owner.ok()) return std::move(owner).error().context("discovering macOS console user");
  const std::string user = process::trimmed_text(owner->out);
  // A name that would read as an option of the tools below is nobody's.
  if (user.empty() || user == "root" || user.front() == '-') return error_from_message("no macOS console user");

  auto id = run_lookup(tools.id, {"-u", user});
  if (!id.ok()) return std::move(id).error().context("discovering macOS console uid");
  const std::string uid_text = process::trimmed_text(id->out);
  auto uid = platform::parse_user_id(uid_text);
  if (uid_text.empty() || !uid) return error_from_message("no macOS console uid");

  process::Command command = process::Command::inherited(
      tools.launchctl.string(), {"asuser", uid_text, tools.sudo.string(), "-u", user, agent.string(), "adhoc-banner",
                                 "--agent-pid", std::to_string(agent_pid), "--config", config.string()});
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  auto child = process::Child::spawn(command);
  if (!child.ok()) return std::move(child).error().context("launching banner in macOS console session");
  return LaunchedBanner{std::move(*child), static_cast<uid_t>(*uid)};
}

Task<void> supervise_adhoc_banner(std::filesystem::path config, boost::asio::thread_pool& pool,
                                  BannerSupervisorOptions options) {
  std::filesystem::path agent;
  if (options.agent) {
    agent = *options.agent;
  } else {
    auto exe = current_executable();
    if (!exe.ok()) {
      VIMO_WARN(kLogTarget, "cannot locate agent for macOS ad-hoc banner", log::error_field(exe.error()));
      co_return;
    }
    agent = std::move(*exe);
  }
  const auto agent_pid = static_cast<std::uint32_t>(::getpid());
  std::optional<process::Child> banner;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);

  auto persistent = [&] { return config_is_persistent(config); };
  auto launch = [&] { return launch_adhoc_banner(agent, agent_pid, config, options.tools); };
  // Killed with its group and reaped.
  auto stop_banner = [&] {
    if (banner) (void)banner->kill(SIGKILL);
    banner.reset();
  };
  auto banner_ended = [&] {
    auto exited = banner->try_wait();
    return exited.ok() && exited->has_value();
  };

  for (;;) {
    if (co_await spawn_blocking(pool, persistent)) {
      signal_adhoc_banner_exit(options.paths);
      co_await spawn_blocking(pool, stop_banner);
      co_return;
    }
    if (banner && banner_ended()) banner.reset();
    if (!banner) {
      auto launched = co_await spawn_blocking(pool, launch);
      if (launched.ok()) {
        banner = std::move(launched->child);
        if (options.on_launched) options.on_launched(launched->uid);
      } else {
        VIMO_WARN(kLogTarget, "failed to start macOS ad-hoc banner", log::error_field(launched.error()));
      }
    }
    timer.expires_after(options.interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// ---- the banner ------------------------------------------------------------------------------

std::pair<double, double> banner_top_left(const frameworks::BannerRect& visible, const frameworks::BannerRect& window) {
  return {visible.x + (visible.width - window.width) * 0.5, visible.y + visible.height};
}

BannerController::BannerController(frameworks::BannerToolkit& toolkit, std::uint32_t agent_pid,
                                   std::filesystem::path config, AdhocPaths paths, Clock clock)
    : toolkit_(toolkit),
      agent_pid_(agent_pid),
      config_(std::move(config)),
      paths_(std::move(paths)),
      clock_(std::move(clock)),
      started_(clock_()) {}

void BannerController::did_finish_launching() {
  using L = BannerLayout;
  auto& tk = toolkit_;
  const auto label = tk.make_label(L::kWaitingText);
  tk.set_frame(label, L::kLabel);
  tk.set_autoresizing_mask(label, L::kLabelMask);
  const auto button = tk.make_button(L::kButtonTitle);
  tk.set_frame(button, L::kButton);
  tk.set_autoresizing_mask(button, L::kButtonMask);
  tk.set_has_destructive_action(button, true);

  const auto window = tk.make_window(L::kWindow, L::kStyleMask);
  tk.set_released_when_closed(window, false);
  tk.set_window_title(window, L::kTitle);
  tk.set_level(window, L::kLevel);
  tk.set_collection_behavior(window, L::kCollectionBehavior);
  tk.set_movable(window, true);
  tk.set_movable_by_window_background(window, true);
  tk.set_hides_on_deactivate(window, false);
  tk.set_content_min_size(window, L::kMinWidth, L::kMinHeight);
  tk.add_subview(window, label);
  tk.add_subview(window, button);

  if (auto visible = tk.main_screen_visible_frame()) {
    auto [x, y] = banner_top_left(*visible, tk.window_frame(window));
    tk.set_frame_top_left_point(window, x, y);
  }
  tk.order_front_regardless(window);
  label_ = label;
  button_ = button;
  window_ = window;
  tk.schedule_repeating_timer(L::kTickSeconds);
  refresh_banner_status();
}

void BannerController::end_support() {
  end_pending_ = !request_adhoc_end(paths_);
  if (button_) {
    toolkit_.set_title(*button_, BannerLayout::kEndingTitle);
    toolkit_.set_enabled(*button_, false);
  }
}

void BannerController::tick() {
  if (end_pending_) end_pending_ = !request_adhoc_end(paths_);
  // A dead agent ends the banner without reading any file.
  if (agent_process_alive(agent_pid_) && !adhoc_banner_exit_signalled(paths_) && !config_is_persistent(config_)) {
    refresh_banner_status();
    return;
  }
  toolkit_.terminate();
}

void BannerController::refresh_banner_status() {
  if (!label_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_() - started_);
  toolkit_.set_string_value(*label_, banner_status_text(read_adhoc_session_info(paths_), elapsed));
}

Status run_adhoc_banner(std::uint32_t agent_pid, const std::filesystem::path& config,
                        frameworks::BannerToolkit& toolkit, AdhocPaths paths) {
  if (!toolkit.is_main_thread()) return error_from_message("macOS banner must run on main thread");
  toolkit.set_activation_policy_accessory();
  toolkit.register_delegate_class(BannerLayout::kDelegateClass);
  BannerController controller(toolkit, agent_pid, config, std::move(paths));
  toolkit.run(controller);
  return {};
}

Status run_adhoc_banner(std::uint32_t agent_pid, const std::filesystem::path& config) {
  return run_adhoc_banner(agent_pid, config, frameworks::banner_toolkit());
}

}  // namespace vimo::adhoc
