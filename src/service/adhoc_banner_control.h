// What the service does with the ad-hoc support banner: prepares its directory, keeps its
// process running, tells it which operator is connected, and takes the end user's request to end
// the support session. Tests fake it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vimo {

class AdhocBanner {
 public:
  virtual ~AdhocBanner() = default;

  virtual void prepare_adhoc_dir() = 0;
  // Spawns the banner's supervision on `ex`; its lookups and launches run on `pool`.
  virtual void start_adhoc_banner_supervisor(const boost::asio::any_io_executor& ex, boost::asio::thread_pool& pool,
                                             std::filesystem::path config_path) = 0;
  virtual void set_adhoc_session_info(const std::string& session_id, const std::string& operator_name) = 0;
  // Clears the operator shown, for the session or (none) whatever session is shown.
  virtual void clear_adhoc_session_info(const std::optional<std::string>& session_id) = 0;
  // Whether the end user asked to end the support session since `since` (the request is taken).
  virtual bool take_adhoc_end_request(std::chrono::system_clock::time_point since) = 0;
};

// The banner of the ad-hoc files in /var/run/vimo-adhoc and the supervised `adhoc-banner` process.
std::shared_ptr<AdhocBanner> default_adhoc_banner();

}  // namespace vimo
