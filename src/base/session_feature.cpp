#include "src/base/session_feature.h"

namespace vimo {

Task<void> SessionFeatures::shutdown(const SessionTimings& timings) {
  for (const auto& feature : features_) co_await feature->shutdown(timings);
}

}  // namespace vimo
