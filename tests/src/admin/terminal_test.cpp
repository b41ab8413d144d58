// A terminal session's life against the runtime it runs on: the runtime may go while the shell
// still writes, and nothing of the terminal may touch it afterwards.
#include "src/admin/terminal.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

// Starts a terminal whose shell prints without end.
Task<std::optional<Result<QueueSender<TerminalCommand>>>> start_flooding_terminal(TerminalContext context) {
  auto started = co_await spawn_terminal_session(std::move(context), "t1", std::nullopt);
  if (!started.ok()) co_return std::move(started);
  TerminalCommand flood{TerminalCommand::Input{"while :; do echo flooding; done\n"}};
  (void)co_await started->send(std::move(flood));
  co_return std::move(started);
}

// The forwarder's share: takes every report; the first output is announced.
Task<void> drain(AgentReceiver rx, std::shared_ptr<std::promise<void>> first_output) {
  bool announced = false;
  while (auto m = co_await rx.receive()) {
    if (!announced && std::holds_alternative<agent::TerminalOutput>(*m)) {
      first_output->set_value();
      announced = true;
    }
  }
}

TEST(TerminalTeardown, TheRuntimeCanGoWhileATerminalStillWrites) {
  testing::ScopedEnv shell("SHELL", "/bin/sh");
  for (int round = 0; round < 5; ++round) {
    auto rt = std::move(*Runtime::create({2, 2}));
    auto [sender, receiver] = make_agent_queue();
    auto first_output = std::make_shared<std::promise<void>>();
    auto output_seen = first_output->get_future();
    boost::asio::co_spawn(rt->executor(), drain(std::move(receiver), first_output), boost::asio::detached);
    TerminalContext context{.executor = rt->executor(),
                            .blocking = rt->blocking_pool(),
                            .device_id = "dev",
                            .sender = std::move(sender),
                            .adhoc_mode = nullptr};
    auto started = rt->block_on(start_flooding_terminal(std::move(context)));
    ASSERT_TRUE(started && started->ok()) << (started ? started->error().chain_text() : "no result");
    ASSERT_EQ(output_seen.wait_for(30s), std::future_status::ready);
    // The service ends with the terminal still running: its registry goes, then the runtime, and
    // the terminal's reader with it; nothing of the terminal touches the runtime afterwards.
    started.reset();
    rt->shutdown();
    rt.reset();
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace
}  // namespace vimo
