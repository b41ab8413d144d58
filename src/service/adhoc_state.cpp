#include "src/service/adhoc_state.h"

namespace vimo {

Task<void> AdhocState::shutdown(const SessionTimings&) {
  if (mode->load()) banner_->clear_adhoc_session_info(std::nullopt);
  co_return;
}

}  // namespace vimo
