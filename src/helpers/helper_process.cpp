#include "src/helpers/helper_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "src/base/file_write.h"
#include "src/base/random_uuid.h"
#include "src/base/utf8_lossy.h"
#include "src/logging/logging.h"
#include "src/platform/current_exe.h"
#include "src/platform/pipe.h"
#include "src/platform/secure_random.h"
#include "src/platform/spawn_descriptors.h"

extern char** environ;

namespace vimo::helpers {

namespace {

constexpr std::string_view kLogTarget = kRemoteHelperLogTarget;

}  // namespace

Result<SecretString> helper_auth_token() {
  std::array<unsigned char, 32> bytes{};
  if (auto ec = platform::secure_random_bytes(bytes.data(), bytes.size())) return AgentError::from_io(ec);
  std::array<unsigned char, 16> first{};
  std::array<unsigned char, 16> second{};
  std::copy(bytes.begin(), bytes.begin() + 16, first.begin());
  std::copy(bytes.begin() + 16, bytes.end(), second.begin());
  std::string a = uuid_hex_from_bytes(first);
  std::string b = uuid_hex_from_bytes(second);
  std::string joined = a + b;
  SecretString token(joined);
  for (std::string* s : {&a, &b, &joined}) secure_zero(s->data(), s->size());
  secure_zero(bytes.data(), bytes.size());
  secure_zero(first.data(), first.size());
  secure_zero(second.data(), second.size());
  return token;
}

std::vector<std::string> helper_launch_arguments(const platform::ConsoleUser& user, const std::string& executable,
                                                 const std::string& device_id, std::uint16_t port,
                                                 const std::filesystem::path& sudo) {
  return {
      "asuser",    std::to_string(user.uid),          sudo.string(), "-u",      user.name, executable, "remote-helper",
      "--connect", fmt::format("127.0.0.1:{}", port), "--device-id", device_id, "--token", "-"};
}

int open_helper_output(const std::filesystem::path& path, std::uint32_t console_uid) {
  // The file lives in a directory everyone may write to: a link planted there must not point the
  // helper's output (written with root's rights until sudo drops them) at another file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat st {};
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                        (st.st_uid == 0 || st.st_uid == console_uid);
    if (usable) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

Result<std::unique_ptr<HelperProcessHandle>> spawn_macos_remote_helper(const std::string& device_id,
                                                                       const SecretString& token, std::uint16_t port,
                                                                       const HelperLaunchOptions& options) {
  std::string executable;
  if (options.executable) {
    executable = options.executable->string();
  } else {
    auto path = current_executable();
    if (!path.ok()) return std::move(path).error().context("locating current executable");
    executable = utf8_lossy(path->string());
  }
  const std::optional<platform::ConsoleUser> user = options.console_user();
  if (!user) return error_from_message("no interactive console user is available for macOS remote desktop");
  const std::string failing = fmt::format("spawning macOS remote helper for {} ({})", user->name, user->uid);

  const std::vector<std::string> args = helper_launch_arguments(*user, executable, device_id, port, options.sudo);
  const std::string program = options.launchctl.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The token line is in the pipe before the child exists, so writing it can neither block nor
  // meet a reader that has gone.
  auto pipe = make_pipe();
  if (!pipe.ok()) return std::move(pipe).error().context(failing);
  {
    std::string line(token.view());
    line += '\n';
    const std::error_code written = write_all(pipe->write.get(), line);
    secure_zero(line.data(), line.size());
    if (written) return AgentError::from_io(written).context(failing);
    pipe->write.reset();
  }
  UniqueFd out(open_helper_output(options.log_path, user->uid));
  UniqueFd err(open_helper_output(options.log_path, user->uid));

  process::SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, pipe->read.get(), 0);
  const int null_fd = out.get() < 0 || err.get() < 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  UniqueFd null_out(null_fd);
  posix_spawn_file_actions_adddup2(&setup.actions, out.get() >= 0 ? out.get() : null_out.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.get() >= 0 ? err.get() : null_out.get(), 2);
  // A session of its own: no terminal for sudo to read from, and a process group to kill.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID);
  process::close_inherited_descriptors(setup.actions, setup.attributes);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) return AgentError::from_io(std::error_code(rc, std::generic_category())).context(failing);

  VIMO_INFO(kLogTarget, "spawned macOS remote helper in console-user session", log::dbg("pid", pid),
            log::dbg("uid", user->uid), log::dbg("username", user->name), log::dbg("log", options.log_path.string()));
  return std::make_unique<HelperProcessHandle>(pid);
}

Task<Result<std::unique_ptr<HelperProcessHandle>>> join_helper_spawn(
    boost::asio::thread_pool& pool, std::string device_id, SecretString token, std::uint16_t port,
    std::shared_ptr<const HelperLaunchOptions> options) {
  auto job = [&]() -> Result<std::unique_ptr<HelperProcessHandle>> {
    return spawn_macos_remote_helper(device_id, token, port, *options);
  };
  std::optional<Result<std::unique_ptr<HelperProcessHandle>>> done;
  std::string failure;
  try {
    done.emplace(co_await spawn_blocking(pool, job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!done) co_return error_from_message(failure).context("helper process spawn task panicked");
  co_return std::move(*done);
}

}  // namespace vimo::helpers
