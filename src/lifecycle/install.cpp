#include "src/lifecycle/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "src/base/error_context.h"
#include "src/base/utf8_lossy.h"
#include "src/logging/log_paths.h"
#include "src/logging/logging.h"
#include "src/platform/current_exe.h"
#include "src/platform/process.h"

namespace vimo::install {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::install";

constexpr std::string_view kPlistPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Copies the executable next to the destination and renames it into place, so that a running copy
// of the old executable is never overwritten in place.
std::error_code copy_executable(const fs::path& source, const fs::path& dest) {
  fs::path staging = dest;
  staging += ".installing";
  std::error_code ec;
  fs::copy_file(source, staging, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(staging, dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staging, ignored);
  }
  return ec;
}

// Removes one installed path: a link as a link, a directory with its contents, else a file.
void remove_installed(const fs::path& path) {
  std::error_code ec;
  struct stat st {};
  const bool is_link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (is_link) {
    if (::unlink(path.c_str()) != 0) ec = {errno, std::generic_category()};
  } else if (fs::is_directory(path, ec)) {
    fs::remove_all(path, ec);
  } else {
    ec.clear();
    if (::unlink(path.c_str()) != 0) ec = {errno, std::generic_category()};
  }
  if (!ec) {
    VIMO_INFO(kLogTarget, "removed", log::disp("path", path.string()));
  } else if (ec == std::errc::no_such_file_or_directory) {
    VIMO_INFO(kLogTarget, "already absent", log::disp("path", path.string()));
  } else {
    VIMO_WARN(kLogTarget, "failed to remove", log::disp("path", path.string()), log::disp("error", io_error_text(ec)));
  }
}

}  // namespace

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string launchdaemon_plist(const fs::path& executable, const std::optional<fs::path>& config) {
  std::string text(kPlistPrologue);
  auto entry = [&](std::string_view key, std::string_view value_line) {
    text += fmt::format("    <key>{}</key>\n    {}\n", key, value_line);
  };
  auto string_element = [](std::string_view value) { return fmt::format("<string>{}</string>", xml_escape(value)); };
  entry("Label", string_element(kLaunchdLabel));
  text += "    <key>ProgramArguments</key>\n    <array>\n";
  std::vector<std::string> args{executable.string(), "run"};
  if (config) {
    args.emplace_back("--config");
    args.push_back(config->string());
  }
  for (const auto& a : args) text += fmt::format("        {}\n", string_element(a));
  text += "    </array>\n";
  entry("RunAtLoad", "<true/>");
  entry("KeepAlive", "<true/>");
  entry("StandardOutPath", string_element(kServiceLogPath));
  entry("StandardErrorPath", string_element(kServiceErrorLogPath));
  text += "</dict>\n</plist>\n";
  return text;
}

bool is_app_bundle_binary(const fs::path& path, const fs::path& bundle_executable) {
  return std::equal(path.begin(), path.end(), bundle_executable.begin(), bundle_executable.end());
}

Status require_root(std::string_view subcommand) {
  if (::geteuid() == 0) return {};
  return error_fmt(
      "vimo-agent {} requires root (LaunchDaemon {} touches /Library/LaunchDaemons and /usr/local/bin). "
      "Re-run with sudo.",
      subcommand, subcommand);
}

Status launchctl_bootstrap(const fs::path& plist) {
  auto done = process::run(process::Command::captured("launchctl", {"bootstrap", "system", plist.string()}));
  if (!done.ok()) return std::move(done).error().context("running launchctl bootstrap");
  if (done->status.success()) return {};
  std::string err = utf8_lossy(done->err);
  std::string lower = err;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (err.find("already bootstrapped") != std::string::npos || lower.find("already loaded") != std::string::npos) {
    VIMO_INFO(kLogTarget, "LaunchDaemon already bootstrapped; kickstarting to pick up changes");
    return process::run_checked_command("launchctl", {"kickstart", "-k", std::string(kServiceTarget)});
  }
  return error_fmt("launchctl bootstrap system {} failed: {}", plist.string(), err);
}

std::string install_summary(const InstallLayout& layout) {
  return fmt::format(
      "Vimo Agent installed as a LaunchDaemon ({}).\n"
      "App bundle: {}\n"
      "Binary:     {}\n"
      "Plist:      {}\n"
      "\n"
      "\u26A0\uFE0F  IMPORTANT: Open System Settings \u2192 Privacy & Security \u2192\n"
      "   Screen Recording and enable Vimo Agent.\n"
      "   Also enable it under Accessibility and Input Monitoring.\n"
      "   Then restart the daemon:\n"
      "   sudo launchctl kickstart -k system/com.vimo.agent\n",
      kServiceTarget, layout.bundle.bundle.string(), layout.bundle.executable().string(), layout.plist.string());
}

