// Local files that are not what they should be: a FIFO, a device or an oversized file where
// agent.toml, the keychain file, the override file or the service log should be. Each read ends
// at once with a clear refusal (the tests run as root here).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/config/config_file.h"
#include "src/config/diag.h"
#include "src/config/server_urls.h"
#include "src/logging/logging.h"
#include "src/platform/frameworks/sysctl_standin.h"

#include "tests/support/config_test_util.h"
#include "tests/support/forked_call.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file_mode;

// Reads that used to hang get this long.
constexpr auto kLimit = 2000ms;

std::string load_error(const fs::path& path, const ConfigStorageOptions& options) {
  auto loaded = load_agent_config(path, options);
  return loaded.ok() ? std::string("loaded") : loaded.error().chain_text();
}

class OddLocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests run as root";
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    options_.keychain = tmp_ / "System.keychain";
  }

  // A FIFO at `path`, and a character device that reads as /dev/zero at `zero`.
  void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }
  bool make_zero_device(const fs::path& path) { return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0; }

  testing::TempDir tmp_;
  fs::path dir_ = tmp_ / "vimo";
  fs::path path_ = dir_ / "agent.toml";
  ConfigStorageOptions options_;
};

TEST_F(OddLocalFiles, AgentConfigThatIsNotARegularFileIsRefusedUntouched) {
  make_fifo(path_);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  auto fifo = testing::run_forked_within(kLimit, [&] { return load_error(path_, options_); });
  ASSERT_TRUE(fifo.has_value()) << "loading a FIFO hangs";
  EXPECT_EQ(*fifo, fmt::format("reading agent config from {}: agent config is not a regular file", path_.string()));
  // Its mode is not "repaired" either.
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(configured_log_filter(path_).has_value());

  fs::remove(path_);
  if (!make_zero_device(path_)) GTEST_SKIP() << "no device nodes here";
  auto zero = testing::run_forked_within(kLimit, [&] { return load_error(path_, options_); });
  ASSERT_TRUE(zero.has_value()) << "loading a device never ends";
  EXPECT_THAT(*zero, HasSubstr("agent config is not a regular file"));
}

TEST_F(OddLocalFiles, AgentConfigOverOneMebibyteIsRefused) {
  const std::string base = "server_url = 's'\nagent_version = '1'\ndevice_id = 'd'\ndevice_token = 't'\n";
  std::string padded = base + "# " + std::string(kMaxAgentConfigBytes - base.size() - 3, 'x') + "\n";
  ASSERT_EQ(padded.size(), kMaxAgentConfigBytes);
  write_file_mode(path_, padded);
  EXPECT_EQ(load_error(path_, options_), "loaded");
  write_file_mode(path_, padded + "#\n");
  EXPECT_EQ(load_error(path_, options_),
            fmt::format("reading agent config from {}: larger than 1048576 bytes", path_.string()));
  EXPECT_EQ(read_file(path_).size(), kMaxAgentConfigBytes + 2);
}

TEST_F(OddLocalFiles, KeychainFileThatIsAFifoFailsTheLoad) {
  write_file_mode(path_,
                  "server_url = 's'\nagent_version = '1'\ndevice_id = 'd'\n"
                  "device_token_protected = 'macos-system-keychain-v1'\n");
  make_fifo(options_.keychain);
  auto fifo = testing::run_forked_within(kLimit, [&] { return load_error(path_, options_); });
  ASSERT_TRUE(fifo.has_value()) << "reading the keychain hangs";
  EXPECT_THAT(*fifo, HasSubstr("unprotecting device token"));
}

TEST_F(OddLocalFiles, OverrideFileOver64KibIsIgnoredWithItsWarning) {
  const fs::path file = dir_ / "server-urls.override";
  std::string lines;
  while (lines.size() + 16 <= kMaxServerUrlOverrideBytes) lines += "wss://a.example\n";
  write_file_mode(file, lines, 0600);
  EXPECT_EQ(load_server_url_overrides(path_).size(), lines.size() / 16);
  write_file_mode(file, lines + std::string(kMaxServerUrlOverrideBytes, '#'), 0600);
  log::CapturedLog log("warn");
  EXPECT_TRUE(load_server_url_overrides(path_).empty());
  const auto out = log.lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], HasSubstr("ignoring server URL override file"));
  EXPECT_THAT(out[0], HasSubstr("reason=it is larger than 65536 bytes"));
}

class DiagLog : public OddLocalFiles {
 protected:
  void SetUp() override {
    OddLocalFiles::SetUp();
    fs::create_directories(tmp_ / "standin" / "sysctl");
    testing::write_file(tmp_ / "standin" / "sysctl" / "kern.osproductversion", "14.5");
    sources_.config_path = path_;
    sources_.service_log = tmp_ / "vimo-agent.log";
    sources_.storage = options_;
  }

  std::optional<std::string> snapshot() {
    return testing::run_forked_within(kLimit, [&] {
      auto text = diag_snapshot(sources_);
      return text.ok() ? *text : text.error().chain_text();
    });
  }

  frameworks::sysctl_standin::ScopedDirectory standin_{tmp_ / "standin"};
  DiagSources sources_;
};

TEST_F(DiagLog, ALogThatIsNotARegularFileIsNotReadAndSaysWhy) {
  make_fifo(sources_.service_log);
  make_fifo(path_);
  auto text = snapshot();
  ASSERT_TRUE(text.has_value()) << "diag hangs";
  EXPECT_THAT(*text, HasSubstr(fmt::format("  \"agent_log_error\": \"{} is a FIFO, not a regular file\",\n"
                                           "  \"agent_log_tail\": [],\n",
                                           sources_.service_log.string())));
  EXPECT_THAT(*text, HasSubstr("agent config is not a regular file"));

  fs::remove(sources_.service_log);
  fs::create_symlink("/dev/zero", sources_.service_log);
  text = snapshot();
  ASSERT_TRUE(text.has_value()) << "diag reads /dev/zero without end";
  EXPECT_THAT(*text, HasSubstr(fmt::format("  \"agent_log_error\": \"{} is a symbolic link; it is not followed\",\n",
                                           sources_.service_log.string())));
}

TEST_F(DiagLog, OnlyTheTailOfALargeLogIsRead) {
  // 64 MiB of one endless line, then the lines that are shown: reading it all would take long
  // and hold it all; the tail is found from the end.
  {
    std::string chunk(1 << 20, 'x');
    int fd = ::open(sources_.service_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    std::string tail = "\n";
    for (int i = 0; i < 60; ++i) tail += fmt::format("line {}\n", i);
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  auto text = snapshot();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("agent_log_error"), std::string::npos) << *text;
  EXPECT_THAT(*text, HasSubstr("  \"agent_log_tail\": [\n    \"line 10\",\n"));
  EXPECT_THAT(*text, HasSubstr("    \"line 59\"\n  ],\n"));
  EXPECT_EQ(text->find("xxx"), std::string::npos);

  // A log of one line longer than the part read shows nothing of it rather than a cut piece.
  testing::write_file(sources_.service_log, std::string(3 << 20, 'y') + "\n");
  text = snapshot();
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("  \"agent_log_tail\": [],\n"));
}

}  // namespace
}  // namespace vimo
