// The chunked uploads of one server session that are still open, keyed by transfer id exactly as
// the server sent it. The lock is held across a start's checks and the creation of its part file,
// and across each chunk write.
#pragma once

#include <string>
#include <unordered_map>

#include <boost/asio/thread_pool.hpp>

#include "src/admin/file_transfer_upload.h"
#include "src/base/async_sync.h"
#include "src/base/session_feature.h"

namespace vimo {

class FileTransfers final : public SessionFeature {
 public:
  // `pool` runs the file work of finishing the uploads left open at teardown.
  explicit FileTransfers(boost::asio::thread_pool& pool) : pool_(pool) {}

  // Every open upload is finished as failed: its part file is removed; nothing is reported.
  Task<void> shutdown(const SessionTimings& timings) override;

  Locked<std::unordered_map<std::string, files::FileTransferState>> transfers;

 private:
  boost::asio::thread_pool& pool_;
};

}  // namespace vimo
