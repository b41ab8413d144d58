// Session services that record what the session asks of them, for the service core's tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "src/service/session_services.h"

namespace vimo::testing {

class FakeServices : public SessionServices {
 public:
  HardwareSnapshot build_hardware_snapshot() override { return {}; }
  SoftwareSnapshot build_software_snapshot() override { return {}; }
  std::optional<ServiceSnapshot> build_service_snapshot() override { return std::nullopt; }
  std::optional<ScheduledTaskSnapshot> build_scheduled_task_snapshot() override { return std::nullopt; }
  std::vector<OsUser> list_local_users() override { return {OsUser{"alice", true}}; }
  Telemetry build_telemetry() override { return {}; }
  PatchScanSnapshot scan_macos_patches() override { return {}; }
  std::optional<std::chrono::system_clock::time_point> boot_time() override { return std::nullopt; }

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

  void start_resume_patch_queue(const boost::asio::any_io_executor&, std::string, AgentSender) override {
    ++resumes;
  }
  void abort_file_transfer(std::shared_ptr<UploadState> t) override {
    std::lock_guard lock(mu);
    aborted_transfers.push_back(t ? t->partial_file.string() : "");
  }
  void kill_helper_after(const boost::asio::any_io_executor&, std::shared_ptr<HelperProcessHandle> p,
                         std::chrono::steady_clock::duration delay) override {
    std::lock_guard lock(mu);
    kills.push_back({p ? p->process_group : 0, delay});
  }
  void prepare_adhoc_dir() override { ++adhoc_prepared; }
  void start_adhoc_banner_supervisor(const boost::asio::any_io_executor&, std::filesystem::path) override {
    ++banner_supervisors;
  }
  void set_adhoc_session_info(const std::string& id, const std::string& name) override {
    std::lock_guard lock(mu);
    banner_log.push_back("set " + id + " " + name);
  }
  void clear_adhoc_session_info(const std::optional<std::string>& id) override {
    std::lock_guard lock(mu);
    banner_log.push_back("clear " + id.value_or("-"));
  }
  bool take_adhoc_end_request(std::chrono::system_clock::time_point) override { return end_requested.exchange(false); }
  void remove_stale_update_artifacts() override { ++stale_removals; }
  Status run_uninstall(bool notify, const std::filesystem::path&, const std::string&) override {
    uninstalled = notify ? 2 : 1;
    return error_from_message("uninstall failed in test");
  }
  void exit_process(int status) override { exit_status = status; }

  std::mutex mu;
  std::vector<RemoteDesktopCapabilities> probe_results;
  int probes = 0;
  std::atomic<int> resumes{0};
  std::vector<std::string> aborted_transfers;
  std::vector<std::pair<int, std::chrono::steady_clock::duration>> kills;
  std::atomic<int> adhoc_prepared{0};
  std::atomic<int> banner_supervisors{0};
  std::vector<std::string> banner_log;
  std::atomic<bool> end_requested{false};
  std::atomic<int> stale_removals{0};
  std::atomic<int> uninstalled{0};
  std::atomic<int> exit_status{-1};
};

}  // namespace vimo::testing
