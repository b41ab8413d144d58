#include "src/lifecycle/app_bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/error_context.h"
#include "src/base/file_write.h"
#include "src/platform/process.h"

namespace vimo::install {
namespace {

constexpr std::string_view kInfoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>CFBundleName</key><string>VimoAgent</string>\n"
    "    <key>CFBundleDisplayName</key><string>Vimo Agent</string>\n"
    "    <key>CFBundleIdentifier</key><string>com.vimo.agent</string>\n"
    "    <key>CFBundleVersion</key><string>1</string>\n"
    "    <key>CFBundleShortVersionString</key><string>1.0</string>\n"
    "    <key>CFBundlePackageType</key><string>APPL</string>\n"
    "    <key>CFBundleExecutable</key><string>vimo-agent</string>\n"
    "    <key>LSUIElement</key><true/>\n"
    "    <key>NSScreenCaptureDescription</key><string>Vimo RMM needs Screen Recording access to stream your "
    "desktop to remote operators.</string>\n"
    "</dict>\n"
    "</plist>\n";

constexpr std::string_view kEntitlements =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>com.apple.security.cs.disable-library-validation</key>\n"
    "    <true/>\n"
    "</dict>\n"
    "</plist>\n";

// Looks the identity up in the System keychain by name and creates it when missing. The one-time
// PKCS#12 password lives only in a shell variable; openssl reads it from its environment and
// security from its standard input.
constexpr std::string_view kIdentityScript = R"SCRIPT(set -euo pipefail
SIGNING_NAME="Vimo RMM Local Code Signing"
KEYCHAIN="/Library/Keychains/System.keychain"

find_identity() {
  { security find-certificate -a -Z -c "$SIGNING_NAME" "$KEYCHAIN" 2>/dev/null || true; } |
    awk '/SHA-1 hash:/ && !found { print $3; found = 1 }'
}

fingerprint="$(find_identity)"
if [ -z "$fingerprint" ]; then
  workdir="$(mktemp -d)"
  trap 'rm -rf "$workdir"' EXIT
  cat >"$workdir/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
x509_extensions = ext
prompt = no

[dn]
CN = Vimo RMM Local Code Signing
O = Vimo RMM

[ext]
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
basicConstraints = critical,CA:true
subjectKeyIdentifier = hash
CNF
  password="$(openssl rand -hex 24)"
  openssl req -new -newkey rsa:2048 -nodes -x509 -days 3650 -config "$workdir/openssl.cnf" \
    -keyout "$workdir/key.pem" -out "$workdir/cert.pem" >/dev/null 2>&1
  VIMO_P12_PASSWORD="$password" openssl pkcs12 -export -inkey "$workdir/key.pem" -in "$workdir/cert.pem" \
    -out "$workdir/identity.p12" -passout env:VIMO_P12_PASSWORD >/dev/null 2>&1
  # The command goes to security's interactive mode on a pipe (printf is the shell's own), so the
  # password never stands on a command line that other users can list. Its words are not quoted
  # there: the paths hold no white space (checked) and the password is hexadecimal. A security that
  # ends without reading its input is judged by its own status and by the look-up after it, not by
  # the write that found the pipe closed.
  case "$workdir" in *[[:space:]]*) echo "temporary directory $workdir contains white space" >&2; exit 1 ;; esac
  { trap '' PIPE; printf 'import %s -k %s -P %s -T /usr/bin/codesign\n' "$workdir/identity.p12" "$KEYCHAIN" "$password" 2>/dev/null || true; } |
    security -i >/dev/null
  password=""
  fingerprint="$(find_identity)"
fi

if [ -z "$fingerprint" ]; then
  echo "persistent Vimo code-signing identity unavailable" >&2
  exit 1
fi
printf '%s\n' "$fingerprint"
)SCRIPT";

}  // namespace

std::error_code write_text_file(const std::filesystem::path& file, std::string_view text) {
  return write_whole_file(file, text, O_CREAT | O_TRUNC, 0644);
}

std::string_view info_plist_text() { return kInfoPlist; }
std::string_view entitlements_text() { return kEntitlements; }
std::string_view signing_identity_script() { return kIdentityScript; }

Status prepare_app_bundle(const AppBundleLayout& layout) {
  for (const auto& dir : {layout.executable_dir(), layout.resources_dir()}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return io_error_with_context(ec, fmt::format("creating {}", dir.string()));
  }
  if (auto ec = write_text_file(layout.info_plist(), kInfoPlist)) {
    return io_error_with_context(ec, fmt::format("writing {}", layout.info_plist().string()));
  }
  if (auto ec = write_text_file(layout.entitlements(), kEntitlements)) {
    return io_error_with_context(ec, fmt::format("writing {}", layout.entitlements().string()));
  }
  return {};
}

Result<std::string> ensure_signing_identity() {
  auto done = process::run(process::Command::captured("/bin/bash", {"-c", std::string(kIdentityScript)}));
  if (!done.ok()) {
    return std::move(done).error().context("creating or locating persistent macOS code-signing identity");
  }
  if (!done->status.success()) {
    return error_fmt("persistent macOS code-signing identity failed: {}", process::trimmed_text(done->err));
  }
  std::string fingerprint = process::trimmed_text(done->out);
  if (fingerprint.empty()) {
    return error_from_message("persistent macOS code-signing identity returned an empty fingerprint");
  }
  return fingerprint;
}

std::vector<std::string> codesign_args(std::string_view fingerprint, const std::filesystem::path& path,
                                       const std::optional<std::filesystem::path>& entitlements) {
  std::vector<std::string> args{"--force", "--sign", std::string(fingerprint)};
  if (entitlements) {
    args.emplace_back("--entitlements");
    args.push_back(entitlements->string());
  }
  args.push_back(path.string());
  return args;
}

Status run_codesign(const std::vector<std::string>& args) {
  const std::string path = args.empty() ? std::string("unknown path") : args.back();
  auto done = process::run(process::Command::captured("codesign", args));
  if (!done.ok()) return std::move(done).error().context(fmt::format("running codesign for {}", path));
  if (!done->status.success()) {
    return error_fmt("codesign failed for {}: {}", path, process::trimmed_text(done->err));
  }
  return {};
}

Status sign_app_bundle(const std::filesystem::path& bundle, const std::filesystem::path& executable,
                       const std::optional<std::filesystem::path>& entitlements) {
  VIMO_TRY(std::string fingerprint, ensure_signing_identity());
  // Extended attributes (a quarantine flag, Finder info) would make the signature fail; whether
  // clearing them works does not matter beyond that.
  (void)process::run(process::Command::captured("xattr", {"-cr", bundle.string()}));
  VIMO_CHECK(run_codesign(codesign_args(fingerprint, executable, entitlements)));
  VIMO_CHECK(run_codesign(codesign_args(fingerprint, bundle, std::nullopt)));
  auto verify =
      process::run(process::Command::captured("codesign", {"--verify", "--deep", "--strict", bundle.string()}));
  if (!verify.ok()) return std::move(verify).error().context("verifying signed macOS app bundle");
  if (!verify->status.success()) {
    return error_fmt("codesign verification failed: {}", process::trimmed_text(verify->err));
  }
  return {};
}

}  // namespace vimo::install
