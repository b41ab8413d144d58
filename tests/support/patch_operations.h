// The patch operations run to their end on the test's thread: the tools start on the patch tool
// pool and are awaited on a private event loop. A tool left running past its limit is not waited
// for; the loop stops with the result.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "src/admin/patch_install.h"

namespace vimo::testing {

inline PatchOutcome run_patch_operation_here(Task<PatchOutcome> body) {
  boost::asio::io_context io;
  std::optional<PatchOutcome> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, PatchOutcome value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline PatchOutcome install_patch(const std::string& patch_id, std::chrono::seconds limit = kPatchOperationLimit) {
  return run_patch_operation_here(install_patch_async(patch_tool_pool(), patch_id, limit));
}

inline PatchOutcome uninstall_patch(const std::string& patch_id, std::chrono::seconds limit = kPatchOperationLimit) {
  return run_patch_operation_here(uninstall_patch_async(patch_tool_pool(), patch_id, limit));
}

}  // namespace vimo::testing
