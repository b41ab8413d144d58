#include "src/admin/file_transfer_browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "shared/records/text_form.h"
#include "src/admin/file_transfer_listing.h"
#include "src/admin/file_transfer_paths.h"
#include "src/base/error_context.h"
#include "src/base/unicode_space.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8_lossy.h"
#include "src/platform/path_walk.h"

namespace vimo::files {

namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

std::string quoted_path(std::string_view text) {
  std::string out;
  append_quoted_text(out, text);
  return out;
}

RemoteFsEntry entry_of(int dir_fd, const char* raw_name) {
  RemoteFsEntry entry;
  entry.name = utf8_lossy(raw_name);
  struct stat st {};
  if (::fstatat(dir_fd, raw_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return entry;
  entry.is_dir = S_ISDIR(st.st_mode);
  entry.size_bytes = entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) entry.modified_unix_secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  return entry;
}

Result<std::vector<RemoteFsEntry>> list_blocking(const std::string& path) {
  Result<DirHandle> opened = open_listing(path);
  if (!opened.ok()) return std::move(opened).error().context(fmt::format("listing {}", path));
  DirHandle dir = std::move(opened).value();
  std::vector<RemoteFsEntry> entries;
  while (true) {
    VIMO_TRY(const dirent* d, next_entry(dir.get()));
    if (d == nullptr) break;
    entries.push_back(entry_of(::dirfd(dir.get()), d->d_name));
  }
  sort_remote_entries(entries);
  return entries;
}

// The name lower-cased code point by code point (simple Unicode case mapping).
std::string lower_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const CodePoint cp = code_point_at(name, i);
    const auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(cp.value));
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(lower, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    i += cp.length;
  }
  return out;
}

// Whether the path names the root however it is written ("/", "//", "/./").
bool is_root(std::string_view path) {
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t next = path.find('/', i);
    const std::string_view piece = path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    if (!piece.empty() && piece != ".") return false;
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return true;
}

Status delete_blocking(const std::string& path, bool recursive) {
  if (is_root(path)) return error_fmt("refusing to delete root path: {}", quoted_path(path));
  // The name itself is removed (a link, never its target), relative to its checked directory.
  Result<platform::WalkedName> walked = platform::walk_to_name(path, {.follow_last = false});
  if (!walked.ok()) return std::move(walked).error().context("stat " + quoted_path(path));
  const platform::WalkedName at = std::move(walked).value();
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return io_error_with_context(errno_code(errno), "stat " + quoted_path(path));
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    if (::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0) {
      return io_error_with_context(errno_code(errno), "removing file " + path);
    }
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    if (!recursive) return error_fmt("{} is a directory; pass recursive=true to delete it", path);
    VIMO_CHECK(platform::remove_tree_at(at.dir.get(), at.name).context("removing directory tree " + path));
    return {};
  }
  return error_fmt("unsupported file type at {}", path);
}

}  // namespace

std::vector<std::string> file_browser_roots() {
  std::vector<std::string> roots{"/"};
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (!home.empty() && home != "/") roots.push_back(utf8_lossy(home));
  return roots;
}

void sort_remote_entries(std::vector<RemoteFsEntry>& entries) {
  std::vector<std::pair<std::string, RemoteFsEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    std::string key = lower_key(e.name);
    keyed.emplace_back(std::move(key), std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].second);
}

Task<Result<std::vector<RemoteFsEntry>>> list_remote_dir(boost::asio::thread_pool& pool, std::string path) {
  VIMO_CO_CHECK(validate_absolute_path(path));
  co_return co_await on_pool<std::vector<RemoteFsEntry>>(pool, [&] { return list_blocking(path); });
}

Task<Status> make_remote_dir(boost::asio::thread_pool& pool, std::string path) {
  VIMO_CO_CHECK(validate_absolute_path(path));
  co_return co_await on_pool<void>(pool, [&]() -> Status {
    Result<UniqueFd> made = platform::open_walked_dir(path, {.create_dirs = true});
    if (!made.ok()) return std::move(made).error().context("creating directory " + path);
    return {};
  });
}

Task<Status> delete_remote_path(boost::asio::thread_pool& pool, std::string path, bool recursive) {
  VIMO_CO_CHECK(validate_absolute_path(path));
  co_return co_await on_pool<void>(pool, [&] { return delete_blocking(path, recursive); });
}

}  // namespace vimo::files
