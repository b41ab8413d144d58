// What the administration tests share: a runtime with a session's outgoing queue whose reports
// they wait for, and the terminal output of a session decoded.
//
// A wait for a report looks at the queue as often as `eventually` does, no more: on a machine
// whose cores are all busy, a test thread that woke every 2 ms kept the programs under test (a
// shell in a session of its own) waiting for the processor for seconds at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/messages/agent_message.h"
#include "src/admin/terminal_input.h"
#include "src/base/async_queue.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"

#include "tests/support/block.h"

namespace vimo::testing {

inline constexpr std::chrono::milliseconds kReportPollStep{20};

// Collects what the code under test queues and waits for reports with a limit.
class ReportCollector {
 public:
  ReportCollector() = default;
  explicit ReportCollector(Runtime&) {}

  AgentSender& sender() { return queue_.first; }
  const std::vector<AgentMessage>& reports() const { return reports_; }

  // Takes queued reports until `done` holds of everything taken so far or `limit` passes.
  bool wait_until(const std::function<bool(const std::vector<AgentMessage>&)>& done,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(reports_)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (auto m = queue_.second.try_receive()) {
        reports_.push_back(std::move(*m));
      } else {
        std::this_thread::sleep_for(kReportPollStep);
      }
    }
    return true;
  }
  // Takes what is queued now.
  void drain() {
    while (auto m = queue_.second.try_receive()) reports_.push_back(std::move(*m));
  }

  // The reports of one kind, in order.
  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& m : reports_) {
      if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }

  // Everything the terminal of `session_id` printed so far, decoded.
  std::string terminal_text(const std::string& session_id) const {
    std::string out;
    for (const auto& m : reports_) {
      if (auto* t = std::get_if<agent::TerminalOutput>(&m); t && t->session_id == session_id) {
        auto bytes = base64_decode_canonical(t->data_base64);
        if (bytes.ok()) out += *bytes;
      }
    }
    return out;
  }
  // A shell's answer often needs a program started (`stty`, `tput`), which a loaded machine
  // starts slowly: the wait has room for that, and ends as soon as the text is there.
  bool wait_for_terminal_text(const std::string& session_id, const std::string& text,
                              std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    return wait_until([&](const auto&) { return terminal_text(session_id).find(text) != std::string::npos; }, limit);
  }

 private:
  std::pair<AgentSender, AgentReceiver> queue_ = make_agent_queue();
  std::vector<AgentMessage> reports_;
};

}  // namespace vimo::testing
