// Downloads as the server receives them: the stream of start, chunks and end, then the whole-file
// result; folder archives as a ZIP reader sees them.
#include "src/admin/file_transfer_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/admin/file_transfer_archive.h"
#include "src/admin/file_transfer_paths.h"
#include "src/base/base64.h"

#include "tests/support/block.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo::files {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vimo::testing::run_process;
using vimo::testing::TempDir;
using vimo::testing::write_file;

struct Received {
  agent::FileDownloadStart start;
  std::vector<agent::FileDownloadChunk> chunks;
  agent::FileDownloadEnd end;
  agent::FileDownloadResult result;
  std::size_t others = 0;
};

class Download : public ::testing::Test {
 protected:
  // `on_chunk` runs as each chunk is taken from the queue, with the number taken so far.
  Received download(const std::string& path, bool as_archive = false,
                    std::function<void(std::size_t)> on_chunk = nullptr) {
    auto [tx, rx] = make_agent_queue(4);
    DownloadRequest request{"dev-1", "s-1", "t-1", path, as_archive};
    Received got;
    auto drain = [&]() -> Task<void> {
      while (auto m = co_await rx.receive()) {
        if (auto* s = std::get_if<agent::FileDownloadStart>(&*m))
          got.start = *s;
        else if (auto* c = std::get_if<agent::FileDownloadChunk>(&*m)) {
          got.chunks.push_back(*c);
          if (on_chunk) on_chunk(got.chunks.size());
        } else if (auto* e = std::get_if<agent::FileDownloadEnd>(&*m))
          got.end = *e;
        else if (auto* r = std::get_if<agent::FileDownloadResult>(&*m))
          got.result = *r;
        else
          ++got.others;
      }
    };
    auto run = [&]() -> Task<void> {
      AgentSender sender = std::move(tx);
      co_await handle_file_download(rt_->blocking_pool(), std::move(sender), std::move(request));
    };
    auto reader = boost::asio::co_spawn(rt_->io(), drain(), boost::asio::use_future);
    testing::block(*rt_, run());
    reader.get();
    return got;
  }
  static std::string joined(const Received& r) {
    std::string all;
    for (const auto& c : r.chunks) all += *base64_decode(c.data_base64);
    return all;
  }

