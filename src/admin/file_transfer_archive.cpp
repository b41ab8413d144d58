#include "src/admin/file_transfer_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "src/admin/file_transfer_paths.h"
#include "src/base/error_context.h"
#include "src/base/unique_fd.h"
#include "src/base/zip_writer.h"

namespace vimo::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderTooLarge = "folder exceeds the 50 MiB download limit; download a subfolder instead";

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Pending {
  fs::path path;
  std::string relative;  // "" for the root
};

// Reads at most `limit` + 1 bytes, so a file that grew past what its size said is noticed.
Result<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return io_error_with_context(errno_code(errno), fmt::format("reading {}", path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return io_error_with_context(errno_code(errno), fmt::format("reading {}", path.string()));
  }
  if (!S_ISREG(st.st_mode)) return error_fmt("unsupported file type at {}", path.string());
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit + 1)));
  char buf[65536];
  while (out.size() <= limit) {
    const std::size_t want = std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(limit + 1 - out.size()));
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error_with_context(errno_code(errno), fmt::format("reading {}", path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> zip_folder_for_download(const fs::path& root) {
  VIMO_TRY(ZipWriter zip, ZipWriter::create());
  const ZipEntryOptions directory{.method = ZipMethod::Store, .unix_mode = S_IFDIR | 0755};
  const ZipEntryOptions file{.method = ZipMethod::Deflate, .deflate_level = 6, .unix_mode = S_IFREG | 0644};
  std::uint64_t total = 0;
  std::vector<Pending> stack{{root, ""}};
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(current.path.c_str()));
    if (!dir) return io_error_with_context(errno_code(errno), fmt::format("listing {}", current.path.string()));
    while (true) {
      errno = 0;
      const dirent* d = ::readdir(dir.get());
      if (d == nullptr) {
        if (errno != 0) return io_error_with_context(errno_code(errno), "reading directory entry");
        break;
      }
      const std::string name(d->d_name);
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return io_error_with_context(errno_code(errno), "stat directory entry");
      }
      const fs::path path = current.path / name;
      const std::string relative = current.relative.empty() ? name : current.relative + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        VIMO_CHECK(zip.add_directory(relative, directory).with_context([&] {
          return fmt::format("adding directory {} to archive", relative);
        }));
        stack.push_back({path, relative});
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // links, devices, sockets, FIFOs
      // The size the file says it has is checked before a byte of it is read.
      if (static_cast<std::uint64_t>(st.st_size) > kMaxDownloadBytes - total) {
        return error_from_message(std::string(kFolderTooLarge));
      }
      VIMO_TRY(std::string bytes, read_bounded(path, kMaxDownloadBytes - total));
      total += bytes.size();
      if (total > kMaxDownloadBytes) return error_from_message(std::string(kFolderTooLarge));
      VIMO_CHECK(zip.start_entry(relative, file).with_context([&] {
        return fmt::format("adding {} to archive", path.string());
      }));
      VIMO_CHECK(zip_entry_write(zip, bytes).with_context([&] {
        return fmt::format("writing {} into archive", path.string());
      }));
    }
  }
  return zip.finish().context("finalizing zip archive");
}

}  // namespace vimo::files
