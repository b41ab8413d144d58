// Package deployment ordered by the server: the package is downloaded, checked against the SHA-256
// digest the server gave and stored under a unique name in the temporary directory. Deploying it is
// not available on this platform, so the operation then fails with `kDeploymentUnsupported`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "src/base/error.h"
#include "src/base/runtime.h"

namespace vimo::package {

inline constexpr std::chrono::seconds kDownloadTimeout{120};
// The largest body accepted; it streams to a private part file while it is hashed.
inline constexpr std::uint64_t kMaxPackageBytes = 2ull << 30;
inline constexpr std::string_view kFallbackName = "package.bin";
inline constexpr std::string_view kDeploymentUnsupported =
    "package deployment is only implemented for the Windows agent today";

struct PackageOptions {
  // The total time of the request, from connecting to the last byte of the body.
  std::chrono::milliseconds timeout{kDownloadTimeout};
  // Where the package is stored; when absent the temporary directory: TMPDIR, else the per-user
  // temporary directory the system reports, else /tmp.
  std::optional<std::filesystem::path> directory;
};

// "vimo-package-{uuid}-{name}": a fresh random UUID, then the last segment of the URL's path
// cleaned to ASCII letters, digits, "-", "." and "_" (others become "_"), or "package.bin".
std::string package_local_name(std::string_view url);

// Downloads the package at `url` (https, or a loopback host) into a 0600 part file while hashing
// it, checks the digest, gives the file its name, and fails with `kDeploymentUnsupported`; an
// earlier failure fails with its own error and leaves no file. `args` are for the deployment and
// unused here. The file writes run on `pool`.
Task<Status> install_package(boost::asio::thread_pool& pool, std::string url, std::string sha256,
                             std::vector<std::string> args, PackageOptions options = {});

}  // namespace vimo::package
