// The patch queue's file: the queue of pending installations and the reboot-until-done count,
// mirrored to patch-queue.json beside the configuration file so that they survive a restart of the
// service or of the machine. Private to the agent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "shared/records/patch_queue_record.h"
#include "src/base/error.h"
#include "src/config/config_file.h"

namespace vimo {

// "patch-queue.json" in the configuration file's directory; none when the path has no parent.
std::optional<std::filesystem::path> patch_queue_path(
    const std::filesystem::path& config_path = std::filesystem::path(kDefaultConfigPath));

// The file a save writes first: the same path ending in ".json.tmp".
std::filesystem::path patch_queue_temporary_path(const std::filesystem::path& file);

// The largest file `load_patch_queue` reads.
inline constexpr std::uint64_t kMaxPatchQueueFileBytes = 16 * 1'048'576;

// The stored state, or an empty one: a missing or unreadable file (or one that is not UTF-8) gives
// the empty state silently; one that does not parse is logged ("discarding unreadable patch
// queue"), deleted, and gives the empty state. The file is read without waiting and only when it
// is a regular file (not a link) of at most the cap; anything else is logged ("ignoring unusable
// patch queue file") and left for the next save to replace. Blocking: call it off the runtime.
Persisted load_patch_queue(const std::filesystem::path& file);

// Writes the state, or removes the file when no job is queued. The text goes to the temporary
// file, which is flushed to stable storage and renamed over the file, and the directory is then
// flushed too, so a save made just before a restart survives it. Failures are silent: the previous
// file (or none) stays, and the caller's state stays authoritative.
void save_patch_queue(const Persisted& state, const std::filesystem::path& file);

// The same save with its outcome: success once the file holds the state (or is gone for an empty
// queue), otherwise the failure with its cause ("writing …: No space left on device (os error
// 28)"), the previous file then left in place. Blocking: call it off the runtime.
Status store_patch_queue(const Persisted& state, const std::filesystem::path& file);

}  // namespace vimo
