#include "src/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "shared/base/utf8.h"
#include "src/base/error_context.h"
#include "src/base/file_write.h"
#include "src/base/unique_fd.h"
#include "src/config/bounded_read.h"
#include "src/config/config_toml.h"
#include "src/platform/file_replace.h"

namespace vimo {

namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

AgentError system_error() { return AgentError::from_io(last_error()); }

bool running_as_root() { return ::geteuid() == 0; }

template <typename F>
int retry_eintr(F&& call) {
  int r;
  do {
    r = call();
  } while (r != 0 && errno == EINTR);
  return r;
}

// A path given to the system must not hold a NUL byte.
Status check_no_nul(const fs::path& path) {
  if (path.native().find('\0') == std::string::npos) return {};
  return AgentError::from_source("file name contained an unexpected NUL byte", {},
                                 std::make_error_code(std::errc::invalid_argument));
}

Result<UniqueFd> open_directory(const fs::path& dir) {
  VIMO_CHECK(check_no_nul(dir));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system_error();
  return UniqueFd(fd);
}

// Steps 2 to 5 of securing the agent's own directory, on its open descriptor.
Status secure_dir_fd(int fd) {
  if (retry_eintr([&] { return ::fchmod(fd, 0700); }) != 0) return system_error();
  if (running_as_root() && ::fchown(fd, 0, 0) != 0) return system_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error();
  if (S_ISLNK(st.st_mode)) return error_from_message("config parent directory is a symlink");
  if ((st.st_mode & 0777) != 0700) {
    return error_fmt("config parent directory permissions must be {:o}", 0700);
  }
  if (running_as_root()) {
    if (st.st_uid != 0) return error_from_message("config parent directory is not owned by root");
  } else if (st.st_uid != ::geteuid()) {
    return error_from_message("config parent directory is not owned by the effective user");
  }
  return {};
}

Result<UniqueFd> secure_dedicated_dir(const fs::path& dir) {
  auto opened = open_directory(dir);
  if (!opened.ok()) {
    return std::move(opened).with_context(
        [&] { return fmt::format("opening dedicated config directory {}", dir.string()); });
  }
  VIMO_CHECK(secure_dir_fd(opened->get()));
  return std::move(opened).value();
}

// Validates the configuration directory and gives its descriptor for the steps that follow.
Result<UniqueFd> validate_parent_dir(const fs::path& dir) {
  if (is_dedicated_config_dir(dir)) return secure_dedicated_dir(dir);
  auto opened = open_directory(dir);
  if (!opened.ok()) {
    return std::move(opened).with_context(
        [&] { return fmt::format("opening config parent directory {}", dir.string()); });
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return system_error();
  if (S_ISLNK(st.st_mode)) return error_from_message("config parent directory is a symlink");
  if ((st.st_mode & 0022) != 0) {
    return error_from_message("custom config parent directory is group or world writable");
  }
  if (running_as_root()) {
    if (st.st_uid != 0) return error_from_message("custom config parent directory is not owned by root");
  } else if (st.st_uid != ::geteuid()) {
    return error_from_message("custom config parent directory is not owned by the effective user");
  }
  return std::move(opened).value();
}

// Where a configuration path points: the directory to check and open (the path's parent, or "."
// for a bare file name) and the file's name in it.
struct Location {
  fs::path dir;
  bool has_parent = false;
  std::string name;
  fs::path file;
};

Result<Location> locate(const fs::path& path) {
  VIMO_CHECK(check_no_nul(path));
  Location loc;
  loc.file = path;
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return error_fmt("agent config path {} does not name a file", path.string());
  }
  loc.name = name.string();
  loc.has_parent = !path.parent_path().empty();
  loc.dir = loc.has_parent ? path.parent_path() : fs::path(".");
  return loc;
}

// Opens `name` in the checked directory and repairs and verifies it (re-securing the directory
// first when it is the agent's own).
Status open_config_at(int dirfd, bool dedicated, const fs::path& shown, const std::string& name) {
  if (dedicated) VIMO_CHECK(secure_dir_fd(dirfd));
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return io_error_with_context(last_error(), fmt::format("opening agent config at {}", shown.string()));
  }
  return check_agent_config_file(fd.get());
}

std::error_code injected(const ConfigStorageOptions& options, SaveStep step) {
  if (!options.fault) return {};
  return options.fault(step);
}

// Overwrites a string member of the table before it is dropped (the token must not linger).
void wipe_string_member(toml::table& table, std::string_view key) {
  if (auto* s = table.get_as<std::string>(key)) {
    std::string& text = s->get();
    secure_zero(text.data(), text.size());
  }
}

// The step of a save that a step of the replacement is, where the storage's fault hook names it
// (the replacement's own checks are the storage's, injected there).
std::optional<SaveStep> save_step(platform::ReplaceStep step) {
  using platform::ReplaceStep;
  switch (step) {
    case ReplaceStep::CreateTemp:
      return SaveStep::CreateTemp;
    case ReplaceStep::WriteTemp:
      return SaveStep::WriteTemp;
    case ReplaceStep::SyncTemp:
      return SaveStep::SyncTemp;
    case ReplaceStep::Rename:
      return SaveStep::Rename;
    case ReplaceStep::SyncDir:
      return SaveStep::SyncDir;
    case ReplaceStep::TempName:
    case ReplaceStep::SetMode:
    case ReplaceStep::BeforeRename:
    case ReplaceStep::AfterRename:
      return std::nullopt;
  }
  return std::nullopt;
}

