#include "src/admin/file_transfer_state.h"

#include <utility>

namespace vimo {

Task<void> FileTransfers::shutdown(const SessionTimings&) {
  auto open = co_await take_all(transfers);
  for (auto& [id, transfer] : open) {
    auto finished = co_await files::finish_file_transfer(pool_, std::move(transfer), false);
    (void)finished;
  }
}

}  // namespace vimo
