// A launcher of remote helpers that the test answers. A launch for a session the test has given
// a link gets that link (a queue the test reads) at once; a launch for a session the test holds
// waits until the test gives it a link, a failure, or lets it go on; any other launch goes to the
// real launcher given as the fallback, or, without one, waits like a held one.
//
//   auto launcher = std::make_shared<testing::FakeHelperLauncher>();
//   auto link = launcher->answer("s1");              // the helper's commands, for the test to read
//   serve_with_link(rt, *sessions, "s1", sender);    // started through the sessions' own start
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/base/async_queue.h"
#include "src/remote_desktop/remote_desktop_sessions.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"

namespace vimo::testing {

class FakeHelperLauncher : public HelperLauncher {
 public:
  explicit FakeHelperLauncher(std::shared_ptr<HelperLauncher> fallback = nullptr) : fallback_(std::move(fallback)) {}

  Task<Result<StartedLink>> launch(HelperLaunch launch) override {
    std::shared_ptr<Channel> channel;
    bool wait = true;
    {
      std::lock_guard lock(mu_);
      launched_.push_back(launch.session_id);
      channel = channel_of(launch.session_id);
      wait = channel->answers > 0 || held_.contains(launch.session_id) || !fallback_;
      held_.erase(launch.session_id);
    }
    if (wait) {
      std::optional<Answer> answer = co_await channel->rx.receive();
      if (!answer) co_return error_from_message("the test gave the launch no answer");
      if (answer->link) {
        {
          std::lock_guard lock(mu_);
          if (channel->answers > 0) --channel->answers;
        }
        auto process = std::make_unique<HelperProcessHandle>();
        process->process_group = answer->process_group;
        co_return StartedLink{std::move(*answer->link), std::move(process)};
      }
      if (!answer->go_on) co_return error_from_message(answer->failure);
    }
    if (!fallback_) co_return error_from_message("no launcher to go on to");
    const std::string session_id = launch.session_id;
    auto started = co_await fallback_->launch(std::move(launch));
    if (started.ok() && started->process) {
      std::lock_guard lock(mu_);
      process_groups_[session_id] = started->process->process_group;
    }
    co_return started;
  }

  // The process group of the session's last helper the fallback started (0: none).
  int process_group(const std::string& session_id) const {
    std::lock_guard lock(mu_);
    auto it = process_groups_.find(session_id);
    return it == process_groups_.end() ? 0 : it->second;
  }

  // The session's next launch gets `link` as its helper's commands.
  void answer(const std::string& session_id, QueueSender<ServerMessage> link, int process_group = 0) {
    Answer a;
    a.link = std::move(link);
    a.process_group = process_group;
    give(session_id, std::move(a), /*counts=*/true);
  }
  // The same with a queue of `capacity` made here; the test reads what the helper is sent.
  QueueReceiver<ServerMessage> answer(const std::string& session_id, std::size_t capacity = 8) {
    auto [tx, rx] = make_queue<ServerMessage>(capacity);
    answer(session_id, std::move(tx));
    return std::move(rx);
  }
  // A held launch fails with `failure`.
  void refuse(const std::string& session_id, std::string failure) {
    Answer a;
    a.failure = std::move(failure);
    give(session_id, std::move(a), /*counts=*/false);
  }
  // The session's next launch waits for the test, even with a fallback.
  void hold(const std::string& session_id) {
    std::lock_guard lock(mu_);
    held_.insert(session_id);
  }
  // A held launch goes on to the fallback.
  void release(const std::string& session_id) {
    Answer a;
    a.go_on = true;
    give(session_id, std::move(a), /*counts=*/false);
  }
  // Every launch still waiting fails (for the fixture's end, before the runtime goes).
  void abandon() {
    std::lock_guard lock(mu_);
    for (auto& [id, channel] : channels_) channel->tx.reset();
    channels_.clear();
  }
  // The session ids launched so far, in order.
  std::vector<std::string> launched() const {
    std::lock_guard lock(mu_);
    return launched_;
  }

 private:
  struct Answer {
    std::optional<QueueSender<ServerMessage>> link;
    int process_group = 0;
    bool go_on = false;
    std::string failure;
  };
  struct Channel {
    QueueSender<Answer> tx;
    QueueReceiver<Answer> rx;
    std::size_t answers = 0;  // links given before their launch came
  };

  std::shared_ptr<Channel> channel_of(const std::string& session_id) {
    auto& channel = channels_[session_id];
    if (!channel) {
      auto [tx, rx] = make_queue<Answer>(16);
      channel = std::make_shared<Channel>(Channel{std::move(tx), std::move(rx)});
    }
    return channel;
  }

  void give(const std::string& session_id, Answer answer, bool counts) {
    std::lock_guard lock(mu_);
    auto channel = channel_of(session_id);
    if (counts) ++channel->answers;
    (void)channel->tx.try_send(std::move(answer));
  }

  const std::shared_ptr<HelperLauncher> fallback_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  std::set<std::string> held_;
  std::vector<std::string> launched_;
  std::map<std::string, int> process_groups_;
};

// A relay request for `session_id` through the sessions' own start (its launch answered by the
// test's launcher), then the wait until the session's helper is registered. False when it is not.
inline bool start_and_register(Runtime& rt, RemoteDesktopSessions& sessions, const std::string& session_id,
                               AgentSender sender) {
  RemoteDesktopScope scope;
  scope.device_id = "dev-1";
  scope.sender = std::move(sender);
  scope.blocking = &rt.blocking_pool();
  server::RemoteDesktopRelayRequest request;
  request.session_id = session_id;
  request.target_width = 8;
  request.target_height = 8;
  request.target_fps = 1;
  RemoteDesktopSessions::Request start = std::move(request);
  testing::block(rt, sessions.start(std::move(scope), std::move(start)));
  return testing::eventually([&] { return sessions.serves(session_id) && !sessions.starting(session_id); });
}

}  // namespace vimo::testing
