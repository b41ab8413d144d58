// install / uninstall on the simulated Mac, with its fake launchctl, security, codesign and xattr.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/lifecycle/app_bundle.h"
#include "src/lifecycle/install.h"
#include "src/platform/frameworks/keychain.h"

#include "tests/support/build_paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_deadline.h"

namespace vimo::install {
namespace {

// Each install copies and signs the agent's program (over 100 MB in the sanitizer build) and
// some run it several times.
VIMO_TEST_SUITE_DEADLINE(InstallSandboxTest, 300);

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using vimo::testing::ProcessOutcome;
using vimo::testing::run_agent;
using vimo::testing::run_process;

const fs::path kStandin = "/var/lib/vimo-standin";
const fs::path kKeychain = "/Library/Keychains/System.keychain";
const char* kKeychainTool = "/usr/lib/vimo-sandbox/keychain.py";
const std::string kConfig = "/Library/Application Support/vimo/agent.toml";

using Env = std::map<std::string, std::optional<std::string>>;
// Log lines without colours, so their texts can be matched.
const Env kPlain = {{"NO_COLOR", "1"}};

using vimo::testing::read_file;

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  vimo::testing::write_file(p, text);
}

// The calls a fake tool logged, one line each.
std::vector<std::string> calls(const std::string& tool) {
  std::vector<std::string> out;
  std::ifstream in(kStandin / "tool-calls" / (tool + ".log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t count_calls(const std::string& tool, std::string_view prefix) {
  size_t n = 0;
  for (const auto& c : calls(tool)) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The SHA-1 fingerprints of the keychain's certificates (the fake security's lines in it).
std::vector<std::string> identities() {
  auto listed = run_process({"/usr/bin/python3", kKeychainTool, "list", kKeychain.string()});
  EXPECT_EQ(listed.status, 0);
  std::vector<std::string> out;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find('\t')));
  return out;
}

void remove_identities() {
  for (const auto& sha1 : identities()) {
    EXPECT_EQ(run_process({"/usr/bin/python3", kKeychainTool, "delete", kKeychain.string(), sha1}).status, 0);
  }
}

void set_trusted_apps(const std::string& sha1, std::vector<std::string> apps) {
  std::vector<std::string> argv{"/usr/bin/python3", kKeychainTool, "set-trusted", kKeychain.string(), sha1};
  argv.insert(argv.end(), apps.begin(), apps.end());
  EXPECT_EQ(run_process(argv).status, 0);
}

class InstallSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VIMO_SANDBOX"), "1") << "run inside tests/sandbox/run";
    for (const char* p :
         {"/Applications/VimoAgent.app", "/Library/LaunchDaemons/com.vimo.agent.plist", "/usr/local/bin/vimo-agent",
          "/var/lib/vimo-standin/tool-calls", "/var/lib/vimo-standin/launchd", "/var/lib/vimo-standin/codesign",
          "/var/lib/vimo-standin/xattr"}) {
      fs::remove_all(p);
    }
  }
  void TearDown() override { fs::remove_all("/tmp/vimo-fake-bin"); }

  // A tool on the search path ahead of the simulated Mac's own.
  static Env with_fake_tool(const std::string& name, const std::string& script) {
    write_file("/tmp/vimo-fake-bin/" + name, "#!/bin/bash\n" + script);
    fs::permissions("/tmp/vimo-fake-bin/" + name, fs::perms::owner_all);
    Env env = kPlain;
    env["PATH"] = "/tmp/vimo-fake-bin:" + std::string(std::getenv("PATH"));
    return env;
  }

  static ProcessOutcome install(std::vector<std::string> extra = {}, const Env& env = kPlain) {
    std::vector<std::string> args{"install"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_agent(args, env);
  }
  static ProcessOutcome uninstall() { return run_agent({"uninstall"}, kPlain); }
};

