#include "src/admin/file_transfer_state.h"

#include <system_error>

namespace vimo {

void abort_file_transfer(const std::shared_ptr<UploadState>& transfer) {
  if (!transfer) return;
  std::error_code ignored;
  std::filesystem::remove(transfer->partial_file, ignored);
}

Task<void> FileTransfers::shutdown(const SessionTimings&) {
  auto transfers = co_await take_all(uploads);
  for (auto& [id, transfer] : transfers) abort_file_transfer(transfer);
}

}  // namespace vimo
