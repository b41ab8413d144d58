#include "src/base/error_context.h"

namespace vimo {

AgentError io_error_with_context(std::error_code error, std::string context) {
  return AgentError::from_io(error).context(std::move(context));
}

}  // namespace vimo
