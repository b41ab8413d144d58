// A terminal session's end against the service's teardown: its owner lets go of it (the registry
// goes with the server session) while one shell floods its output and another program never reads
// what was typed, and then the runtime goes. Both end within their bound, and nothing of them
// touches the runtime or each other once gone (the test build runs under AddressSanitizer).
#include "src/admin/terminal.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "src/platform/process.h"

#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

// What the forwarder's stand-in has taken off the outgoing queue.
struct Seen {
  std::mutex mutex;
  std::size_t output_reports = 0;
  std::set<std::string> closed;

  std::size_t outputs() {
    std::lock_guard lock(mutex);
    return output_reports;
  }
  bool closed_all(const std::set<std::string>& ids) {
    std::lock_guard lock(mutex);
    return closed == ids;
  }
};

// The forwarder's share: takes every report as it comes and keeps only counts.
Task<void> drain(AgentReceiver rx, std::shared_ptr<Seen> seen) {
  while (true) {
    std::optional<AgentMessage> m = co_await rx.receive();
    if (!m) break;
    std::lock_guard lock(seen->mutex);
    if (std::holds_alternative<agent::TerminalOutput>(*m)) ++seen->output_reports;
    if (auto* closed = std::get_if<agent::TerminalClosed>(&*m)) seen->closed.insert(closed->session_id);
  }
}

Task<std::optional<Result<TerminalHandle>>> start(TerminalContext context, std::string id, TerminalOptions options) {
  auto started = co_await spawn_terminal_session(std::move(context), std::move(id), std::nullopt, std::move(options));
  co_return std::move(started);
}

// The processes whose parent is this test process and whose name is `name`.
int children_named(const std::string& name) {
  auto done = process::run(process::Command::captured("pgrep", {"-c", "-x", "-P", std::to_string(::getpid()), name}));
  if (!done.ok()) return -1;
  return std::atoi(done->out.c_str());
}

TEST(TerminalTeardown, FloodingAndDeafTerminalsEndWithinTheirBoundAndTheRuntimeCanGo) {
  testing::TempDir home;
  testing::ScopedEnv shell("SHELL", "/bin/sh");
  testing::ScopedEnv home_env("HOME", home.path().string());
  testing::ScopedEnv cwd("VIMO_TERMINAL_CWD", std::nullopt);
  TerminalOptions options;
  options.close_grace = 200ms;
  options.kill_grace = 200ms;
  // Filled by a few pastes.
  options.input_bound = 64 * 1024;
  // Far above what the two graces and a loaded machine take, far below a test's deadline.
  const auto bound = 15s;

  struct Case {
    const char* name;
    // Whether the terminals' end is awaited before the runtime goes; otherwise the runtime goes
    // at once, with both still running.
    bool await_end;
  };
  for (const Case c :
       {Case{"the terminals end, then the runtime goes", true}, Case{"the runtime goes at once", false}}) {
    SCOPED_TRACE(c.name);
    auto rt = std::move(*Runtime::create({2, 2}));
    auto seen = std::make_shared<Seen>();
    {
      auto [sender, receiver] = make_agent_queue();
      boost::asio::co_spawn(rt->executor(), drain(std::move(receiver), seen), boost::asio::detached);
      TerminalContext context{.executor = rt->executor(),
                              .blocking = rt->blocking_pool(),
                              .device_id = "dev",
                              .sender = std::move(sender),
                              .adhoc_mode = nullptr};
      auto start_named = [&](const char* name) {
        TerminalContext own = context;
        std::string id = name;
        TerminalOptions own_options = options;
        return rt->block_on(start(std::move(own), std::move(id), std::move(own_options)));
      };
      auto flood = start_named("flood");
      ASSERT_TRUE(flood && flood->ok()) << (flood ? flood->error().chain_text() : "no result");
      auto deaf = start_named("deaf");
      ASSERT_TRUE(deaf && deaf->ok()) << (deaf ? deaf->error().chain_text() : "no result");
      context.sender.reset();

      ASSERT_TRUE((*flood)->commands.offer({TerminalCommand::Input{"while :; do echo flooding; done\n"}}).queued());
      ASSERT_TRUE(testing::eventually([&] { return seen->outputs() > 100; }));
      ASSERT_TRUE((*deaf)->commands.offer({TerminalCommand::Input{"exec sleep 1000\n"}}).queued());
      ASSERT_TRUE(testing::eventually([&] { return children_named("sleep") == 1; }));
      // Pastes of whole lines that nothing reads, until the terminal and then its inbox are full:
      // the terminal's write of one of them is pending.
      std::string paste;
      while (paste.size() < 4096) paste += "never-read-line\n";
      ASSERT_TRUE(
          testing::eventually([&] { return !(*deaf)->commands.offer({TerminalCommand::Input{paste}}).queued(); }));
      ASSERT_TRUE((*deaf)->commands.is_open());

      // The registry goes: every handle is dropped.
      const auto let_go = std::chrono::steady_clock::now();
      flood.reset();
      deaf.reset();
      if (c.await_end) {
        ASSERT_TRUE(testing::eventually([&] { return seen->closed_all({"flood", "deaf"}); }, bound));
        ASSERT_TRUE(testing::eventually([&] { return children_named("sh") == 0 && children_named("sleep") == 0; }));
        EXPECT_LT(std::chrono::steady_clock::now() - let_go, bound);
      }
    }
    const auto going = std::chrono::steady_clock::now();
    rt->shutdown();
    rt.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - going, bound);
    // Whatever still ran was ended with the runtime.
    EXPECT_TRUE(testing::eventually([&] { return children_named("sh") == 0 && children_named("sleep") == 0; }));
  }
}

}  // namespace
}  // namespace vimo
