#include "shared/patching.h"

namespace vimo::patching {

std::string default_source() { return "native"; }

}  // namespace vimo::patching
