#include "src/service/adhoc_banner_control.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vimo {

namespace {

constexpr const char* kAdhocEndRequested = "/var/run/vimo-adhoc/adhoc_end_requested";

class DefaultAdhocBanner final : public AdhocBanner {
 public:
  void prepare_adhoc_dir() override {}
  void start_adhoc_banner_supervisor(const boost::asio::any_io_executor&, std::filesystem::path) override {}
  void set_adhoc_session_info(const std::string&, const std::string&) override {}
  void clear_adhoc_session_info(const std::optional<std::string>&) override {}

  bool take_adhoc_end_request(std::chrono::system_clock::time_point since) override {
    return take_end_request_marker(kAdhocEndRequested, since);
  }
};

}  // namespace

std::shared_ptr<AdhocBanner> default_adhoc_banner() { return std::make_shared<DefaultAdhocBanner>(); }

bool take_end_request_marker(const std::filesystem::path& marker, std::chrono::system_clock::time_point since) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0) return false;
  const bool counts =
      S_ISREG(st.st_mode) && st.st_size > 0 &&
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))) >= since;
  ::unlink(marker.c_str());
  return counts;
}

}  // namespace vimo
