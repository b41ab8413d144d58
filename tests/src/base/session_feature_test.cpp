#include "src/base/session_feature.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/async_sync.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

// Records its shutdown in a shared log; the first one waits a little, so that a shutdown run
// before the previous one ended would show in the order.
class RecordingFeature : public SessionFeature {
 public:
  RecordingFeature(std::string name, std::vector<std::string>& log, bool slow)
      : name_(std::move(name)), log_(log), slow_(slow) {}
  Task<void> shutdown(const SessionTimings& timings) override {
    if (slow_) co_await sleep_for(20ms);
    log_.push_back(name_ + " " + std::to_string(timings.in_units(timings.discovery_grace)));
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool slow_;
};

class Uploads final : public RecordingFeature {
  using RecordingFeature::RecordingFeature;
};
class Helpers final : public RecordingFeature {
  using RecordingFeature::RecordingFeature;
};
class Jobs final : public RecordingFeature {
  using RecordingFeature::RecordingFeature;
};

TEST(SessionFeatures, ShutdownRunsEachFeatureInRegistrationOrderAndFindLooksUpByType) {
  auto rt = std::move(*Runtime::create({2, 1}));
  std::vector<std::string> log;
  SessionFeatures features;
  auto helpers = features.add(std::make_shared<Helpers>("helpers", log, true));
  auto uploads = features.add(std::make_shared<Uploads>("uploads", log, false));
  EXPECT_EQ(features.find<Helpers>(), helpers);
  EXPECT_EQ(features.find<Uploads>(), uploads);
  EXPECT_EQ(features.find<Jobs>(), nullptr);

  // Each feature is given the session's timings.
  SessionTimings timings;
  timings.discovery_grace = 7s;
  rt->block_on(features.shutdown(timings));
  EXPECT_EQ(log, (std::vector<std::string>{"helpers 7", "uploads 7"}));
}

}  // namespace
}  // namespace vimo