std::string uninstall_summary(const InstallLayout& layout) {
  return fmt::format("Vimo Agent LaunchDaemon uninstalled.\nRemoved: {}\nRemoved: {}\n", layout.bundle.bundle.string(),
                     layout.plist.string());
}

Status install(const std::optional<fs::path>& binary, const std::optional<fs::path>& config,
               const ExecutableLocator& locate_executable, const InstallLayout& layout) {
  VIMO_CHECK(require_root("install"));
  fs::path source;
  if (binary) {
    source = *binary;
  } else {
    VIMO_TRY(source, locate_executable().context("locating current executable"));
  }

  const fs::path bundle_exe = layout.bundle.executable();
  VIMO_CHECK(prepare_app_bundle(layout.bundle));

  std::error_code canon_ec;
  const fs::path resolved = fs::canonical(source, canon_ec);
  if (!canon_ec && is_app_bundle_binary(resolved, bundle_exe)) {
    VIMO_INFO(kLogTarget, "binary already in place, skipping copy", log::disp("path", bundle_exe.string()));
  } else {
    VIMO_INFO(kLogTarget, "copying agent binary into .app bundle", log::disp("source", source.string()),
              log::disp("dest", bundle_exe.string()));
    if (auto copy_ec = copy_executable(source, bundle_exe)) {
      return io_error_with_context(copy_ec, fmt::format("copying {} -> {}", source.string(), bundle_exe.string()));
    }
    VIMO_CHECK(process::run_checked_command("chmod", {"755", bundle_exe.string()}));
  }

  VIMO_CHECK(sign_app_bundle(layout.bundle.bundle, bundle_exe, layout.bundle.entitlements()));
  VIMO_INFO(kLogTarget, "codesigned .app bundle with persistent endpoint identity",
            log::disp("path", layout.bundle.bundle.string()), log::disp("identity", kSigningIdentityName));

  const fs::path link_dir = layout.link.parent_path();
  std::error_code ec;
  fs::create_directories(link_dir, ec);
  if (ec) return io_error_with_context(ec, fmt::format("creating {}", link_dir.string()));
  // An entry already at the link's path (an earlier link, or anything else) is left as it is.
  fs::create_symlink(bundle_exe, layout.link, ec);
  VIMO_INFO(kLogTarget, "created compatibility symlink", log::disp("symlink", layout.link.string()),
            log::disp("target", bundle_exe.string()));

  const std::string plist = launchdaemon_plist(bundle_exe, config);
  VIMO_INFO(kLogTarget, "writing LaunchDaemon plist", log::disp("path", layout.plist.string()));
  if (auto write_ec = write_text_file(layout.plist, plist)) {
    return io_error_with_context(write_ec, fmt::format("writing {}", layout.plist.string()));
  }
  VIMO_CHECK(process::run_checked_command("chmod", {"644", layout.plist.string()}));
  VIMO_CHECK(process::run_checked_command("chown", {"root:wheel", layout.plist.string()}));

  VIMO_INFO(kLogTarget, fmt::format("bootstrapping LaunchDaemon {}", kServiceTarget));
  VIMO_CHECK(launchctl_bootstrap(layout.plist));

  print_stdout(install_summary(layout));
  return {};
}

Status uninstall(const InstallLayout& layout) {
  VIMO_CHECK(require_root("uninstall"));
  VIMO_INFO(kLogTarget, "booting out LaunchDaemon", log::disp("target", kServiceTarget));
  auto done = process::run(process::Command::captured("launchctl", {"bootout", std::string(kServiceTarget)}));
  if (!done.ok()) return std::move(done).error().context("running launchctl bootout");
  if (!done->status.success()) {
    std::string err = utf8_lossy(done->err);
    if (err.find("Could not find specified service") != std::string::npos ||
        err.find("No such process") != std::string::npos) {
      VIMO_INFO(kLogTarget, "LaunchDaemon was not loaded; nothing to boot out");
    } else {
      VIMO_WARN(kLogTarget, "launchctl bootout reported an error (continuing with file removal)",
                log::disp("stderr", err));
    }
  }
  for (const auto& path : {layout.plist, layout.bundle.bundle, layout.link}) remove_installed(path);
  print_stdout(uninstall_summary(layout));
  return {};
}

}  // namespace vimo::install

namespace vimo {

Status install_launchdaemon(const std::optional<std::filesystem::path>& binary,
                            const std::optional<std::filesystem::path>& config) {
  return install::install(binary, config, &current_executable);
}

Status uninstall_launchdaemon() { return install::uninstall(); }

Status print_launchdaemon_plist() {
  install::print_stdout(install::launchdaemon_plist(std::filesystem::path(install::kBundleExecutable), std::nullopt));
  return {};
}

}  // namespace vimo