TEST_F(InstallSandboxTest, InstallTwiceThenUninstallTwice) {
  remove_identities();
  write_file(kConfig, "server_url = \"wss://example.invalid\"\n");
  write_file("/var/log/vimo-agent.log", "earlier log\n");

  auto first = install({"--config", kConfig});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, ::testing::EndsWith(install_summary({})));
  EXPECT_THAT(first.out, HasSubstr("copying agent binary into .app bundle"));
  EXPECT_THAT(first.out, HasSubstr("bootstrapping LaunchDaemon system/com.vimo.agent"));

  // The three property lists, as a Mac's reader sees them.
  auto plists = run_process(
      {"/usr/bin/python3", "-c",
       "import plistlib\n"
       "i=plistlib.load(open('/Applications/VimoAgent.app/Contents/Info.plist','rb'))\n"
       "e=plistlib.load(open('/Applications/VimoAgent.app/Contents/Resources/vimo-agent.entitlements','rb'))\n"
       "d=plistlib.load(open('/Library/LaunchDaemons/com.vimo.agent.plist','rb'))\n"
       "print(i['CFBundleIdentifier'], i['CFBundleExecutable'])\n"
       "print(e['com.apple.security.cs.disable-library-validation'])\n"
       "print(d['Label'], d['ProgramArguments'], d['RunAtLoad'], d['KeepAlive'], d['StandardOutPath'])\n"});
  ASSERT_EQ(plists.status, 0) << plists.err;
  EXPECT_EQ(plists.out,
            "com.vimo.agent vimo-agent\n"
            "True\n"
            "com.vimo.agent ['/Applications/VimoAgent.app/Contents/MacOS/vimo-agent', 'run', '--config', "
            "'/Library/Application Support/vimo/agent.toml'] True True /var/log/vimo-agent.log\n");

  struct stat plist_stat {};
  ASSERT_EQ(stat("/Library/LaunchDaemons/com.vimo.agent.plist", &plist_stat), 0);
  EXPECT_EQ(plist_stat.st_mode & 07777, 0644u);
  EXPECT_EQ(plist_stat.st_uid, 0u);
  EXPECT_EQ(plist_stat.st_gid, 0u);
  EXPECT_EQ(fs::status(kBundleExecutable).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(read_file(std::string(kBundleExecutable)), read_file(vimo::testing::agent_binary()));
  EXPECT_EQ(fs::read_symlink("/usr/local/bin/vimo-agent"), fs::path(kBundleExecutable));

  // One identity, with the extensions a code-signing certificate needs.
  auto ids = identities();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(count_calls("security", "import "), 1u);
  auto pem = run_process({"/usr/bin/python3", kKeychainTool, "cert", kKeychain.string(), ids[0]});
  auto text = run_process({"/usr/bin/openssl", "x509", "-noout", "-text"}, {}, pem.out);
  EXPECT_THAT(text.out, HasSubstr("Subject: CN = Vimo RMM Local Code Signing, O = Vimo RMM"));
  EXPECT_THAT(text.out, HasSubstr("Issuer: CN = Vimo RMM Local Code Signing, O = Vimo RMM"));
  EXPECT_THAT(text.out, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature"));
  EXPECT_THAT(text.out, HasSubstr("X509v3 Extended Key Usage: \n                Code Signing"));
  EXPECT_THAT(text.out, HasSubstr("X509v3 Basic Constraints: critical\n                CA:TRUE"));
  EXPECT_THAT(text.out, HasSubstr("X509v3 Subject Key Identifier"));
  EXPECT_THAT(text.out, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_EQ(run_process({"/usr/bin/python3", kKeychainTool, "trusted", kKeychain.string(), ids[0]}).out,
            "/usr/bin/codesign\n");

  // Signed with that identity: the executable with the entitlements, then the bundle without.
  EXPECT_EQ(calls("codesign"),
            (std::vector<std::string>{"--force --sign " + ids[0] + " --entitlements " + std::string(kEntitlementsPath) +
                                          " " + std::string(kBundleExecutable),
                                      "--force --sign " + ids[0] + " " + std::string(kBundlePath),
                                      "--verify --deep --strict " + std::string(kBundlePath)}));
  EXPECT_EQ(run_process({"/usr/bin/codesign", "--verify", "--deep", "--strict", std::string(kBundlePath)}).status, 0);
  EXPECT_EQ(calls("launchctl"),
            (std::vector<std::string>{"bootstrap system /Library/LaunchDaemons/com.vimo.agent.plist"}));
  EXPECT_TRUE(fs::exists(kStandin / "launchd" / "system" / "com.vimo.agent"));
  // No temporary files of the identity's creation are left.
  for (const auto& e : fs::directory_iterator("/tmp"))
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("tmp.")));

  // A second installation reuses the identity and restarts the loaded daemon.
  auto second = install();
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("LaunchDaemon already bootstrapped; kickstarting to pick up changes"));
  EXPECT_EQ(identities(), ids);
  EXPECT_EQ(count_calls("security", "import "), 1u);
  EXPECT_EQ(calls("launchctl").back(), "kickstart -k system/com.vimo.agent");
  auto args =
      run_process({"/usr/bin/python3", "-c",
                   "import plistlib; print(plistlib.load(open('/Library/LaunchDaemons/com.vimo.agent.plist','rb'))"
                   "['ProgramArguments'])"});
  EXPECT_EQ(args.out, "['/Applications/VimoAgent.app/Contents/MacOS/vimo-agent', 'run']\n");

  auto removed = uninstall();
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_THAT(removed.out, ::testing::EndsWith(uninstall_summary({})));
  EXPECT_THAT(removed.out, HasSubstr("booting out LaunchDaemon"));
  EXPECT_FALSE(fs::exists("/Applications/VimoAgent.app"));
  EXPECT_FALSE(fs::exists("/Library/LaunchDaemons/com.vimo.agent.plist"));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/usr/local/bin/vimo-agent")));
  EXPECT_FALSE(fs::exists(kStandin / "launchd" / "system" / "com.vimo.agent"));
  // What uninstall leaves: configuration, identity, logs.
  EXPECT_TRUE(fs::exists(kConfig));
  EXPECT_EQ(identities(), ids);
  EXPECT_EQ(read_file("/var/log/vimo-agent.log"), "earlier log\n");

  auto again = uninstall();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("LaunchDaemon was not loaded; nothing to boot out"));
  for (const char* p :
       {"/Library/LaunchDaemons/com.vimo.agent.plist", "/Applications/VimoAgent.app", "/usr/local/bin/vimo-agent"}) {
    EXPECT_THAT(again.out, HasSubstr(fmt::format("already absent path={}", p)));
  }
  EXPECT_THAT(again.out, ::testing::EndsWith(uninstall_summary({})));
}

