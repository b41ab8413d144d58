#include "tests/support/build_paths.h"

namespace vimo::testing {

const char* agent_binary() { return VIMO_AGENT_BINARY; }
const char* source_dir() { return VIMO_SOURCE_DIR; }
const char* fixtures_dir() { return VIMO_FIXTURES_DIR; }

}  // namespace vimo::testing
