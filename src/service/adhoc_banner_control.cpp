#include "src/service/adhoc_banner_control.h"

#include <sys/types.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/helpers/adhoc_banner.h"
#include "src/helpers/adhoc_banner_macos.h"

namespace vimo {

namespace {

class DefaultAdhocBanner final : public AdhocBanner, public std::enable_shared_from_this<DefaultAdhocBanner> {
 public:
  void prepare_adhoc_dir() override { adhoc::prepare_adhoc_dir(); }

  void start_adhoc_banner_supervisor(const boost::asio::any_io_executor& ex, boost::asio::thread_pool& pool,
                                     std::filesystem::path config_path) override {
    adhoc::BannerSupervisorOptions options;
    // End requests of the user the banner was last started for count, as well as root's.
    std::weak_ptr<DefaultAdhocBanner> self = weak_from_this();
    options.on_launched = [self](uid_t uid) {
      if (auto banner = self.lock()) {
        std::lock_guard lock(banner->mutex_);
        banner->banner_uid_ = uid;
      }
    };
    boost::asio::co_spawn(ex, adhoc::supervise_adhoc_banner(std::move(config_path), pool, std::move(options)),
                          boost::asio::detached);
  }

  void set_adhoc_session_info(const std::string& session_id, const std::string& operator_name) override {
    adhoc::set_adhoc_session_info(session_id, operator_name);
  }
  void clear_adhoc_session_info(const std::optional<std::string>& session_id) override {
    adhoc::clear_adhoc_session_info(session_id);
  }

  bool take_adhoc_end_request(std::chrono::system_clock::time_point since) override {
    std::optional<uid_t> uid;
    {
      std::lock_guard lock(mutex_);
      uid = banner_uid_;
    }
    return adhoc::take_adhoc_end_request(since, uid);
  }

 private:
  std::mutex mutex_;
  std::optional<uid_t> banner_uid_;
};

}  // namespace

std::shared_ptr<AdhocBanner> default_adhoc_banner() { return std::make_shared<DefaultAdhocBanner>(); }

}  // namespace vimo