TEST_F(InstallSandboxTest, WithoutRootNothingIsTouched) {
  ASSERT_EQ(install().status, 0);
  fs::remove_all(kStandin / "tool-calls");
  for (const char* sub : {"install", "uninstall"}) {
    auto out = run_process(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", vimo::testing::agent_binary(), sub},
        kPlain);
    EXPECT_EQ(out.status, 1) << sub;
    EXPECT_EQ(out.err, fmt::format("Error: vimo-agent {0} requires root (LaunchDaemon {0} touches "
                                   "/Library/LaunchDaemons and /usr/local/bin). Re-run with sudo.\n",
                                   sub));
  }
  EXPECT_FALSE(fs::exists(kStandin / "tool-calls"));
  EXPECT_TRUE(fs::exists("/Library/LaunchDaemons/com.vimo.agent.plist"));
  EXPECT_TRUE(fs::exists(kBundleExecutable));
  // print-launchdaemon-plist needs no root.
  auto print = run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            vimo::testing::agent_binary(), "print-launchdaemon-plist"});
  EXPECT_EQ(print.status, 0);
  EXPECT_EQ(print.out, launchdaemon_plist(fs::path(kBundleExecutable), std::nullopt));
}

TEST_F(InstallSandboxTest, FromTheBundleItselfNothingIsCopied) {
  ASSERT_EQ(install().status, 0);
  for (const char* exe : {"/Applications/VimoAgent.app/Contents/MacOS/vimo-agent", "/usr/local/bin/vimo-agent"}) {
    auto again = run_process({exe, "install"}, kPlain);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(
        again.out,
        HasSubstr("binary already in place, skipping copy path=/Applications/VimoAgent.app/Contents/MacOS/vimo-agent"));
    EXPECT_THAT(again.out, Not(HasSubstr("copying agent binary")));
  }
}

TEST_F(InstallSandboxTest, MissingBinaryFailsTheCopy) {
  auto out = install({"--binary", "/nonexistent/vimo-agent"});
  EXPECT_EQ(out.status, 1);
  EXPECT_THAT(out.err,
              ::testing::StartsWith(
                  "Error: copying /nonexistent/vimo-agent -> /Applications/VimoAgent.app/Contents/MacOS/vimo-agent"));
  EXPECT_THAT(out.err, HasSubstr("No such file or directory (os error 2)"));
  EXPECT_TRUE(calls("codesign").empty());
  EXPECT_FALSE(fs::exists("/Library/LaunchDaemons/com.vimo.agent.plist"));
}

TEST_F(InstallSandboxTest, ConfigPathIsWrittenAsTypedAndEscaped) {
  for (const std::string config : {"./agent.toml", "/tmp/R&D <test>.toml"}) {
    auto out = install({"--config", config});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    auto read =
        run_process({"/usr/bin/python3", "-c",
                     "import plistlib; print(plistlib.load(open('/Library/LaunchDaemons/com.vimo.agent.plist','rb'))"
                     "['ProgramArguments'][-1])"});
    EXPECT_EQ(read.out, config + "\n");
  }
}

