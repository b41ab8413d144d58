#include "src/admin/file_transfer_upload.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/base64.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace vimo::files {
namespace {

namespace fs = std::filesystem;
using vimo::testing::read_file;
using vimo::testing::TempDir;
using vimo::testing::write_file;

class OnePieceUpload : public ::testing::Test {
 protected:
  Result<fs::path> upload(const std::string& dest, const std::string& name, const std::string& data) {
    return testing::block(*rt_, write_upload_into_dir(rt_->blocking_pool(), dest, name, data));
  }
  TempDir dir_;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
};

TEST_F(OnePieceUpload, NamesBelowTheDestination) {
  const std::string dest = dir_.path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/hosts", "=etc/hosts"},
      {"a\\b\\c.txt", "=a/b/c.txt"},
      {"...", "=..."},
      {"../x", "upload name must not contain '..': ../x"},
      {" .. ", "upload name must not contain '..':  .. "},
      {"C:\\temp\\x", "upload name must be relative: C:\\temp\\x"},
      {"./", "upload name resolves to nothing: ./"},
  };
  for (const auto& [name, expected] : cases) {
    auto r = upload(dest, name, base64_encode("data"));
    if (expected.starts_with("=")) {
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().chain_text();
      EXPECT_EQ(*r, dir_ / expected.substr(1)) << name;
      EXPECT_EQ(read_file(*r), "data");
    } else {
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_EQ(r.error().chain_text(), expected);
    }
  }
  write_file(dir_ / "file", "");
  EXPECT_EQ(upload((dir_ / "file").string(), "x", "").error().chain_text(),
            "destination " + (dir_ / "file").string() + " is not a directory");
  EXPECT_EQ(upload("rel", "x", "").error().chain_text(), "path must be absolute: rel");
}

TEST_F(OnePieceUpload, ALinkAtTheTargetIsReplacedNotFollowed) {
  write_file(dir_ / "elsewhere", "keep");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "name.txt");
  auto r = upload(dir_.path().string(), "name.txt", base64_encode("new"));
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_FALSE(fs::is_symlink(dir_ / "name.txt"));
  EXPECT_EQ(read_file(dir_ / "name.txt"), "new");
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "keep");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left
}

class ChunkedUpload : public ::testing::Test {
 protected:
  FileTransferState begin(std::uint64_t total) {
    auto begun = testing::block(*rt_, begin_file_transfer(rt_->blocking_pool(), dir_.path().string(), "up.bin",
                                                          "00000000-0000-4000-8000-000000000001", total));
    EXPECT_TRUE(begun.ok()) << begun.error().chain_text();
    return std::move(begun).value();
  }
  Status chunk(FileTransferState& state, std::uint32_t seq, const std::string& text) {
    return testing::block(*rt_, write_transfer_chunk(rt_->blocking_pool(), state, seq, text));
  }
  Result<fs::path> finish(FileTransferState state, bool success) {
    return testing::block(*rt_, finish_file_transfer(rt_->blocking_pool(), std::move(state), success));
  }
  TempDir dir_;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
};

std::string bytes_of(std::size_t n, int salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + salt);
  return s;
}