  TempDir dir_;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

TEST_F(Download, SmallFileStreamsInChunksAndComesWhole) {
  const std::string bytes = pattern(100'000);
  write_file(dir_ / "data.bin", bytes);
  const std::string path = (dir_ / "data.bin").string();
  const Received r = download(path);
  EXPECT_EQ(r.start, (agent::FileDownloadStart{"dev-1", "s-1", "t-1", path, "data.bin", 100'000, r.start.envelope}));
  ASSERT_EQ(r.chunks.size(), 3u);
  const std::size_t sizes[] = {49'152, 49'152, 1'696};
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.chunks[i].seq, i);
    EXPECT_EQ(r.chunks[i].transfer_id, "t-1");
    EXPECT_EQ(base64_decode(r.chunks[i].data_base64)->size(), sizes[i]);
  }
  EXPECT_EQ(joined(r), bytes);
  EXPECT_TRUE(r.end.success);
  EXPECT_EQ(r.end.message, "OK (100000 bytes)");
  EXPECT_TRUE(r.result.success);
  EXPECT_EQ(r.result.transfer_id, "t-1");
  EXPECT_EQ(r.result.name, "data.bin");
  EXPECT_EQ(r.result.message, "OK (100000 bytes)");
  EXPECT_EQ(*base64_decode(r.result.data_base64), bytes);
  EXPECT_EQ(r.others, 0u);
}

TEST_F(Download, AboveTheLegacyCapTheFileIsReadChunkByChunk) {
  const std::string bytes = pattern(5 * 1'048'576);
  write_file(dir_ / "big", bytes);
  const Received r = download((dir_ / "big").string());
  EXPECT_EQ(r.start.total_bytes, bytes.size());
  EXPECT_EQ(r.chunks.size(), 107u);
  EXPECT_EQ(joined(r), bytes);
  EXPECT_TRUE(r.end.success);
  EXPECT_EQ(r.end.message, "OK (5242880 bytes)");
  EXPECT_FALSE(r.result.success);
  EXPECT_EQ(r.result.data_base64, "");
  EXPECT_EQ(r.result.message, "file exceeds the 4 MiB legacy download cap; reload the web client");
}

// The file is read ahead of what has been sent; a file cut short meanwhile ends the download at
// the read that meets its end, after the chunks read before it, with the text of the shortfall.
TEST_F(Download, AFileCutShortWhileStreamingEndsWithTheBytesReadBefore) {
  const std::string bytes = pattern(5 * 1'048'576);
  write_file(dir_ / "shrinks", bytes);
  const std::string path = (dir_ / "shrinks").string();
  const Received r = download(path, false, [&](std::size_t taken) {
    if (taken == 1) fs::resize_file(path, 1'048'576);
  });
  EXPECT_EQ(r.start.total_bytes, bytes.size());
  // Four chunks a read: the sixth read finds 65,536 of its bytes.
  ASSERT_EQ(r.chunks.size(), 20u);
  for (std::uint32_t i = 0; i < r.chunks.size(); ++i) EXPECT_EQ(r.chunks[i].seq, i);
  EXPECT_EQ(joined(r), bytes.substr(0, 20 * 49'152));
  EXPECT_FALSE(r.end.success);
  EXPECT_EQ(r.end.message, "reading " + path + ": file ended after 1048576 of 5242880 bytes");
  EXPECT_FALSE(r.result.success);
  EXPECT_EQ(r.result.message, r.end.message);
}

TEST_F(Download, FailuresSendAnEmptyStartNoChunkAndTheText) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // never opened: nobody writes to it
  fs::create_directory(dir_ / "folder");
  {
    std::FILE* f = std::fopen((dir_ / "huge").c_str(), "w");
    ASSERT_EQ(::ftruncate(::fileno(f), 52'428'801), 0);
    std::fclose(f);
  }
  const std::pair<std::string, std::string> cases[] = {
      {(dir_ / "fifo").string(), "unsupported file type at " + (dir_ / "fifo").string()},
      {(dir_ / "folder").string(),
       (dir_ / "folder").string() + " is a directory; request it as an archive to download it"},
      {(dir_ / "huge").string(), "file is 50.0 MiB which exceeds the 50 MiB download limit"},
      {(dir_ / "none").string(), "stat " + (dir_ / "none").string() + ": No such file or directory (os error 2)"},
      {"rel/x", "path must be absolute: rel/x"},
  };
  for (const auto& [path, text] : cases) {
    const Received r = download(path);
    EXPECT_EQ(r.start.total_bytes, 0u) << path;
    EXPECT_TRUE(r.chunks.empty()) << path;
    EXPECT_FALSE(r.end.success) << path;
    EXPECT_EQ(r.end.message, text);
    EXPECT_FALSE(r.result.success) << path;
    EXPECT_EQ(r.result.message, text);
    EXPECT_EQ(r.result.name, fs::path(path).filename().string());
  }
}

// A path of megabytes is carried whole in the members that name it, and its error text only in
// part: no report carries the server's text twice.
TEST_F(Download, AHugePathIsCarriedOnceInEachReport) {
  const std::string path = (dir_ / std::string(2 * 1'048'576, 'p')).string();
  const Received r = download(path);
  EXPECT_EQ(r.start.remote_path, path);
  EXPECT_EQ(r.result.remote_path, path);
  EXPECT_FALSE(r.end.success);
  EXPECT_FALSE(r.result.success);
  for (const std::string* message : {&r.end.message, &r.result.message}) {
    EXPECT_LE(message->size(), kResultMessageLimit + 64);
    EXPECT_EQ(message->rfind("stat " + dir_.path().string() + "/ppp", 0), 0u) << message->substr(0, 200);
  }
}

TEST_F(Download, ExactlyFiftyMebibytesIsAllowed) {
  {
    std::FILE* f = std::fopen((dir_ / "limit").c_str(), "w");
    ASSERT_EQ(::ftruncate(::fileno(f), 52'428'800), 0);
    std::fclose(f);
  }
  auto opened = open_download((dir_ / "limit").string(), false);
  ASSERT_TRUE(opened.ok()) << opened.error().chain_text();
  EXPECT_EQ(opened->size, 52'428'800u);
  EXPECT_TRUE(opened->file.valid());
}

// A file read whole is held in room for what it holds: a small file's buffer is not the size of
// the download limit, and a file whose stat gives 0 bytes (as the kernel's own files do) still
// comes whole.
TEST_F(Download, AFileReadWholeTakesRoomForItsOwnSize) {
  write_file(dir_ / "small", pattern(100'000));
  auto small = open_download((dir_ / "small").string(), false);
  ASSERT_TRUE(small.ok()) << small.error().chain_text();
  EXPECT_EQ(small->bytes, pattern(100'000));
  EXPECT_LT(small->bytes.capacity(), 200'000u);

  std::ifstream in("/proc/version");
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());
  auto proc = open_download("/proc/version", false);
  ASSERT_TRUE(proc.ok()) << proc.error().chain_text();
  EXPECT_EQ(proc->bytes, expected);
  EXPECT_EQ(proc->size, expected.size());
}

// The archive's entries as Python's zipfile reads them: name, mode, date, size, per line.
std::string zip_listing(const std::string& archive, const fs::path& dir) {
  write_file(dir / "a.zip", archive);
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    raw = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
      "    print(repr(raw), oct(i.external_attr >> 16), i.date_time[:3], i.compress_type, i.file_size)\n";
  auto out = run_process({"/usr/bin/python3", "-c", script, (dir / "a.zip").string()});
  EXPECT_EQ(out.status, 0) << out.err;
  return out.out;
}

TEST_F(Download, FolderArchiveHoldsTheContentsWithoutTheFolder) {
  const fs::path root = dir_ / "Project";
  fs::create_directories(root / "src" / "deep");
  fs::create_directories(root / "empty");
  write_file(root / "README", "hello");
  write_file(root / "src" / "deep" / "a.txt", std::string(1000, 'a'));
  write_file(root / "bad\xff", "raw");
  fs::create_symlink("/etc/passwd", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  const Received r = download(root.string(), true);
  ASSERT_TRUE(r.end.success) << r.end.message;
  EXPECT_EQ(r.start.name, "Project.zip");
  const std::string listing = zip_listing(joined(r), dir_.path());
  std::vector<std::string> lines = vimo::testing::lines_of(listing);
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "b'README' 0o100644 (1980, 1, 1) 8 5", "b'bad\\xff' 0o100644 (1980, 1, 1) 8 3",
                         "b'empty/' 0o40755 (1980, 1, 1) 0 0", "b'src/' 0o40755 (1980, 1, 1) 0 0",
                         "b'src/deep/' 0o40755 (1980, 1, 1) 0 0", "b'src/deep/a.txt' 0o100644 (1980, 1, 1) 8 1000"))
      << listing;
  auto unzip = run_process({"/usr/bin/unzip", "-t", (dir_ / "a.zip").string()});
  EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
}

TEST_F(Download, FolderOverTheLimitFailsBeforeReadingTheFileThatTipsIt) {
  const fs::path root = dir_ / "big";
  fs::create_directories(root);
  for (const char* name : {"one", "two"}) {
    std::FILE* f = std::fopen((root / name).c_str(), "w");
    ASSERT_EQ(::ftruncate(::fileno(f), 30 * 1'048'576), 0);
    std::fclose(f);
  }
  auto zipped = zip_folder_for_download(root);
  ASSERT_FALSE(zipped.ok());
  EXPECT_EQ(zipped.error().chain_text(), "folder exceeds the 50 MiB download limit; download a subfolder instead");
}

}  // namespace
}  // namespace vimo::files
