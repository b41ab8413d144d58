// The patch scan: which operating-system updates `softwareupdate --list` offers and which Homebrew
// packages `brew outdated --json=v2` lists, as one snapshot for the "patch_scan" report. The scan
// never fails: trouble with the tools becomes the snapshot's error, and only when nothing was found.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/records/patch.h"
#include "src/base/runtime.h"

namespace vimo {

struct PatchScanOptions {
  std::string softwareupdate = "softwareupdate";
  std::string brew = "brew";
  // Past these a listing is killed and "{tool} timed out after {n}s" joins the errors.
  std::chrono::seconds softwareupdate_limit{600};
  std::chrono::seconds brew_limit{300};
};

// The operating-system updates of a `softwareupdate --list` output, in its order.
std::vector<PendingPatch> parse_softwareupdate_list(std::string_view output);

// The formulae and then the casks of a `brew outdated --json=v2` output; nothing for output that is
// empty, not JSON or not an object.
std::vector<PendingPatch> parse_brew_outdated(std::string_view output);

// Runs both listings and blocks until they end (up to their limits).
PatchScanSnapshot scan_macos_patches(const PatchScanOptions& options = {});
// The same as a task: the listings are started on `pool` and awaited without holding a thread.
// (The options have no default: a temporary handed straight to a coroutine is what this compiler
// mishandles.)
Task<PatchScanSnapshot> scan_macos_patches_async(boost::asio::thread_pool& pool, PatchScanOptions options);

}  // namespace vimo
