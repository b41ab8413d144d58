#include "src/logging/log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/random_uuid.h"
#include "src/logging/logging.h"

#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using namespace std::chrono;

// 2026-12-14T13:30:00Z
system_clock::time_point fixed_time() { return system_clock::time_point(seconds(1797255000)); }

std::vector<std::filesystem::path> copies_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".zst") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string decompress(const testing::TempDir& dir, const std::filesystem::path& copy) {
  auto out = dir / "restored";
  auto r = testing::run_process({"/usr/bin/zstd", "-q", "-d", "-f", copy.string(), "-o", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return testing::read_file(out);
}

// Patterned, barely compressible bytes, so the copy spans many compressor buffers.
std::string log_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

TEST(LogRotation, RotatesOnlyPastTheThresholdAndRestoresByteForByte) {
  testing::TempDir dir;
  auto log = dir / "vimo-agent.log";
  testing::write_file(log, log_bytes(kLogRotateThresholdBytes));
  RotationOptions o;
  o.clock = fixed_time;
  auto r = rotate_log_file(log, o);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(copies_in(dir.path()).empty());

  std::string content = log_bytes(kLogRotateThresholdBytes + 1);
  testing::write_file(log, content);
  r = rotate_log_file(log, o);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_TRUE(*r);
  auto copies = copies_in(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0].filename().string(),
              ::testing::MatchesRegex("vimo-agent\\.log\\.20261214T133000Z-[0-9a-f]{32}\\.zst"));
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  EXPECT_EQ(decompress(dir, copies[0]), content);
}

TEST(LogRotation, MissingLogIsNoRotationAndNoCopy) {
  testing::TempDir dir;
  auto r = rotate_log_file(dir / "missing.log");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LogRotation, AnAppendingWriterCarriesOnAtTheStart) {
  testing::TempDir dir;
  auto log = dir / "a.log";
  testing::write_file(log, "0123456789");
  UniqueFd writer(::open(log.c_str(), O_WRONLY | O_APPEND));
  ASSERT_TRUE(writer.valid());
  RotationOptions o;
  o.threshold_bytes = 5;
  ASSERT_TRUE(*rotate_log_file(log, o));
  ASSERT_EQ(::write(writer.get(), "next\n", 5), 5);
  EXPECT_EQ(testing::read_file(log), "next\n");
}

TEST(LogRotation, TwoRotationsInOneSecondGetTwoNames) {
  testing::TempDir dir;
  auto log = dir / "a.log";
  RotationOptions o;
  o.threshold_bytes = 1;
  o.clock = fixed_time;
  for (int i = 0; i < 2; ++i) {
    testing::write_file(log, "rotate me " + std::to_string(i));
    ASSERT_TRUE(*rotate_log_file(log, o));
  }
  auto copies = copies_in(dir.path());
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_NE(copies[0], copies[1]);
  auto uuid = random_uuid_hex();
  ASSERT_TRUE(uuid.ok());
  EXPECT_EQ((*uuid)[12], '4');  // version 4
  EXPECT_EQ(rotated_copy_name("x.log", fixed_time(), "ab"), "x.log.20261214T133000Z-ab.zst");
}

TEST(LogRotation, NoDirectoryHasItsLinksOrSpecialFilesFollowed) {
  // A private directory, as /var/log is: a link to a large file keeps its target's bytes.
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  const std::string big = log_bytes(9 << 20);
  testing::write_file(dir / "real" / "target.log", big);
  std::filesystem::create_symlink(dir / "real" / "target.log", dir / "link.log");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  log::CapturedLog captured("warn");
  for (const char* name : {"link.log", "zero.log", "fifo.log"}) {
    auto r = rotate_log_file(dir / name);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_FALSE(*r) << name;
  }
  EXPECT_TRUE(copies_in(dir.path()).empty());
  EXPECT_EQ(testing::read_file(dir / "real" / "target.log"), big);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.log"));
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("log path is not a regular file; leaving it alone"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("kind=symbolic link"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("kind=FIFO"));
}

TEST(LogRotation, AWorldWritableDirectorySkipsWhatIsNotOurOwnRegularFile) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  testing::write_file(dir / "target.log", "secret content");
  std::filesystem::create_symlink(dir / "target.log", dir / "link.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  testing::write_file(dir / "foreign.log", "their content");
  bool can_chown = ::chown((dir / "foreign.log").c_str(), 65534, 65534) == 0;
  RotationOptions o;
  o.threshold_bytes = 4;

  std::vector<std::string> skipped = {"link.log", "fifo.log"};
  if (can_chown) skipped.push_back("foreign.log");
  for (const auto& name : skipped) {
    auto r = rotate_log_file(dir / name, o);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_FALSE(*r) << name;
  }
  EXPECT_TRUE(copies_in(dir.path()).empty());
  EXPECT_EQ(testing::read_file(dir / "target.log"), "secret content");

  // Our own regular file there is rotated, into a copy only we can read.
  ASSERT_TRUE(*rotate_log_file(dir / "target.log", o));
  auto copies = copies_in(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(decompress(dir, copies[0]), "secret content");
  EXPECT_EQ(testing::read_file(dir / "target.log"), "");
}

TEST(LogRotation, ACopyThatCannotBeCreatedLeavesTheLog) {
  testing::TempDir dir;
  auto log = dir / "a.log";
  testing::write_file(log, "keep me");
  RotationOptions o;
  o.threshold_bytes = 1;
  o.unique_hex = [] { return Result<std::string>(std::string("x/../../no-such-dir/y")); };
  auto r = rotate_log_file(log, o);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(testing::read_file(log), "keep me");
}

TEST(ZstdFile, FinishingIntoAFullDeviceFails) {
  UniqueFd full(::open("/dev/full", O_WRONLY));
  ASSERT_TRUE(full.valid());
  auto writer = ZstdFileWriter::start(std::move(full), 3);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write("some bytes").ok());  // still buffered
  auto finished = finish_zstd_file(std::move(*writer));
  ASSERT_FALSE(finished.ok());
  EXPECT_THAT(finished.error().chain_text(), ::testing::HasSubstr("os error 28"));
}

// A nudge (the subscriber saw a flood of output) rotates at once, long before the interval.
TEST(LogMaintenance, ANudgeRotatesBeforeTheInterval) {
  testing::TempDir dir;
  auto log = dir / "a.log";
  RotationOptions o;
  o.threshold_bytes = 4;
  LogMaintenance m(std::chrono::hours(1), o);
  EXPECT_TRUE(m.start(log));
  EXPECT_EQ(copies_in(dir.path()).size(), 0u);
  testing::write_file(log, "grown past the threshold");
  m.nudge();
  testing::eventually([&] { return copies_in(dir.path()).size() >= 1; });
  m.stop();
  EXPECT_EQ(copies_in(dir.path()).size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

TEST(LogMaintenance, RotatesAtStartThenEveryIntervalAndStartsOnce) {
  testing::TempDir dir;
  auto log = dir / "a.log";
  testing::write_file(log, "at start");
  RotationOptions o;
  o.threshold_bytes = 1;
  LogMaintenance m(milliseconds(5), o);
  EXPECT_TRUE(m.start(log));
  EXPECT_EQ(copies_in(dir.path()).size(), 1u);  // the start-up rotation, before start returns
  EXPECT_FALSE(m.start(log));                   // neither rotates nor starts a second thread
  testing::write_file(log, "later");
  testing::eventually([&] { return copies_in(dir.path()).size() >= 2; });
  m.stop();
  EXPECT_EQ(copies_in(dir.path()).size(), 2u);
  EXPECT_EQ(maintained_log_path(true), "/tmp/vimo-helper.log");
  EXPECT_EQ(maintained_log_path(false), "/var/log/vimo-agent.log");
}

}  // namespace
}  // namespace vimo