// Steps 7 to 13 of a save: temporary file, checks, rename, checks. `renamed` tells whether the new
// file is in place.
Status replace_config_file(int dirfd, bool dedicated, const Location& loc, const std::string& text,
                           const ConfigStorageOptions& options, bool& renamed) {
  using platform::ReplaceStep;
  auto temp_path = [&](const std::string& temp_name) { return loc.dir / temp_name; };
  auto replacing = [&](const std::string& temp_name) {
    return fmt::format("atomically replacing agent config at {} from {}", loc.file.string(),
                       temp_path(temp_name).string());
  };
  auto check = [&](SaveStep step, const std::string& name, const fs::path& shown) -> Status {
    if (auto ec = injected(options, step)) {
      return io_error_with_context(ec, fmt::format("opening agent config at {}", shown.string()));
    }
    return open_config_at(dirfd, dedicated, shown, name);
  };

  platform::ReplaceOptions replace;
  replace.mode = 0600;
  replace.replace_existing = options.replace_existing;
  replace.fault = [&](ReplaceStep step) -> std::error_code {
    const auto save = save_step(step);
    return save ? injected(options, *save) : std::error_code();
  };
  replace.before_rename = [&](const std::string& temp_name) -> Status {
    VIMO_CHECK(check(SaveStep::CheckTemp, temp_name, temp_path(temp_name)));
    struct stat st {};
    if (!options.replace_existing && ::fstatat(dirfd, loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return io_error_with_context(std::make_error_code(std::errc::file_exists), replacing(temp_name));
    }
    if (::fstatat(dirfd, loc.name.c_str(), &st, 0) == 0) {
      VIMO_CHECK(check(SaveStep::CheckExisting, loc.name, loc.file));
    }
    return {};
  };
  replace.after_rename = [&]() -> Status { return check(SaveStep::CheckFinal, loc.name, loc.file); };

  auto done = platform::replace_file_atomically(dirfd, loc.name, text, replace);
  if (done.ok()) return {};
  platform::ReplaceFailure failure = std::move(done).error();
  renamed = failure.step == ReplaceStep::AfterRename;
  AgentError error = std::move(failure.error);
  switch (failure.step) {
    case ReplaceStep::TempName:
      return error;
    case ReplaceStep::CreateTemp:
      error = std::move(error).context(
          fmt::format("creating secure temp config at {}", temp_path(failure.temp_name).string()));
      break;
    case ReplaceStep::WriteTemp:
      if (error.code() == write_made_no_progress()) {
        error = AgentError::from_source("failed to write whole buffer", {}, std::make_error_code(std::errc::io_error));
      }
      break;
    case ReplaceStep::Rename:
      error = std::move(error).context(replacing(failure.temp_name));
      break;
    case ReplaceStep::SetMode:
    case ReplaceStep::SyncTemp:
    case ReplaceStep::BeforeRename:
    case ReplaceStep::SyncDir:
    case ReplaceStep::AfterRename:
      break;
  }
  return std::move(error).context(fmt::format("securely writing agent config to {}", loc.file.string()));
}

// Steps 3 to 13 of a save, once the token is in the keychain.
Status write_protected_config(int dirfd, bool dedicated, const Location& loc, const AgentConfig& config,
                              std::string_view scheme, const ConfigStorageOptions& options, bool& renamed) {
  VIMO_TRY(std::string text, render_protected_config(config, scheme));
  return replace_config_file(dirfd, dedicated, loc, text, options, renamed);
}

}  // namespace

Result<std::string> render_protected_config(const AgentConfig& config, std::string_view scheme) {
  auto table = agent_config_to_table(config);
  if (!table.ok()) return std::move(table).error().context("serializing agent config");
  wipe_string_member(*table, "device_token");
  table->erase("device_token");
  table->insert_or_assign("device_token_protected", std::string(scheme));
  auto text = render_config_table(*table);
  if (!text.ok()) return std::move(text).error().context("serializing protected agent config");
  return std::move(text).value();
}

