#include "src/service/periodic_reports.h"

#include <tuple>
#include <utility>

#include "src/logging/logging.h"
#include "src/logging/run_log_target.h"

namespace vimo {

namespace {

const char* collection_name(Collection which) {
  switch (which) {
    case Collection::Telemetry:
      return "telemetry";
    case Collection::Inventory:
      return "inventory";
    case Collection::PatchScan:
      return "patch_scan";
  }
  return "report";
}

// Queues one report through the outlet; false when it is closed or its queue is.
Task<bool> queue_report(std::shared_ptr<ReportOutlet> outlet, AgentMessage message) {
  std::optional<AgentSender> sender = outlet->sender();
  if (!sender) co_return false;
  auto sent = co_await sender->send(std::move(message));
  co_return sent.ok();
}

// The task of one collection. It owns everything it uses, so that it may outlive its session.
Task<void> collect(Collection which, std::string device_id, std::shared_ptr<InventorySource> inventory,
                   boost::asio::thread_pool& blocking, std::shared_ptr<ReportOutlet> outlet) {
  switch (which) {
    case Collection::Telemetry: {
      AgentMessage report = co_await build_telemetry_report(device_id, inventory, blocking);
      (void)co_await queue_report(outlet, std::move(report));
      break;
    }
    case Collection::Inventory: {
      AgentMessage report = co_await build_inventory_report(device_id, inventory, blocking);
      if (!co_await queue_report(outlet, std::move(report))) break;
      AgentMessage users = co_await build_os_users_report(device_id, inventory, blocking);
      (void)co_await queue_report(outlet, std::move(users));
      break;
    }
    case Collection::PatchScan: {
      AgentMessage report = co_await build_patch_scan_report(device_id, inventory, blocking);
      (void)co_await queue_report(outlet, std::move(report));
      break;
    }
  }
}

}  // namespace

Task<AgentMessage> build_inventory_report(std::string device_id, std::shared_ptr<InventorySource> inventory,
                                          boost::asio::thread_pool& blocking) {
  auto collect_all = [inventory] {
    auto hw = inventory->build_hardware_snapshot();
    auto sw = inventory->build_software_snapshot();
    auto svc = inventory->build_service_snapshot();
    auto tasks = inventory->build_scheduled_task_snapshot();
    return std::make_tuple(std::move(hw), std::move(sw), std::move(svc), std::move(tasks));
  };
  auto parts = co_await spawn_blocking(blocking, std::move(collect_all));
  auto& [hw, sw, svc, tasks] = parts;
  AgentMessage report = agent::Inventory{.device_id = std::move(device_id),
                                         .hardware = std::move(hw),
                                         .software = std::move(sw),
                                         .services = std::move(svc),
                                         .scheduled_tasks = std::move(tasks),
                                         .envelope = Envelope::now()};
  keep_floats_finite(report);
  co_return report;
}

Task<AgentMessage> build_os_users_report(std::string device_id, std::shared_ptr<InventorySource> inventory,
                                         boost::asio::thread_pool& blocking) {
  auto list = [inventory] { return inventory->list_local_users(); };
  auto users = co_await spawn_blocking(blocking, std::move(list));
  co_return agent::OsUsers{.device_id = std::move(device_id), .users = std::move(users), .envelope = Envelope::now()};
}

Task<AgentMessage> build_patch_scan_report(std::string device_id, std::shared_ptr<InventorySource> inventory,
                                           boost::asio::thread_pool& blocking) {
  auto scan = co_await inventory->scan_patches(blocking);
  co_return agent::PatchScan{.device_id = std::move(device_id), .scan = std::move(scan), .envelope = Envelope::now()};
}

Task<AgentMessage> build_telemetry_report(std::string device_id, std::shared_ptr<InventorySource> inventory,
                                          boost::asio::thread_pool& blocking) {
  auto measure = [inventory] { return inventory->build_telemetry(); };
  auto snapshot = co_await spawn_blocking(blocking, std::move(measure));
  AgentMessage report =
      agent::Telemetry{.device_id = std::move(device_id), .snapshot = std::move(snapshot), .envelope = Envelope::now()};
  keep_floats_finite(report);
  co_return report;
}

std::optional<AgentSender> ReportOutlet::sender() const {
  std::lock_guard lock(mutex_);
  return sender_;
}

void ReportOutlet::close() {
  std::lock_guard lock(mutex_);
  sender_.reset();
}

PeriodicCollections::PeriodicCollections(std::string device_id, std::shared_ptr<InventorySource> inventory,
                                         boost::asio::thread_pool& blocking, std::shared_ptr<ReportOutlet> outlet)
    : device_id_(std::move(device_id)),
      inventory_(std::move(inventory)),
      blocking_(blocking),
      outlet_(std::move(outlet)) {}

bool PeriodicCollections::start(Collection which, const boost::asio::any_io_executor& ex) {
  TaskHandle& running = running_[static_cast<int>(which)];
  if (running.valid() && !running.finished()) {
    VIMO_DEBUG(kRunLogTarget, "previous collection still running; this firing is skipped",
               log::disp("report", collection_name(which)));
    return false;
  }
  Task<void> body = collect(which, device_id_, inventory_, blocking_, outlet_);
  running = TaskHandle::spawn(ex, std::move(body));
  return true;
}

void PeriodicCollections::stop() {
  outlet_->close();
  for (auto& running : running_) running.abort();
}

}  // namespace vimo
