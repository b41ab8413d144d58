// How many bytes of a helper link's reports may wait in the session's outgoing queue at once.
//
// A helper may send reports far faster than the server takes them (a paused server takes none),
// and each may be large. The link's reader reserves room for a report before it queues it and
// reads the helper's next line only after that, so a slow server slows the helper (its socket
// fills) and nothing is dropped. The session's writer hands the room back as it takes each of the
// session's reports for the server.
//
//   ReportBudgets budgets;                                   // one per server session
//   auto budget = budgets.attach("s1");                      // the link's, before its reader runs
//   co_await budget->reserve(line.size());                   // before the report is queued
//   budgets.on_sent(message);                                // the writer, for every message
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "shared/messages/agent_message.h"
#include "src/base/notify.h"
#include "src/base/runtime.h"

namespace vimo {

// The room of one helper link: 64 MiB by default.
inline constexpr std::size_t kHelperReportBudgetBytes = std::size_t{64} << 20;

class LinkReportBudget {
 public:
  explicit LinkReportBudget(std::size_t limit) : limit_(limit) {}
  LinkReportBudget(const LinkReportBudget&) = delete;
  LinkReportBudget& operator=(const LinkReportBudget&) = delete;

  // Waits until `bytes` more fit, then counts them as waiting in the queue (a report larger
  // than the whole budget waits until nothing else does). Returns at once once closed. One
  // task reserves at a time.
  Task<void> reserve(std::size_t bytes);
  // The oldest report counted has been taken from the queue.
  void sent_one();
  // Nothing is counted or waited for from now on (the link is no longer the session's).
  void close();
  std::size_t waiting_bytes() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::deque<std::size_t> waiting_;
  std::size_t used_ = 0;
  bool closed_ = false;
  Notify room_;
};

// The budgets of one server session's helper links, by session id. Safe from any thread.
class ReportBudgets {
 public:
  explicit ReportBudgets(std::size_t per_link = kHelperReportBudgetBytes) : per_link_(per_link) {}

  // A fresh budget for the session's link; an earlier link's of the same session is closed.
  std::shared_ptr<LinkReportBudget> attach(const std::string& session_id);
  // Forgets and closes the link's budget, when it is still the session's.
  void detach(const std::string& session_id, const LinkReportBudget* budget);
  // The session's writer has taken `message` for the server.
  void on_sent(const AgentMessage& message);
  // Closes every budget (the server session ends).
  void close_all();

 private:
  const std::size_t per_link_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<LinkReportBudget>> links_;
  bool closed_ = false;
};

}  // namespace vimo
