#include "src/remote_desktop/report_budget.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vimo {

Task<void> LinkReportBudget::reserve(std::size_t bytes) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
      if (used_ == 0 || bytes <= limit_ - std::min(used_, limit_)) {
        waiting_.push_back(bytes);
        used_ += bytes;
        co_return;
      }
    }
    // A permit left by a release since the check above wakes this at once.
    auto [ec] = co_await room_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) co_return;
  }
}

void LinkReportBudget::sent_one() {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return;
    used_ -= waiting_.front();
    waiting_.pop_front();
  }
  room_.notify_one();
}

void LinkReportBudget::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.clear();
    used_ = 0;
  }
  room_.notify_one();
}

std::size_t LinkReportBudget::waiting_bytes() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::shared_ptr<LinkReportBudget> ReportBudgets::attach(const std::string& session_id) {
  auto budget = std::make_shared<LinkReportBudget>(per_link_);
  std::shared_ptr<LinkReportBudget> earlier;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      budget->close();
      return budget;
    }
    auto& slot = links_[session_id];
    earlier = std::exchange(slot, budget);
  }
  if (earlier) earlier->close();
  return budget;
}

void ReportBudgets::detach(const std::string& session_id, const LinkReportBudget* budget) {
  std::shared_ptr<LinkReportBudget> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = links_.find(session_id);
    if (it == links_.end() || it->second.get() != budget) return;
    gone = std::move(it->second);
    links_.erase(it);
  }
  gone->close();
}

void ReportBudgets::on_sent(const AgentMessage& message) {
  const std::string* session_id = agent_message_session_id(message);
  if (session_id == nullptr) return;
  std::shared_ptr<LinkReportBudget> budget;
  {
    std::lock_guard lock(mutex_);
    auto it = links_.find(*session_id);
    if (it == links_.end()) return;
    budget = it->second;
  }
  budget->sent_one();
}

void ReportBudgets::close_all() {
  std::unordered_map<std::string, std::shared_ptr<LinkReportBudget>> links;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    links.swap(links_);
  }
  for (auto& [id, budget] : links) budget->close();
}

}  // namespace vimo