TEST_F(InstallSandboxTest, AlreadyLoadedInAnyCaseKickstartsOtherFailuresEndTheInstall) {
  const fs::path failure = kStandin / "launchd" / ".bootstrap-failure";
  struct Case {
    const char* stderr_text;
    bool kickstarts;
  };
  for (const Case& c : {Case{"Service is ALREADY LOADED\n", true},
                        Case{"/Library/LaunchDaemons/com.vimo.agent.plist: service already bootstrapped\n", true},
                        Case{"Bootstrap failed: 5: Input/output error\n", false}}) {
    fs::remove_all(kStandin / "launchd");
    // The daemon counts as loaded for kickstart.
    write_file(kStandin / "launchd" / "system" / "com.vimo.agent", "plist=\nprogram=\nkickstarts=0\n");
    write_file(failure, c.stderr_text);
    auto out = install();
    if (c.kickstarts) {
      EXPECT_EQ(out.status, 0) << out.err;
      EXPECT_EQ(calls("launchctl").back(), "kickstart -k system/com.vimo.agent");
    } else {
      EXPECT_EQ(out.status, 1);
      EXPECT_EQ(out.err, fmt::format("Error: launchctl bootstrap system /Library/LaunchDaemons/com.vimo.agent.plist "
                                     "failed: {}\n",
                                     c.stderr_text));
      EXPECT_THAT(out.out, Not(HasSubstr("installed as a LaunchDaemon")));
    }
  }
}

TEST_F(InstallSandboxTest, KickstartOfAMissingServiceIsAnError) {
  // launchctl claims the daemon is loaded, but it is not: kickstart's failure ends the install.
  write_file(kStandin / "launchd" / ".bootstrap-failure", "service already bootstrapped\n");
  auto out = install();
  EXPECT_EQ(out.status, 1);
  EXPECT_THAT(out.err, ::testing::EndsWith("Error: launchctl exited with exit status: 113\n"));
  // kickstart shows its own error output.
  EXPECT_THAT(out.err, HasSubstr("Could not find service \"com.vimo.agent\" in domain for system"));
}

TEST_F(InstallSandboxTest, ExistingLinkStaysAndIsRemovedAsALink) {
  write_file("/tmp/elsewhere", "target");
  fs::create_symlink("/tmp/elsewhere", "/usr/local/bin/vimo-agent");
  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(fs::read_symlink("/usr/local/bin/vimo-agent"), fs::path("/tmp/elsewhere"));
  ASSERT_EQ(uninstall().status, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status("/usr/local/bin/vimo-agent")));
  EXPECT_EQ(read_file("/tmp/elsewhere"), "target");
  fs::remove("/tmp/elsewhere");
}

TEST_F(InstallSandboxTest, UnexpectedBootoutErrorIsLoggedAndRemovalGoesOn) {
  ASSERT_EQ(install().status, 0);
  write_file(kStandin / "launchd" / ".bootout-failure", "Boot-out failed: 5: Input/output error\n");
  auto out = uninstall();
  EXPECT_EQ(out.status, 0);
  EXPECT_THAT(out.out, HasSubstr("launchctl bootout reported an error (continuing with file removal)"));
  EXPECT_THAT(out.out, HasSubstr("Boot-out failed: 5: Input/output error"));
  EXPECT_FALSE(fs::exists("/Applications/VimoAgent.app"));
}

TEST_F(InstallSandboxTest, QuarantineIsClearedBeforeSigning) {
  ASSERT_EQ(install().status, 0);
  ASSERT_EQ(
      run_process({"/usr/bin/xattr", "-w", "com.apple.quarantine", "0081;5f;Safari;", std::string(kBundleExecutable)})
          .status,
      0);
  ASSERT_EQ(install().status, 0);
  auto quarantine = run_process({"/usr/bin/xattr", "-p", "com.apple.quarantine", std::string(kBundleExecutable)});
  EXPECT_EQ(quarantine.status, 1);
  EXPECT_EQ(count_calls("xattr", "-cr " + std::string(kBundlePath)), 2u);
}

