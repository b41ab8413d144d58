#include "src/admin/file_transfer_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "src/admin/file_transfer_listing.h"
#include "src/admin/file_transfer_paths.h"
#include "src/base/error_context.h"
#include "src/base/unique_fd.h"
#include "src/base/zip_writer.h"

namespace vimo::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderTooLarge = "folder exceeds the 50 MiB download limit; download a subfolder instead";

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// A directory still to visit: its name in its parent, which stays open until then, so the walk
// never resolves a path again and no link swapped in since the listing is followed.
struct Pending {
  std::shared_ptr<UniqueFd> parent;  // null for the root
  std::string name;
  fs::path path;
  std::string relative;  // "" for the root
};

Result<DirHandle> open_pending(const Pending& at) {
  if (!at.parent) return open_listing(at.path.string());
  UniqueFd fd(::openat(at.parent->get(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return AgentError::from_errno(errno);
  return listing_of(std::move(fd));
}

// Reads at most `limit` + 1 bytes, so a file that grew past what its size said is noticed.
Result<std::string> read_bounded(int dir, const char* name, const fs::path& path, std::uint64_t limit) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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
  std::vector<Pending> stack{{nullptr, "", root, ""}};
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    VIMO_TRY(DirHandle dir,
             open_pending(current).with_context([&] { return fmt::format("listing {}", current.path.string()); }));
    current.parent.reset();
    // Its subdirectories are opened through it; a duplicate, since the listing owns its own.
    auto here = std::make_shared<UniqueFd>(::fcntl(::dirfd(dir.get()), F_DUPFD_CLOEXEC, 0));
    if (!*here) return io_error_with_context(errno_code(errno), fmt::format("listing {}", current.path.string()));
    while (true) {
      VIMO_TRY(const dirent* d, next_entry(dir.get()));
      if (d == nullptr) break;
      const std::string name(d->d_name);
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
        stack.push_back({here, name, path, relative});
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // links, devices, sockets, FIFOs
      // The size the file says it has is checked before a byte of it is read.
      if (static_cast<std::uint64_t>(st.st_size) > kMaxDownloadBytes - total) {
        return error_from_message(std::string(kFolderTooLarge));
      }
      VIMO_TRY(std::string bytes, read_bounded(::dirfd(dir.get()), d->d_name, path, kMaxDownloadBytes - total));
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
