// The chunked uploads of one server session that are still in progress, keyed by transfer id as
// the server sent it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "src/base/async_sync.h"
#include "src/base/session_feature.h"

namespace vimo {

struct UploadState {
  std::filesystem::path partial_file;  // removed when the upload is finished as failed
};

class FileTransfers final : public SessionFeature {
 public:
  // Every unfinished upload is finished as failed: its partial file is removed.
  Task<void> shutdown(const SessionTimings& timings) override;

  Locked<std::unordered_map<std::string, std::shared_ptr<UploadState>>> uploads;
};

// Finishes an unfinished upload as failed; removes its partial file.
void abort_file_transfer(const std::shared_ptr<UploadState>& transfer);

}  // namespace vimo