TEST_F(InstallSandboxTest, ACertificateFoundUnderTheNameIsReused) {
  // An identity someone else made under the same name.
  remove_identities();
  const std::string dir = "/tmp/other-identity";
  fs::create_directories(dir);
  ASSERT_EQ(run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                         "/CN=Vimo RMM Local Code Signing/O=Someone Else", "-keyout", dir + "/key.pem", "-out",
                         dir + "/cert.pem"})
                .status,
            0);
  ASSERT_EQ(run_process({"/usr/bin/openssl", "pkcs12", "-export", "-inkey", dir + "/key.pem", "-in", dir + "/cert.pem",
                         "-out", dir + "/id.p12", "-passout", "pass:x"})
                .status,
            0);
  ASSERT_EQ(run_process({"/usr/bin/security", "import", dir + "/id.p12", "-k", kKeychain.string(), "-P", "x", "-T",
                         "/usr/bin/codesign"})
                .status,
            0);
  auto before = identities();
  ASSERT_EQ(before.size(), 1u);
  fs::remove_all(dir);
  fs::remove_all(kStandin / "tool-calls");

  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(identities(), before);
  EXPECT_EQ(count_calls("security", "import "), 0u);
  EXPECT_THAT(calls("codesign").front(), HasSubstr("--sign " + before[0]));
  remove_identities();
}

TEST_F(InstallSandboxTest, IdentitySharesTheKeychainFileWithTheDeviceToken) {
  using namespace vimo::frameworks;
  remove_identities();
  const std::string token = "device-token-value";
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(token.data()), token.size());
  {
    std::unique_ptr<KeychainStore> store;
    ASSERT_EQ(KeychainStore::open(kKeychain, store), errSecSuccess);
    KeychainItemRef old;
    if (store->find_generic_password("com.vimo.agent.device-token", "install-test", nullptr, &old) == errSecSuccess) {
      store->delete_item(old);
    }
    ASSERT_EQ(store->add_generic_password("com.vimo.agent.device-token", "install-test", bytes), errSecSuccess);
  }
  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(identities().size(), 1u);
  std::unique_ptr<KeychainStore> store;
  ASSERT_EQ(KeychainStore::open(kKeychain, store), errSecSuccess);
  KeychainPasswordData data;
  KeychainItemRef item;
  ASSERT_EQ(store->find_generic_password("com.vimo.agent.device-token", "install-test", &data, &item), errSecSuccess);
  EXPECT_EQ(std::string(data.bytes().begin(), data.bytes().end()), token);
  // The stand-in rewrites the file and keeps the identity's line.
  EXPECT_EQ(store->delete_item(item), errSecSuccess);
  EXPECT_EQ(identities().size(), 1u);
  EXPECT_EQ(install().status, 0);
  EXPECT_EQ(count_calls("security", "import "), 1u);
}

TEST_F(InstallSandboxTest, CodesignRejectingTheExecutableStopsBeforeTheBundle) {
  ASSERT_EQ(install().status, 0);
  auto ids = identities();
  ASSERT_FALSE(ids.empty());
  // Without codesign among the key's trusted applications, signing fails.
  set_trusted_apps(ids[0], {});
  fs::remove_all(kStandin / "tool-calls");
  auto out = install();
  set_trusted_apps(ids[0], {"/usr/bin/codesign"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, fmt::format("Error: codesign failed for {0}: {0}: errSecInternalComponent\n", kBundleExecutable));
  EXPECT_EQ(calls("codesign").size(), 1u);
  EXPECT_THAT(out.out, Not(HasSubstr("codesigned .app bundle")));
}

TEST_F(InstallSandboxTest, FailuresOfTheIdentityScriptAreReported) {
  remove_identities();
  // A security whose import fails, given on its command line or to its interactive mode.
  auto failing = install({}, with_fake_tool("security",
                                            "cmd=\"$1\"; [ \"$cmd\" = -i ] && read -r cmd rest\n"
                                            "[ \"$cmd\" = import ] && { echo 'security: SecKeychainItemImport: "
                                            "The user name or passphrase you entered is not correct.' >&2; exit 1; }\n"
                                            "exit 44\n"));
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.err,
            "Error: persistent macOS code-signing identity failed: security: SecKeychainItemImport: The user name or "
            "passphrase you entered is not correct.\n");
  for (const auto& e : fs::directory_iterator("/tmp"))
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("tmp.")));

  auto silent = install({}, with_fake_tool("security", "exit 0\n"));
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.err,
            "Error: persistent macOS code-signing identity failed: persistent Vimo code-signing identity "
            "unavailable\n");
  EXPECT_TRUE(identities().empty());
}

TEST_F(InstallSandboxTest, VerificationFailureCarriesCodesignsOutput) {
  auto out = install({}, with_fake_tool("codesign",
                                        "[ \"$1\" = --verify ] && { printf '  %s: a sealed resource is missing or "
                                        "invalid \\n' \"$4\" >&2; exit 1; }\nexit 0\n"));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "Error: codesign verification failed: /Applications/VimoAgent.app: a sealed resource is missing or "
            "invalid\n");
}

}  // namespace
}  // namespace vimo::install
