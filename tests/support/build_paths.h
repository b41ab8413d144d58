// Where this build keeps what the tests use: the agent's program, the source tree and the test
// fixtures, as absolute paths. The build sets them for build_paths.cpp alone, so every other test
// file compiles to the same object in any checkout or build directory (and hits the compiler cache).
#pragma once

namespace vimo::testing {

const char* agent_binary();
const char* source_dir();
const char* fixtures_dir();

}  // namespace vimo::testing
