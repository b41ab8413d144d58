#include "src/lifecycle/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "src/base/error_context.h"
#include "src/base/file_write.h"
#include "src/base/sha256.h"
#include "src/base/unique_fd.h"
#include "src/logging/logging.h"
#include "src/logging/server_text.h"
#include "src/net/download_url.h"
#include "src/platform/current_exe.h"
#include "src/platform/process.h"

namespace vimo::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::update";

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return io_error_with_context(std::error_code(errno, std::generic_category()),
                                 fmt::format("renaming {} \u2192 {}", from.string(), to.string()));
  }
  return {};
}

// Everything after the download, which left the verified body at the staged path: preflight,
// swap, re-sign and the watchdog. Blocking.
Status install_downloaded_update(const fs::path& executable, const std::string& build_id, const UpdateLayout& layout) {
  const fs::path staged = staged_path_for(executable);
  VIMO_INFO(kLogTarget, "downloaded and verified update binary", log::server_dbg("build_id", build_id),
            log::disp("path", staged.string()));

  VIMO_CHECK(make_executable(staged));
  VIMO_INFO(kLogTarget, "staged binary is executable", log::server_dbg("build_id", build_id),
            log::disp("path", staged.string()));

  VIMO_CHECK(preflight_staged_agent(staged, layout.preflight_limit));

  const fs::path backup_dir = layout.backup.parent_path();
  std::error_code ec;
  fs::create_directories(backup_dir, ec);
  if (ec) {
    return io_error_with_context(ec, fmt::format("creating macOS update backup directory {}", backup_dir.string()));
  }

  VIMO_TRY(SwapRecord swap, swap_update_artifact(executable, staged, layout.backup, build_id, kSwapLabel));
  resign_after_update(build_id, layout.bundle);

  WatchdogOptions watchdog = layout.watchdog;
  watchdog.executable = executable;
  watchdog.backup = layout.backup;
  auto submitted = submit_restart_watchdog(build_id, watchdog);
  if (!submitted.ok()) {
    // Nobody would restart the service or check the new build: keep running the old one.
    // The failed build goes too: an unsigned executable left beside the old one would break the
    // bundle's signature.
    undo_swap(swap, build_id);
    std::error_code removed;
    fs::remove(staged, removed);
    if (removed) {
      VIMO_WARN(kLogTarget, "failed to remove the staged update", log::server_dbg("build_id", build_id),
                log::disp("path", staged.string()), log::disp("error", io_error_text(removed)));
    }
    resign_after_update(build_id, layout.bundle);
    return std::move(submitted).error();
  }
  return {};
}

}  // namespace

fs::path staged_path_for(const fs::path& executable) {
  std::string text = executable.native();
  text += ".new";
  return fs::path(std::move(text));
}

Status check_update_url(std::string_view url) { return check_download_url(url, "an update"); }

Status preflight_staged_agent(const fs::path& staged, std::chrono::milliseconds limit) {
  auto done = process::run_with_limit(process::Command::captured(staged.string(), {"version"}), limit);
  if (!done.ok()) {
    return std::move(done).error().context(fmt::format("starting staged Linux agent {}", staged.string()));
  }
  if (done->timed_out) {
    const std::string within =
        limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000) : fmt::format("{}ms", limit.count());
    return error_fmt("staged Unix agent did not finish its preflight within {}; it was stopped", within);
  }
  if (done->status.success()) return {};
  const std::string err = process::trimmed_text(done->err);
  const std::string out = process::trimmed_text(done->out);
  return error_fmt("staged Unix agent failed preflight (status {}): {}{}{}", done->status.describe(), err,
                   (!err.empty() && !out.empty()) ? "; " : "", out);
}

Result<SwapRecord> swap_update_artifact(const fs::path& executable, const fs::path& staged, const fs::path& backup,
                                        std::string_view build_id, std::string_view label) {
  SwapRecord swap{executable, staged, backup, false};
  if (exists_no_follow(executable)) {
    if (exists_no_follow(backup)) {
      std::error_code ignored;
      fs::remove(backup, ignored);
    }
    VIMO_CHECK(rename_path(executable, backup));
    swap.backed_up = true;
    VIMO_INFO(kLogTarget, "old Linux update artifact moved aside", log::server_dbg("build_id", build_id),
              log::disp("label", label), log::disp("from", executable.string()), log::disp("to", backup.string()));
  }
  if (auto moved = rename_path(staged, executable); !moved.ok()) {
    // Leave no empty executable path behind: the old build goes back where it was.
    if (swap.backed_up && ::rename(backup.c_str(), executable.c_str()) != 0) {
      VIMO_WARN(kLogTarget, "failed to move the old agent back after a failed swap",
                log::disp("error", io_error_text(std::error_code(errno, std::generic_category()))),
                log::disp("path", executable.string()));
    }
    return std::move(moved).error();
  }
  VIMO_INFO(kLogTarget, "new Linux update artifact in place", log::server_dbg("build_id", build_id),
            log::disp("label", label), log::disp("path", executable.string()));
  return swap;
}

