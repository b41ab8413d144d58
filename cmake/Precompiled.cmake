# Precompiled headers. Most of the compiler's time in a file goes to headers that are the same for
# every file: the standard library, Asio, fmt and, in the tests, GoogleTest. They are parsed once per
# group of targets that share compile flags, and every file of the group starts from that state.
#
# Only third-party headers are precompiled. The agent's libraries see each other's headers through
# include roots that make an upward include fail to compile (src/CMakeLists.txt); a project header
# in a precompiled header would be visible to every file and would hide such an include. Third-party
# headers are visible to every layer anyway.
#
# GCC uses a precompiled header only where the flags that matter to it (-O, -f…, macros the header
# reads) are the ones it was made with; otherwise it warns (-Winvalid-pch, which CMake adds) and
# parses the headers as usual. A target that reuses one must have the same flags, and a file built
# with other flags skips it (SKIP_PRECOMPILE_HEADERS).
option(VIMO_PCH "Precompile the third-party headers that most files include" ON)

# The headers at least a third of the agent's files and of the test files include, directly or
# through the project's own headers (measured with -H). A header few files use costs every other
# file the time to load its part of the precompiled state, so the rarer ones (Beast, SSL, toml++)
# stay out.
set(VIMO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <system_error> <thread> <unordered_map> <utility>
  <variant> <vector>
  <boost/asio/any_completion_handler.hpp> <boost/asio/any_io_executor.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/bind_executor.hpp> <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/parallel_group.hpp>
  <boost/asio/io_context.hpp> <boost/asio/posix/stream_descriptor.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_future.hpp>
  <fmt/format.h>)
set(VIMO_TEST_PCH_HEADERS ${VIMO_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# vimo_precompile(<target> HEADERS <headers>…): <target> makes the precompiled header.
# vimo_precompile(<target> REUSE_FROM <other>): <target> uses <other>'s, made with the same flags.
function(vimo_precompile target)
  if(NOT VIMO_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "REUSE_FROM" "HEADERS" ${ARGN})
  if(ARG_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
  endif()
endfunction()
