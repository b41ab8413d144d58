// What the maintenance-command tests share: reports as wire text, and self-maintenance that
// records how the process would have ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shared/messages/agent_message.h"
#include "src/net/agent_sender.h"

#include "tests/support/fake_self_maintenance.h"

namespace vimo::testing {

// A report's JSON text without its envelope.
inline std::string without_envelope(const AgentMessage& message) {
  std::string text = agent_message_to_string(message);
  const auto at = text.find(",\"envelope\":");
  if (at != std::string::npos) text = text.substr(0, at) + "}";
  return text;
}

// Every report waiting in the queue, as `without_envelope` gives them.
inline std::vector<std::string> queued_reports(AgentReceiver& queue) {
  std::vector<std::string> out;
  while (auto m = queue.try_receive()) out.push_back(without_envelope(*m));
  return out;
}

// Records the moment the process would have ended and how many reports were queued by then;
// the uninstall succeeds unless told to fail.
class ExitRecordingSelf : public FakeSelfMaintenance {
 public:
  explicit ExitRecordingSelf(AgentReceiver& queue) : queue_(queue) {}
  void exit_process(int status) override {
    queued_at_exit = queue_.size();
    exited_after = std::chrono::steady_clock::now() - started;
    FakeSelfMaintenance::exit_process(status);
  }
  Status run_uninstall(bool notify, const std::filesystem::path& config_path, const std::string& device_id) override {
    uninstall_calls.push_back(fmt::format("{} {} {}", notify, config_path.string(), device_id));
    if (uninstall_fails) return FakeSelfMaintenance::run_uninstall(notify, config_path, device_id);
    return {};
  }
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration exited_after{};
  std::size_t queued_at_exit = 0;
  bool uninstall_fails = false;
  std::vector<std::string> uninstall_calls;

 private:
  AgentReceiver& queue_;
};

}  // namespace vimo::testing