void undo_swap(const SwapRecord& swap, std::string_view build_id) {
  if (auto moved = rename_path(swap.executable, swap.staged); !moved.ok()) {
    VIMO_WARN(kLogTarget, "failed to move the new agent aside", log::server_dbg("build_id", build_id),
              log::error_field(moved.error()));
    return;
  }
  if (swap.backed_up) {
    if (auto restored = rename_path(swap.backup, swap.executable); !restored.ok()) {
      VIMO_WARN(kLogTarget, "failed to restore the old agent", log::server_dbg("build_id", build_id),
                log::error_field(restored.error()));
      return;
    }
  }
  VIMO_INFO(kLogTarget, "update undone; the old agent is back in place", log::server_dbg("build_id", build_id),
            log::disp("path", swap.executable.string()));
}

void resign_after_update(std::string_view build_id, const install::AppBundleLayout& bundle) {
  const fs::path entitlements = bundle.entitlements();
  if (auto ec = install::write_text_file(entitlements, install::entitlements_text())) {
    VIMO_WARN(kLogTarget, "failed to write macOS signing entitlements", log::disp("error", io_error_text(ec)),
              log::disp("path", entitlements.string()));
  }
  auto signed_bundle = install::sign_app_bundle(bundle.bundle, bundle.executable(), entitlements);
  if (signed_bundle.ok()) {
    VIMO_INFO(kLogTarget, "re-signed .app bundle after update with persistent endpoint identity",
              log::server_dbg("build_id", build_id), log::disp("path", bundle.bundle.string()),
              log::disp("identity", install::kSigningIdentityName));
  } else {
    VIMO_WARN(kLogTarget, "persistent codesign failed; existing TCC grants may not bind to the updated binary",
              log::server_dbg("build_id", build_id), log::error_field(signed_bundle.error()));
  }
}

namespace {

// One batch of the body into the staged file, written on the blocking pool.
Task<Status> write_staged_batch(boost::asio::thread_pool& pool, int fd, const fs::path& staged, std::string batch) {
  auto write = [&]() -> Status {
    if (auto ec = write_all(fd, batch)) {
      return io_error_with_context(ec, fmt::format("writing staged update to {}", staged.string()));
    }
    return {};
  };
  co_return co_await spawn_blocking(pool, write);
}

}  // namespace

Task<Status> download_agent_update(boost::asio::thread_pool& pool, std::string url, std::string build_id,
                                   std::string sha256, UpdateLayout layout) {
  VIMO_CO_CHECK(check_download_url_length(url, "an update"));
  VIMO_INFO(kLogTarget, "applying agent self-update", log::server_dbg("build_id", build_id),
            log::server_dbg("url", url));

  fs::path executable;
  if (layout.executable) {
    executable = *layout.executable;
  } else {
    VIMO_CO_TRY(executable, std::move(current_executable()).context("locating current executable"));
  }

  // The body goes to the staged file as it arrives, so memory stays flat whatever its size; the
  // file is only used once the digest has matched.
  const fs::path staged = staged_path_for(executable);
  auto opened = co_await spawn_blocking(pool, [&]() -> Result<UniqueFd> {
    UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
    if (!fd) {
      return io_error_with_context(std::error_code(errno, std::generic_category()),
                                   fmt::format("writing staged update to {}", staged.string()));
    }
    return fd;
  });
  VIMO_CO_TRY(UniqueFd file, std::move(opened));
  const DownloadSink write_batch = [&](std::string batch) {
    return write_staged_batch(pool, file.get(), staged, std::move(batch));
  };
  const VerifiedDownload what{"update", "an update", layout.timeout, layout.max_bytes, kLogTarget};
  Status fetched = co_await stream_verified_download(url, sha256, what, write_batch);
  Status closed = co_await spawn_blocking(pool, [&]() -> Status {
    if (::close(file.release()) == 0) return {};
    return io_error_with_context(std::error_code(errno, std::generic_category()),
                                 fmt::format("writing staged update to {}", staged.string()));
  });
  if (fetched.ok() && !closed.ok()) fetched = std::move(closed);
  if (!fetched.ok()) {
    // Part of a body, or one that failed its check, is never left where it could be run.
    co_await spawn_blocking(pool, [&] {
      std::error_code ignored;
      fs::remove(staged, ignored);
    });
    co_return fetched;
  }

  co_return co_await spawn_blocking(
      pool, [&]() -> Status { return install_downloaded_update(executable, build_id, layout); });
}

void remove_stale_update_artifacts(const std::optional<fs::path>& executable) {
  fs::path exe;
  if (executable) {
    exe = *executable;
  } else {
    auto found = current_executable();
    if (!found.ok()) return;
    exe = std::move(*found);
  }
  const fs::path staged = staged_path_for(exe);
  if (!exists_no_follow(staged)) return;
  std::error_code ec;
  fs::remove(staged, ec);
  if (ec) {
    VIMO_WARN(kLogTarget, "failed to remove stale update artifact", log::disp("error", io_error_text(ec)),
              log::disp("path", staged.string()));
  } else {
    VIMO_INFO(kLogTarget, "removed stale update artifact", log::disp("path", staged.string()));
  }
}

}  // namespace vimo::update
