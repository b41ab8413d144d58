#include "src/platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "src/base/file_write.h"
#include "src/base/unique_fd.h"
#include "src/platform/full_fsync.h"
#include "src/platform/rename_no_replace.h"
#include "src/platform/secure_random.h"

namespace vimo::platform {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

ReplaceFailure io_failure(ReplaceStep step, std::error_code code, const std::string& temp_name) {
  return ReplaceFailure{step, AgentError::from_io(code), temp_name};
}

}  // namespace

Result<void, ReplaceFailure> replace_file_atomically(int dirfd, const std::string& name, std::string_view bytes,
                                                     const ReplaceOptions& options) {
  auto fault = [&](ReplaceStep step) { return options.fault ? options.fault(step) : std::error_code(); };

  std::uint64_t random = 0;
  if (auto ec = secure_random_bytes(&random, sizeof random)) return io_failure(ReplaceStep::TempName, ec, "");
  const std::string temp_name = fmt::format(".{}.{:016x}.tmp", name, random);

  if (auto ec = fault(ReplaceStep::CreateTemp)) return io_failure(ReplaceStep::CreateTemp, ec, temp_name);
  UniqueFd fd(::openat(dirfd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!fd.valid()) return io_failure(ReplaceStep::CreateTemp, last_error(), temp_name);

  auto steps = [&]() -> Result<void, ReplaceFailure> {
    int r;
    do {
      r = ::fchmod(fd.get(), options.mode);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return io_failure(ReplaceStep::SetMode, last_error(), temp_name);
    std::error_code ec = fault(ReplaceStep::WriteTemp);
    if (!ec) ec = write_all(fd.get(), bytes);
    if (ec) return io_failure(ReplaceStep::WriteTemp, ec, temp_name);
    ec = fault(ReplaceStep::SyncTemp);
    if (!ec) ec = full_fsync(fd.get());
    if (!ec && ::close(fd.release()) != 0) ec = last_error();
    if (ec) return io_failure(ReplaceStep::SyncTemp, ec, temp_name);

    if (options.before_rename) {
      if (Status s = options.before_rename(temp_name); !s.ok()) {
        return ReplaceFailure{ReplaceStep::BeforeRename, std::move(s).error(), temp_name};
      }
    }
    ec = fault(ReplaceStep::Rename);
    if (!ec && options.replace_existing) {
      if (::renameat(dirfd, temp_name.c_str(), dirfd, name.c_str()) != 0) ec = last_error();
    } else if (!ec) {
      ec = rename_no_replace_at(dirfd, temp_name.c_str(), name.c_str());
    }
    if (ec) return io_failure(ReplaceStep::Rename, ec, temp_name);
    if (!fault(ReplaceStep::SyncDir)) static_cast<void>(full_fsync(dirfd));  // best effort

    if (options.after_rename) {
      if (Status s = options.after_rename(); !s.ok()) {
        return ReplaceFailure{ReplaceStep::AfterRename, std::move(s).error(), temp_name};
      }
    }
    return {};
  };
  auto done = steps();
  if (!done.ok()) {
    fd.reset();
    ::unlinkat(dirfd, temp_name.c_str(), 0);  // gone already once renamed
  }
  return done;
}

}  // namespace vimo::platform