// The bytes are written in batches: every accepted chunk reaches the file once, in order, also
// the ones still gathered at the end; a refused chunk leaves nothing of itself behind.
TEST_F(ChunkedUpload, EveryAcceptedByteReachesTheFileOnceAndInOrder) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 13; ++i) pieces.push_back(bytes_of(i == 6 ? 0 : 49'152 - (i % 3), i));
  pieces.push_back(bytes_of(1000, 99));  // a short last one, still gathered at the end
  std::string whole;
  for (const auto& p : pieces) whole += p;
  FileTransferState state = begin(whole.size());
  const std::string late_bad_char = base64_encode(bytes_of(3000, 1)).replace(2000, 1, "*");
  const std::pair<std::string, std::string> refused[] = {
      {late_bad_char, "decoding file transfer chunk: invalid Base64 character at offset 2000"},
      {base64_encode(bytes_of(49'153, 2)), "file chunk exceeds the configured chunk cap"},
      {base64_encode(bytes_of(30, 3)) + "Zg", "decoding file transfer chunk: invalid Base64 length 42"},
  };
  std::uint32_t seq = 0;
  for (const auto& piece : pieces) {
    for (const auto& [text, error] : refused) {
      Status r = chunk(state, seq, text);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain_text(), error);
    }
    Status r = chunk(state, seq++, base64_encode(piece));
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
  }
  EXPECT_EQ(chunk(state, seq, base64_encode("x")).error().chain_text(), "chunk exceeds declared file size");
  const fs::path temp = state.temp_path;
  auto done = finish(std::move(state), true);
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  EXPECT_EQ(read_file(*done), whole);
  EXPECT_FALSE(fs::exists(temp));
}

// A write that fails is reported by the chunks after it (the writer has recorded it), or by the
// finish for the bytes gathered last; the part file is removed then.
TEST_F(ChunkedUpload, AFailedWriteIsReportedAndTheFinishLeavesNoPartFile) {
  const std::string piece = bytes_of(49'152, 7);
  for (const bool at_finish : {false, true}) {
    FileTransferState state = begin(piece.size() * 8);
    state.file.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(state.file);
    const std::string error =
        "writing chunk to " + state.temp_path.string() + ": No space left on device (os error 28)";
    const fs::path temp = state.temp_path;
    if (!at_finish) {
      // Six chunks make the first batch, which goes to the writer.
      for (std::uint32_t seq = 0; seq < 6; ++seq) ASSERT_TRUE(chunk(state, seq, base64_encode(piece)).ok()) << seq;
      ASSERT_TRUE(testing::eventually([&] { return state.writer.failed(); }));
      Status next = chunk(state, 6, base64_encode(piece));
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error().chain_text(), error);
      EXPECT_EQ(finish(std::move(state), false).error().chain_text(), "transfer aborted");
      EXPECT_FALSE(fs::exists(temp));
      continue;
    }
    ASSERT_TRUE(chunk(state, 0, base64_encode(piece)).ok());
    state.total_bytes = piece.size();
    auto done = finish(std::move(state), true);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().chain_text(), error);
    EXPECT_FALSE(fs::exists(temp));
  }
}

// The session goes on decoding while a batch is being written, up to the writer's queue; a file
// that takes no more bytes costs the upload after the writer's wait, not the session. The part
// file here is a pipe that nobody reads until the end.
TEST_F(ChunkedUpload, ChunksGoOnWhileAWriteIsStuckUpToTheQueue) {
  const std::string piece = bytes_of(49'152, 5);
  FileTransferState state = begin(piece.size() * 24);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  state.file.reset(ends[1]);
  ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, O_NONBLOCK), 0);
  state.writer_limits = {.queued_batches = 1, .wait = std::chrono::milliseconds(300)};
  const auto pending = [&] {
    int bytes = 0;
    return ::ioctl(read_end.get(), FIONREAD, &bytes) == 0 ? bytes : -1;
  };
  std::uint32_t seq = 0;
  const auto batch = [&] {
    Status last;
    for (int i = 0; i < 6 && last.ok(); ++i) last = chunk(state, seq++, base64_encode(piece));
    return last;
  };
  ASSERT_TRUE(batch().ok());
  // The writer is inside the first batch's write once the pipe holds bytes; it stays there.
  ASSERT_TRUE(testing::eventually([&] { return pending() > 0; }));
  Status second = batch();
  ASSERT_TRUE(second.ok()) << second.error().chain_text();  // queued behind the stuck write
  Status third = batch();
  ASSERT_FALSE(third.ok());
  const std::string error = "writing chunk to " + state.temp_path.string() + ": Connection timed out (os error 110)";
  EXPECT_EQ(third.error().chain_text(), error);
  EXPECT_EQ(chunk(state, seq, base64_encode(piece)).error().chain_text(), error);

  const fs::path temp = state.temp_path;
  EXPECT_EQ(finish(std::move(state), false).error().chain_text(), "transfer aborted");
  EXPECT_FALSE(fs::exists(temp));
  // Drained, the stuck write ends; the queued batch is dropped and the writer closes the pipe.
  std::string reached;
  bool closed = false;
  ASSERT_TRUE(testing::eventually([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        reached.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      closed = n == 0;
      return closed;
    }
  }));
  std::string first;
  for (int i = 0; i < 6; ++i) first += piece;
  EXPECT_EQ(reached.size(), first.size());
  EXPECT_TRUE(reached == first);
}

}  // namespace
}  // namespace vimo::files
