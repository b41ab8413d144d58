// A folder packed as a ZIP archive for download, built in memory in one blocking call.
#pragma once

#include <filesystem>
#include <string>

#include "src/base/error.h"

namespace vimo::files {

// The folder's contents (not the folder itself), walked depth first: directories as "name/"
// entries (stored, 0755), regular files read whole (Deflate 6, 0644), every entry dated
// 1980-01-01; links, devices, sockets and FIFOs are skipped. A file whose size would bring the
// running total past `kMaxDownloadBytes` fails the whole archive before it is read ("folder
// exceeds the 50 MiB download limit; download a subfolder instead"). Blocking.
Result<std::string> zip_folder_for_download(const std::filesystem::path& root);

}  // namespace vimo::files
