#include "src/admin/package_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "src/base/error_context.h"
#include "src/base/file_write.h"
#include "src/base/random_uuid.h"
#include "src/base/unicode_space.h"
#include "src/base/unique_fd.h"
#include "src/logging/logging.h"
#include "src/logging/server_text.h"
#include "src/net/download_url.h"
#include "src/net/http_url.h"
#include "src/platform/temp_dir.h"

namespace vimo::package {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::package";

// The path of an http(s) URL as written (no percent escapes added or decoded), or none when the
// URL does not parse.
std::optional<std::string_view> url_path(std::string_view url) {
  if (!http::parse_url(url).ok()) return std::nullopt;
  const std::string_view target = http::split_url(url)->path_and_query;
  if (!target.starts_with('/')) return std::string_view("/");
  return target.substr(0, target.find('?'));
}

std::string cleaned_name(std::string_view url) {
  std::string_view segment;
  if (auto path = url_path(url); path && path->starts_with('/')) segment = path->substr(path->rfind('/') + 1);
  segment = trim_unicode_space(segment);
  if (segment.empty() || segment == "." || segment == "..") return std::string(kFallbackName);
  std::string out;
  for (std::size_t i = 0; i < segment.size();) {
    const CodePoint cp = code_point_at(segment, i);
    const char c = static_cast<char>(segment[i]);
    const bool keep = cp.length == 1 && cp.valid &&
                      ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_');
    out += keep ? c : '_';
    i += cp.length;
  }
  return out.empty() ? std::string(kFallbackName) : out;
}

std::string random_uuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The secure source failing is not recoverable in any useful way here; the name only has to
    // be unique, so fall back on the process id and time.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(now >> (8 * i));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<unsigned char>(pid >> (8 * i));
  }
  return hyphenated_uuid(uuid_hex_from_bytes(b));
}

fs::path package_directory(const PackageOptions& options) {
  return options.directory.value_or(platform::temporary_directory());
}

}  // namespace

std::string package_local_name(std::string_view url) {
  return fmt::format("vimo-package-{}-{}", random_uuid(), cleaned_name(url));
}

namespace {

// The body goes to a private part file beside the package's name while it is hashed; the part
// file becomes the package only once the digest matches, and is removed on any failure.
class PackageFile {
 public:
  PackageFile(boost::asio::thread_pool& pool, fs::path path)
      : pool_(pool), path_(std::move(path)), part_(path_.parent_path() / ("." + path_.filename().string() + ".part")) {}
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile() {
    if (!kept_) {
      std::error_code ignored;
      fs::remove(part_, ignored);
    }
  }

  const fs::path& path() const { return path_; }

  Task<Status> open() {
    co_return co_await blocking([&]() -> Status {
      fd_.reset(::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd_) return write_error(std::error_code(errno, std::generic_category()));
      return {};
    });
  }
  Task<Status> write(std::string bytes) {
    co_return co_await blocking([&]() -> Status {
      if (auto ec = write_all(fd_.get(), bytes)) return write_error(ec);
      return {};
    });
  }
  // Closes the part file and gives it the package's name.
  Task<Status> keep() {
    co_return co_await blocking([&]() -> Status {
      if (::close(fd_.release()) != 0) return write_error(std::error_code(errno, std::generic_category()));
      if (::rename(part_.c_str(), path_.c_str()) != 0) {
        return write_error(std::error_code(errno, std::generic_category()));
      }
      kept_ = true;
      return {};
    });
  }

 private:
  AgentError write_error(std::error_code ec) const {
    return io_error_with_context(ec, fmt::format("writing package to {}", path_.string()));
  }
  template <typename F>
  Task<Status> blocking(F fn) {
    auto guarded = [&fn]() -> Status {
      try {
        return fn();
      } catch (const std::exception&) {
        return error_from_message("background task failed");
      }
    };
    co_return co_await spawn_blocking(pool_, guarded);
  }

  boost::asio::thread_pool& pool_;
  fs::path path_;
  fs::path part_;
  UniqueFd fd_;
  bool kept_ = false;
};

// One batch of the body into the package's part file, made when the first batch arrives.
Task<Status> write_package_batch(PackageFile& file, bool& opened, std::string batch) {
  if (!opened) {
    VIMO_CO_CHECK(co_await file.open());
    opened = true;
  }
  co_return co_await file.write(std::move(batch));
}

}  // namespace

Task<Status> install_package(boost::asio::thread_pool& pool, std::string url, std::string sha256,
                             std::vector<std::string> /*args*/, PackageOptions options) {
  VIMO_CO_CHECK(check_download_url_length(url, "a package"));
  PackageFile file(pool, package_directory(options) / package_local_name(url));
  bool opened = false;
  const DownloadSink sink = [&](std::string batch) { return write_package_batch(file, opened, std::move(batch)); };
  const VerifiedDownload what{"package", "a package", options.timeout, kMaxPackageBytes, kLogTarget};
  VIMO_CO_CHECK(co_await stream_verified_download(url, sha256, what, sink));
  if (!opened) VIMO_CO_CHECK(co_await file.open());  // an empty package
  VIMO_CO_CHECK(co_await file.keep());
  VIMO_INFO(kLogTarget, "downloaded and verified package", log::server_dbg("url", url),
            log::disp("path", file.path().string()));
  co_return error_from_message(std::string(kDeploymentUnsupported));
}

}  // namespace vimo::package
