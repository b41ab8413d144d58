// The application bundle the agent is installed in, its two fixed property lists, and its signing
// with the persistent local code-signing identity (so privacy permissions granted to the bundle
// survive reinstallation and updates).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "src/base/error.h"

namespace vimo::install {

inline constexpr std::string_view kBundlePath = "/Applications/VimoAgent.app";
inline constexpr std::string_view kBundleExecutable = "/Applications/VimoAgent.app/Contents/MacOS/vimo-agent";
inline constexpr std::string_view kEntitlementsPath =
    "/Applications/VimoAgent.app/Contents/Resources/vimo-agent.entitlements";
inline constexpr std::string_view kSigningIdentityName = "Vimo RMM Local Code Signing";

// The bundle's layout under its root (the fixed bundle unless a test names another root).
struct AppBundleLayout {
  std::filesystem::path bundle{kBundlePath};

  std::filesystem::path contents() const { return bundle / "Contents"; }
  std::filesystem::path executable_dir() const { return contents() / "MacOS"; }
  std::filesystem::path resources_dir() const { return contents() / "Resources"; }
  std::filesystem::path executable() const { return executable_dir() / "vimo-agent"; }
  std::filesystem::path info_plist() const { return contents() / "Info.plist"; }
  std::filesystem::path entitlements() const { return resources_dir() / "vimo-agent.entitlements"; }
};

// The exact texts of the bundle's information file and entitlements file.
std::string_view info_plist_text();
std::string_view entitlements_text();

// Creates or replaces a file with the text; the failing call's error.
std::error_code write_text_file(const std::filesystem::path& file, std::string_view text);

// Creates the executable and resources directories and writes both fixed files anew.
Status prepare_app_bundle(const AppBundleLayout& layout = {});

// Finds the signing identity, creating it once when absent; its SHA-1 fingerprint.
Result<std::string> ensure_signing_identity();
// The bash script that does it (fixed; the keychain path is the System keychain).
std::string_view signing_identity_script();

// "--force", "--sign", fingerprint, ["--entitlements", path], path to sign.
std::vector<std::string> codesign_args(std::string_view fingerprint, const std::filesystem::path& path,
                                       const std::optional<std::filesystem::path>& entitlements);
// Runs codesign with the arguments; its messages name the last argument.
Status run_codesign(const std::vector<std::string>& args);

// Signs the executable (with the entitlements) and then the bundle with the persistent identity
// and verifies the result.
Status sign_app_bundle(const std::filesystem::path& bundle, const std::filesystem::path& executable,
                       const std::optional<std::filesystem::path>& entitlements);

}  // namespace vimo::install
