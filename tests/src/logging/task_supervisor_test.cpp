#include "src/logging/task_supervisor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/runtime.h"
#include "src/logging/crashlog.h"

namespace vimo {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

Task<Status> returns(Status s) { co_return s; }
Task<Status> throws_status() {
  throw std::runtime_error("index out of range");
  co_return Status{};
}
Task<void> throws_int() {
  throw 7;
  co_return;
}
Task<void> finishes() { co_return; }
Task<void> cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return;
}

TEST(TaskSupervisor, LogsEachOfTheThreeEnds) {
  log::CapturedLog log("info");
  std::vector<PanicInfo> hook_calls;
  auto previous = set_panic_hook_for_test([&](const PanicInfo& info) { hook_calls.push_back(info); });
  TaskEndMessages m{"vimo_agent::run", "session task failed", "session task panicked", "session task ended"};
  std::vector<TaskOutcome> outcomes;
  auto on_end = [&](TaskOutcome& o) { outcomes.push_back(std::move(o)); };

  boost::asio::io_context io;
  boost::asio::co_spawn(io, returns(error_from_message("link lost")),
                        supervise_task(m, {log::disp("session_id", "s1")}, on_end));
  boost::asio::co_spawn(io, throws_status(), supervise_task(m, {log::disp("session_id", "s2")}, on_end));
  boost::asio::co_spawn(io, throws_int(), supervise_task(m, {}, on_end));
  boost::asio::co_spawn(io, finishes(), supervise_task(m, {log::disp("session_id", "s4")}, on_end));
  boost::asio::co_spawn(io, returns(Status{}), supervise_task(m, {}, on_end));
  boost::asio::co_spawn(io, cancelled(), supervise_task(m, {}, on_end));  // logs nothing
  io.run();
  set_panic_hook_for_test(std::move(previous));

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], EndsWith("ERROR session task failed session_id=s1 error=link lost"));
  EXPECT_THAT(lines[1], EndsWith("ERROR session task panicked session_id=s2 message=index out of range"));
  EXPECT_THAT(lines[2], EndsWith("ERROR session task panicked message=non-string panic payload"));
  EXPECT_THAT(lines[3], EndsWith(" INFO session task ended session_id=s4"));
  EXPECT_THAT(lines[4], EndsWith(" INFO session task ended"));

  ASSERT_EQ(outcomes.size(), 6u);
  EXPECT_EQ(outcomes[5].end, TaskEnd::Cancelled);
  EXPECT_EQ(outcomes[0].end, TaskEnd::Failed);
  EXPECT_EQ(outcomes[0].error->chain_text(), "link lost");
  EXPECT_EQ(outcomes[1].end, TaskEnd::Panicked);
  EXPECT_EQ(outcomes[1].panic_text, "index out of range");
  EXPECT_EQ(outcomes[3].end, TaskEnd::Ended);
  // The panic hook ran for both panics, before the task's own event.
  ASSERT_EQ(hook_calls.size(), 2u);
  EXPECT_EQ(hook_calls[0].message, "index out of range");
}

TEST(TaskSupervisor, LevelsFollowTheMessages) {
  log::CapturedLog log("warn");
  TaskEndMessages m{"vimo_agent::remote_helper",
                    "helper session failed",
                    "helper session panicked",
                    "helper session ended",
                    log::Level::Warn,
                    log::Level::Error,
                    log::Level::Info};
  boost::asio::io_context io;
  boost::asio::co_spawn(io, returns(error_from_message("x")), supervise_task(m));
  boost::asio::co_spawn(io, finishes(), supervise_task(m));  // info: filtered out
  io.run();
  EXPECT_THAT(log.lines(), ElementsAre(EndsWith(" WARN helper session failed error=x")));
}

}  // namespace
}  // namespace vimo
