// The state of one chunked upload in progress, as the service core holds it in `file_transfers`.
#pragma once

#include <filesystem>

namespace vimo {

struct UploadState {
  std::filesystem::path partial_file;  // removed when the upload is finished as failed
};

}  // namespace vimo
