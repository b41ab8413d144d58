// The reports the session collects from the system: the greeting's and the timers' inventory,
// users and patch scan, and the telemetry. A timer's collection runs as a task of its own that
// queues its report when it is ready, so that a slow collector delays only its own report; the
// session's loop goes on with heartbeats and server frames meanwhile.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shared/messages/agent_message.h"
#include "src/base/async_sync.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"
#include "src/service/inventory_source.h"

namespace vimo {

// The builders (the collectors run on the blocking pool).
Task<AgentMessage> build_inventory_report(std::string device_id, std::shared_ptr<InventorySource> inventory,
                                          boost::asio::thread_pool& blocking);
Task<AgentMessage> build_os_users_report(std::string device_id, std::shared_ptr<InventorySource> inventory,
                                         boost::asio::thread_pool& blocking);
Task<AgentMessage> build_patch_scan_report(std::string device_id, std::shared_ptr<InventorySource> inventory,
                                           boost::asio::thread_pool& blocking);
Task<AgentMessage> build_telemetry_report(std::string device_id, std::shared_ptr<InventorySource> inventory,
                                          boost::asio::thread_pool& blocking);

// Where the collection tasks queue their reports: the session's sending end, until the session
// closes the outlet at its teardown. A collection still running then keeps no sender alive (the
// forwarder ends as its queue closes) and drops its report.
class ReportOutlet {
 public:
  explicit ReportOutlet(AgentSender sender) : sender_(std::move(sender)) {}
  // A clone of the sending end, while the outlet is open.
  std::optional<AgentSender> sender() const;
  void close();

 private:
  mutable std::mutex mutex_;
  std::optional<AgentSender> sender_;
};

enum class Collection { Telemetry, Inventory, PatchScan };

// One periodic collection: collects, then queues its report (the inventory, then the users).
class PeriodicCollections {
 public:
  PeriodicCollections(std::string device_id, std::shared_ptr<InventorySource> inventory,
                      boost::asio::thread_pool& blocking, std::shared_ptr<ReportOutlet> outlet);

  // Starts the collection on `ex`; false (nothing started) while its previous one is still running,
  // so that a stalled collector never piles up collections behind it.
  bool start(Collection which, const boost::asio::any_io_executor& ex);

  // Closes the outlet and cancels the collections; one stuck in its collector ends when that
  // returns.
  void stop();

 private:
  std::string device_id_;
  std::shared_ptr<InventorySource> inventory_;
  boost::asio::thread_pool& blocking_;
  std::shared_ptr<ReportOutlet> outlet_;
  TaskHandle running_[3];
};

}  // namespace vimo