bool is_dedicated_config_dir(const fs::path& dir) {
  std::string last = dir.filename().string();
  if (last.empty()) last = dir.parent_path().filename().string();  // "…/vimo/"
  if (last.size() != 4) return false;
  static constexpr std::string_view kName = "vimo";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = last[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

Status check_agent_config_file(int fd) {
  // A FIFO or a device would hang or never end a read, and must not have its mode changed.
  struct stat kind {};
  if (::fstat(fd, &kind) != 0) return system_error();
  if (!S_ISREG(kind.st_mode)) return error_from_message("agent config is not a regular file");
  if (retry_eintr([&] { return ::fchmod(fd, 0600); }) != 0) return system_error();
  if (running_as_root() && ::fchown(fd, 0, 0) != 0) return system_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error();
  if (S_ISLNK(st.st_mode)) return error_from_message("agent config is a symlink");
  if ((st.st_mode & 0777) != 0600) return error_from_message("agent config permissions must be 0600");
  if (running_as_root()) {
    if (st.st_uid != 0) return error_from_message("agent config is not owned by root");
  } else if (st.st_uid != ::geteuid()) {
    return error_from_message("agent config is not owned by the effective user");
  }
  return {};
}

Result<AgentConfig> load_agent_config(const fs::path& path, const ConfigStorageOptions& options) {
  VIMO_TRY(Location loc, locate(path));
  auto reading = [&] { return fmt::format("reading agent config from {}", path.string()); };

  auto dir = validate_parent_dir(loc.dir);
  if (!dir.ok()) {
    return std::move(dir)
        .with_context([&] { return fmt::format("validating agent config parent directory {}", loc.dir.string()); })
        .error();
  }
  UniqueFd fd(::openat(dir->get(), loc.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return io_error_with_context(last_error(), fmt::format("opening agent config at {}", path.string()))
        .context(reading());
  }
  if (Status s = check_agent_config_file(fd.get()); !s.ok()) {
    return std::move(s).with_context(reading).error();
  }
  auto bytes = read_at_most(fd.get(), kMaxAgentConfigBytes);
  if (!bytes.ok()) return std::move(bytes).with_context(reading).error();
  fd.reset();
  if (!is_valid_utf8(as_text(*bytes))) {
    return AgentError::from_source("stream did not contain valid UTF-8", {},
                                   std::make_error_code(std::errc::illegal_byte_sequence))
        .context(reading());
  }

  auto parsed = load_config_table(as_text(*bytes));
  bytes->clear();
  if (!parsed.ok()) return std::move(parsed).context("parsing agent config").error();
  toml::table& table = *parsed;
  struct Wipe {
    toml::table& t;
    ~Wipe() { wipe_string_member(t, "device_token"); }
  } wipe{table};

  const auto* device_id = table.get_as<std::string>("device_id");
  if (device_id == nullptr) return error_from_message("agent config is missing device_id");

  bool was_protected = false;
  SecretString token;
  if (const toml::node* protected_token = table.get("device_token_protected")) {
    was_protected = true;
    if (table.contains("device_token")) {
      return error_from_message("agent config contains both plaintext and protected device tokens");
    }
    const auto* scheme = protected_token->as_string();
    if (scheme == nullptr) return error_from_message("protected device token must be a string");
    auto read = read_device_token_from_keychain(device_id->get(), scheme->get(), options.keychain);
    if (!read.ok()) return std::move(read).context("unprotecting device token").error();
    token = std::move(read).value();
    table.erase("device_token_protected");
    // The token itself goes into the record below, not through the table.
    table.insert_or_assign("device_token", std::string());
  }

  auto decoded = agent_config_from_table(table);
  if (!decoded.ok()) return AgentError::from_source(decoded.error().text()).context("decoding agent config");
  AgentConfig config = std::move(decoded).value();
  if (was_protected) {
    config.device_token = std::move(token);
    return config;
  }
  Status migrated = save_agent_config(config, path, options);
  if (!migrated.ok()) {
    return std::move(migrated).context("migrating plaintext device token to protected storage").error();
  }
  return config;
}

Status save_agent_config(const AgentConfig& config, const fs::path& path, const ConfigStorageOptions& options) {
  VIMO_TRY(Location loc, locate(path));
  if (loc.has_parent) {
    std::error_code ec = injected(options, SaveStep::CreateDir);
    if (!ec) fs::create_directories(loc.dir, ec);
    if (ec) return io_error_with_context(ec, fmt::format("creating config dir {}", loc.dir.string()));
  }
  auto dir = validate_parent_dir(loc.dir);
  if (!dir.ok()) {
    return std::move(dir).with_context([&] { return fmt::format("securing config dir {}", loc.dir.string()); }).error();
  }
  bool dedicated = is_dedicated_config_dir(loc.dir);

  auto stored = store_device_token_in_keychain(config.device_id, config.device_token.view(), options.keychain);
  if (!stored.ok()) return std::move(stored).context("protecting device token").error();
  ProtectedToken token = std::move(stored).value();

  bool renamed = false;
  Status written = write_protected_config(dir->get(), dedicated, loc, config, token.scheme(), options, renamed);
  if (written.ok() || renamed) {
    // Once the new file is in place it names the new token, so the keychain keeps it even when a
    // check after the rename failed (that failure is still reported).
    token.commit();
    return written;
  }
  Status rolled_back = token.rollback();
  if (!rolled_back.ok()) {
    return std::move(written).with_context([&] {
      return fmt::format("rollback after failed protected config save also failed: {}",
                         rolled_back.error().chain_text());
    });
  }
  return written;
}

std::optional<std::string> configured_log_filter(const fs::path& config) {
  auto loaded = load_agent_config(config);
  if (!loaded.ok()) return std::nullopt;
  return loaded->log_filter;
}

}  // namespace vimo
