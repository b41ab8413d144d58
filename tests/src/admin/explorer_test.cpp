// The system explorer: the sorted process list, the checks before a signal, and the results the
// server gets.
#include "src/admin/explorer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/platform/process.h"

#include "tests/support/admin_test_util.h"

namespace vimo {
namespace {

using testing::block;

using frameworks::ProcessEntry;

ProcessEntry entry(std::uint32_t pid, std::string name) {
  ProcessEntry e;
  e.pid = pid;
  e.name = std::move(name);
  e.status = frameworks::process_status_from_code('S');
  return e;
}

ExplorerOptions table_of(std::vector<ProcessEntry> entries, std::uint32_t own_pid = 1000) {
  return ExplorerOptions{.read_processes = [entries] { return Result<std::vector<ProcessEntry>>(entries); },
                         .own_pid = own_pid};
}

TEST(ExplorerSnapshot, SortsByNameBytewiseThenByPidAndDecodesTexts) {
  auto bad = entry(9, "b\xff");
  bad.exe = "/x/\xfe";
  bad.cmd = {"a\xff", "b"};
  auto snapshot = system_explorer_snapshot(
      table_of({entry(30, "sleep"), entry(4, "sleeper"), entry(12, "sleep"), entry(2, "Zed"), bad}));
  ASSERT_TRUE(snapshot.ok());
  std::vector<std::pair<std::uint32_t, std::string>> order;
  for (const auto& p : snapshot->processes) order.emplace_back(p.pid, p.name);
  EXPECT_EQ(order, (std::vector<std::pair<std::uint32_t, std::string>>{
                       {2, "Zed"}, {9, "b\xef\xbf\xbd"}, {12, "sleep"}, {30, "sleep"}, {4, "sleeper"}}));
  EXPECT_EQ(snapshot->processes[1].exe, std::optional<std::string>("/x/\xef\xbf\xbd"));
  EXPECT_EQ(snapshot->processes[1].cmd, (std::vector<std::string>{"a\xef\xbf\xbd", "b"}));
  EXPECT_EQ(snapshot->processes[1].status, "Sleep");
  EXPECT_TRUE(snapshot->services.empty());
}

TEST(ExplorerAction, RefusesEveryProcessItMustNotSignal) {
  const auto options = table_of({entry(1000, "vimo-agent"), entry(77, "x")});
  const SystemExplorerAction refused[] = {
      explorer_action::ProcessStop{0},
      explorer_action::ProcessStop{1000},
      explorer_action::ProcessForceKill{1000},
      explorer_action::ProcessStop{55},  // not in the table
      explorer_action::ProcessForceKill{4294967295u},
      explorer_action::ProcessStop{2147483648u},
      explorer_action::ServiceStop{"com.apple.Finder"},
      explorer_action::ServiceForceKill{"com.vimo.agent"},
      explorer_action::ServiceStop{""},
      explorer_action::ServiceStop{"a b"},
      explorer_action::ServiceStop{"a/b"},
  };
  for (const auto& action : refused) EXPECT_FALSE(system_explorer_kill_pid(action, options).ok()) << action.index();
}

TEST(ExplorerAction, ValidatesServiceNamesAgainstTheList) {
  std::vector<ServiceInfo> services(1);
  services[0].name = "com.example.svc@1";
  EXPECT_TRUE(validate_service_name(services, "  com.example.svc@1 ").ok());
  for (std::string name : {"", "   ", "com.example.other", "com.example.svc@1;", "com example"}) {
    EXPECT_FALSE(validate_service_name(services, name).ok()) << name;
  }
}

class ExplorerReportTest : public ::testing::Test {
 protected:
  agent::SystemExplorerActionResult act(SystemExplorerAction action, ExplorerOptions options = {}) {
    testing::ReportCollector reports(*rt_);
    server::SystemExplorerAction command{.session_id = "s-1", .action = action};
    EXPECT_TRUE(block(*rt_, handle_system_explorer_action(command, "dev-1", reports.sender(), rt_->blocking_pool(),
                                                          std::move(options)))
                    .ok());
    reports.drain();
    EXPECT_EQ(reports.reports().size(), 1u);
    return std::get<agent::SystemExplorerActionResult>(reports.reports().at(0));
  }
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
};

TEST_F(ExplorerReportTest, AForceKillOfARunningChildSendsSigkill) {
  auto child = process::Child::spawn(process::Command::inherited("sleep", {"100"}));
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  auto result = act(explorer_action::ProcessForceKill{static_cast<std::uint32_t>(pid)});
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(result.session_id, "s-1");
  EXPECT_EQ(result.action, SystemExplorerAction(explorer_action::ProcessForceKill{static_cast<std::uint32_t>(pid)}));
  auto ended = child->wait_within(std::chrono::seconds(5));
  ASSERT_TRUE(ended.ok() && *ended);
  EXPECT_EQ((*ended)->signal(), std::optional<int>(SIGKILL));
}

TEST_F(ExplorerReportTest, EveryRefusalGetsTheSameMessage) {
  for (SystemExplorerAction action :
       {SystemExplorerAction(explorer_action::ProcessStop{0}),
        SystemExplorerAction(explorer_action::ProcessStop{static_cast<std::uint32_t>(::getpid())}),
        SystemExplorerAction(explorer_action::ProcessStop{4294967295u}),
        SystemExplorerAction(explorer_action::ServiceStop{"com.vimo.agent"})}) {
    auto result = act(action);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "system explorer action failed");
  }
}

TEST_F(ExplorerReportTest, ASnapshotCarriesThisProcessAndAFailedOneNothing) {
  testing::ReportCollector reports(*rt_);
  server::SystemExplorerRequest request{.session_id = "s-2"};
  ASSERT_TRUE(
      block(*rt_, handle_system_explorer_request(request, "dev-1", reports.sender(), rt_->blocking_pool())).ok());
  ExplorerOptions failing{.read_processes = [] { return Result<std::vector<ProcessEntry>>(error_from_message("no")); }};
  ASSERT_TRUE(
      block(*rt_, handle_system_explorer_request(request, "dev-1", reports.sender(), rt_->blocking_pool(), failing))
          .ok());
  reports.drain();
  auto results = reports.of<agent::SystemExplorerResult>();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(results[0].message, "");
  EXPECT_EQ(results[0].session_id, "s-2");
  EXPECT_TRUE(std::any_of(results[0].processes.begin(), results[0].processes.end(),
                          [](const ProcessInfo& p) { return p.pid == static_cast<std::uint32_t>(::getpid()); }));
  EXPECT_FALSE(results[1].success);
  EXPECT_EQ(results[1].message, "system explorer snapshot failed");
  EXPECT_TRUE(results[1].processes.empty());
}

}  // namespace
}  // namespace vimo
