#include "src/base/session_feature.h"

namespace vimo {

Task<void> SessionFeature::on_sent(const AgentMessage&) { co_return; }

Task<void> SessionFeatures::on_sent(const AgentMessage& message) const {
  for (const auto& feature : features_) co_await feature->on_sent(message);
}

Task<void> SessionFeatures::shutdown(const SessionTimings& timings) {
  for (const auto& feature : features_) co_await feature->shutdown(timings);
}

}  // namespace vimo
