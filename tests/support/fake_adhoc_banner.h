// An ad-hoc banner that records what it is told ("set <session> <operator>", "clear <session>",
// "-" for none) and has an end request when a test raises `end_requested`.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "src/service/adhoc_banner_control.h"

namespace vimo::testing {

class FakeAdhocBanner : public AdhocBanner {
 public:
  void prepare_adhoc_dir() override { ++adhoc_prepared; }
  void start_adhoc_banner_supervisor(const boost::asio::any_io_executor&, boost::asio::thread_pool&,
                                     std::filesystem::path) override {
    ++banner_supervisors;
  }
  void set_adhoc_session_info(const std::string& id, const std::string& name) override {
    std::lock_guard lock(mu);
    banner_log.push_back("set " + id + " " + name);
  }
  void clear_adhoc_session_info(const std::optional<std::string>& id) override {
    std::lock_guard lock(mu);
    banner_log.push_back("clear " + id.value_or("-"));
  }
  bool take_adhoc_end_request(std::chrono::system_clock::time_point) override { return end_requested.exchange(false); }

  std::mutex mu;
  std::atomic<int> adhoc_prepared{0};
  std::atomic<int> banner_supervisors{0};
  std::vector<std::string> banner_log;
  std::atomic<bool> end_requested{false};
};

}  // namespace vimo::testing
