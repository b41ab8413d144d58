// What one server session holds of ad-hoc support: whether the agent is (still) in ad-hoc mode,
// and the operator names of remote sessions that have not become visible yet, keyed by session
// id. At teardown the banner stops showing an operator.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "src/base/async_sync.h"
#include "src/base/session_feature.h"
#include "src/service/adhoc_banner_control.h"

namespace vimo {

class AdhocState final : public SessionFeature {
 public:
  AdhocState(bool adhoc, std::shared_ptr<AdhocBanner> banner)
      : mode(std::make_shared<std::atomic<bool>>(adhoc)), banner_(std::move(banner)) {}

  Task<void> shutdown(const SessionTimings& timings) override;

  AdhocBanner& banner() { return *banner_; }

  // Shared with the process-wide end-request watcher while the session runs.
  std::shared_ptr<std::atomic<bool>> mode;
  Locked<std::unordered_map<std::string, std::optional<std::string>>> operator_names;

 private:
  std::shared_ptr<AdhocBanner> banner_;
};

}  // namespace vimo
