#include "src/service/session_services.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <system_error>

#include "src/base/async_sync.h"
#include "src/logging/logging.h"
#include "src/lifecycle/uninstall.h"
#include "src/lifecycle/update.h"

namespace vimo {

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::run";
constexpr const char* kAdhocEndRequested = "/var/run/vimo-adhoc/adhoc_end_requested";

// Until the inventory, patching, helper and installation modules exist, their services answer
// here with what their records allow for "nothing collected yet". Each of those modules replaces
// its part of this class.
class BuildServices final : public SessionServices {
 public:
  HardwareSnapshot build_hardware_snapshot() override { return {}; }
  SoftwareSnapshot build_software_snapshot() override { return {}; }
  std::optional<ServiceSnapshot> build_service_snapshot() override { return std::nullopt; }
  std::optional<ScheduledTaskSnapshot> build_scheduled_task_snapshot() override { return std::nullopt; }
  std::vector<OsUser> list_local_users() override { return {}; }
  Telemetry build_telemetry() override { return {}; }
  PatchScanSnapshot scan_macos_patches() override { return {}; }

  std::optional<std::chrono::system_clock::time_point> boot_time() override {
    timespec real{};
    timespec boot{};
    if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    const auto since = std::chrono::seconds(real.tv_sec - boot.tv_sec);
    return std::chrono::system_clock::time_point(since);
  }

  Task<RemoteDesktopCapabilities> probe_macos_helper_capabilities() override {
    co_return unavailable_capabilities("no interactive console user signed in");
  }

  void start_resume_patch_queue(const boost::asio::any_io_executor&, std::string, AgentSender) override {}

  void abort_file_transfer(std::shared_ptr<UploadState> transfer) override {
    if (!transfer) return;
    std::error_code ignored;
    std::filesystem::remove(transfer->partial_file, ignored);
  }

  void kill_helper_after(const boost::asio::any_io_executor& ex, std::shared_ptr<HelperProcessHandle> process,
                         std::chrono::steady_clock::duration delay) override {
    if (!process) return;
    boost::asio::co_spawn(
        ex,
        [process, delay]() -> Task<void> {
          co_await sleep_for(delay);
          if (process->process_group > 0) ::kill(-process->process_group, SIGKILL);
        },
        boost::asio::detached);
  }

  void prepare_adhoc_dir() override {}
  void start_adhoc_banner_supervisor(const boost::asio::any_io_executor&, std::filesystem::path) override {}
  void set_adhoc_session_info(const std::string&, const std::string&) override {}
  void clear_adhoc_session_info(const std::optional<std::string>&) override {}

  bool take_adhoc_end_request(std::chrono::system_clock::time_point since) override {
    return take_end_request_marker(kAdhocEndRequested, since);
  }

  void remove_stale_update_artifacts() override { update::remove_stale_update_artifacts(); }

  Status run_uninstall(bool notify_end_user, const std::filesystem::path& config_path,
                       const std::string& device_id) override {
    return uninstall::run_uninstall(notify_end_user, config_path, device_id);
  }

  void exit_process(int status) override {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
};

}  // namespace

bool take_end_request_marker(const std::filesystem::path& marker, std::chrono::system_clock::time_point since) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0) return false;
  const bool counts = S_ISREG(st.st_mode) && st.st_size > 0 &&
                      std::chrono::system_clock::time_point(
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))) >=
                          since;
  ::unlink(marker.c_str());
  return counts;
}

std::shared_ptr<SessionServices> default_session_services() { return std::make_shared<BuildServices>(); }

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
