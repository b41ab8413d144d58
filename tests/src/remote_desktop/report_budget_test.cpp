// The room a helper link's reports have in the session's queue: a reserve that does not fit
// waits, and every way the link stops being the session's lets a waiting reserve go on.
#include "src/remote_desktop/report_budget.h"

#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "tests/support/block.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

AgentMessage report_of(const std::string& session_id) {
  agent::RemoteDesktopDiagnostic d;
  d.device_id = "dev-1";
  d.session_id = session_id;
  return d;
}

bool ends_soon(std::future<void>& f) { return f.wait_for(10s) == std::future_status::ready; }
// A negative check: asked only after the runtime has run a task started after the one looked at.
bool still_waiting(Runtime& rt, std::future<void>& f) {
  testing::block(rt, []() -> Task<void> { co_return; }());
  return f.wait_for(50ms) == std::future_status::timeout;
}

TEST(ReportBudget, AReserveWaitsForRoomAndGoesOnOnceTheSessionHasTakenEnough) {
  auto rt = std::move(*Runtime::create({2, 2}));
  ReportBudgets budgets(100);
  auto budget = budgets.attach("s1");
  testing::block(*rt, budget->reserve(60));
  // Larger than the whole budget: passes when nothing else waits.
  auto lone = budgets.attach("s2");
  testing::block(*rt, lone->reserve(500));
  EXPECT_EQ(lone->waiting_bytes(), 500u);

  auto second = testing::start_task(*rt, budget->reserve(60));
  EXPECT_TRUE(still_waiting(*rt, second));
  budgets.on_sent(report_of("other"));  // another session's report frees nothing here
  EXPECT_TRUE(still_waiting(*rt, second));
  budgets.on_sent(report_of("s1"));
  EXPECT_TRUE(ends_soon(second));
  EXPECT_EQ(budget->waiting_bytes(), 60u);
}

TEST(ReportBudget, AWaitingReserveGoesOnWhenTheLinkIsNoLongerTheSessions) {
  struct Case {
    const char* name;
    std::function<void(ReportBudgets&, const std::shared_ptr<LinkReportBudget>&)> end;
  } cases[] = {
      {"replaced by a newer link", [](ReportBudgets& b, const auto&) { (void)b.attach("s1"); }},
      {"detached", [](ReportBudgets& b, const auto& link) { b.detach("s1", link.get()); }},
      {"session ended", [](ReportBudgets& b, const auto&) { b.close_all(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = std::move(*Runtime::create({2, 2}));
    ReportBudgets budgets(100);
    auto link = budgets.attach("s1");
    testing::block(*rt, link->reserve(100));
    auto waiting = testing::start_task(*rt, link->reserve(1));
    ASSERT_TRUE(still_waiting(*rt, waiting));
    c.end(budgets, link);
    EXPECT_TRUE(ends_soon(waiting));
    // Closed, it no longer counts.
    testing::block(*rt, link->reserve(1000));
    EXPECT_EQ(link->waiting_bytes(), 0u);
  }
  // A detach of a link that is no longer the session's leaves the newer one's budget alone.
  auto rt = std::move(*Runtime::create({2, 2}));
  ReportBudgets budgets(100);
  auto old_link = budgets.attach("s1");
  auto new_link = budgets.attach("s1");
  budgets.detach("s1", old_link.get());
  testing::block(*rt, new_link->reserve(100));
  auto waiting = testing::start_task(*rt, new_link->reserve(1));
  EXPECT_TRUE(still_waiting(*rt, waiting));
  budgets.on_sent(report_of("s1"));
  EXPECT_TRUE(ends_soon(waiting));
}

}  // namespace
}  // namespace vimo
