// The remote helper's file tasks: the one report each sends for success and failure, as it is
// written on the link, and the untracked start of several at once.
#include "src/helpers/remote_helper_files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/base64.h"
#include "src/helpers/remote_helper_requests.h"
#include "src/logging/logging.h"

#include "tests/support/block.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_deadline.h"

namespace vimo::helpers {
namespace {

VIMO_TEST_SUITE_DEADLINE(HelperFiles, 150);

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vimo::testing::read_file;
using vimo::testing::TempDir;
using vimo::testing::write_file;

std::string event_of(const std::string& line) {
  const std::size_t start = line.find_first_not_of(' ', line.find(' '));
  return start == std::string::npos ? line : line.substr(start);
}

class HelperFiles : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(tx_, rx_) = make_agent_queue(32); }

  HelperFileScope scope() { return HelperFileScope{.device_id = "dev-1", .outgoing = tx_, .pool = &pool()}; }
  boost::asio::thread_pool& pool() { return rt_->blocking_pool(); }

  // The one report a task sent, of the kind expected.
  template <typename Report>
  Report only_report() {
    auto m = rx_.try_receive();
    EXPECT_TRUE(m.has_value());
    if (!m) return Report{};
    EXPECT_FALSE(rx_.try_receive().has_value());
    const auto* r = std::get_if<Report>(&*m);
    EXPECT_NE(r, nullptr) << agent_message_type(*m);
    if (r == nullptr) return Report{};
    EXPECT_EQ(r->device_id, "dev-1");
    EXPECT_EQ(r->session_id, "files-1");
    return *r;
  }

  agent::FileTransferResult upload(std::string name, std::string data_base64,
                                   std::optional<std::string> dest = std::nullopt) {
    server::FileTransferRequest request{"files-1", std::move(name), std::move(data_base64), std::move(dest)};
    HelperFileScope task_scope = scope();
    testing::block(*rt_, helper_file_upload(std::move(task_scope), std::move(request)));
    return only_report<agent::FileTransferResult>();
  }
  agent::FileDownloadResult download(std::string path, bool as_archive = false) {
    server::FileDownloadRequest request{"files-1", std::move(path), as_archive};
    HelperFileScope task_scope = scope();
    testing::block(*rt_, helper_file_download(std::move(task_scope), std::move(request)));
    return only_report<agent::FileDownloadResult>();
  }
  agent::RemoteFsListResult list(std::string path) {
    server::RemoteFsList request{"files-1", std::move(path)};
    HelperFileScope task_scope = scope();
    testing::block(*rt_, helper_fs_list(std::move(task_scope), std::move(request)));
    return only_report<agent::RemoteFsListResult>();
  }
  agent::RemoteFsMkdirResult mkdir(std::string path) {
    server::RemoteFsMkdir request{"files-1", std::move(path)};
    HelperFileScope task_scope = scope();
    testing::block(*rt_, helper_fs_mkdir(std::move(task_scope), std::move(request)));
    return only_report<agent::RemoteFsMkdirResult>();
  }
  agent::RemoteFsDeleteResult remove(std::string path, bool recursive) {
    server::RemoteFsDelete request{"files-1", std::move(path), recursive};
    HelperFileScope task_scope = scope();
    testing::block(*rt_, helper_fs_delete(std::move(task_scope), std::move(request)));
    return only_report<agent::RemoteFsDeleteResult>();
  }

  std::vector<std::string> helper_log() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) out.push_back(event_of(line));
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
  AgentSender tx_;
  AgentReceiver rx_;
  log::CapturedLog log_{"vimo_agent::remote_helper=trace"};
};

TEST_F(HelperFiles, AnUploadReportsWhereItWentUnderTheRequestedName) {
  const std::string dest = dir_.path().string();
  auto into = upload("sub/a.txt", base64_encode("abc"), dest);
  EXPECT_TRUE(into.success);
  EXPECT_EQ(into.name, "sub/a.txt");
  EXPECT_EQ(into.message, "Saved to " + (dir_ / "sub/a.txt").string());
  EXPECT_EQ(read_file(dir_ / "sub/a.txt"), "abc");
  AgentMessage as_sent = into;
  EXPECT_THAT(agent_message_to_string(as_sent), Not(HasSubstr("transfer_id")));

  // Without a destination it goes to the Desktop, under the default name when it has none; the
  // report keeps the name asked for.
  TempDir home;
  fs::create_directory(home / "Desktop");
  testing::ScopedEnv env("HOME", home.path().string());
  auto unnamed = upload("", base64_encode("xy"));
  EXPECT_TRUE(unnamed.success);
  EXPECT_EQ(unnamed.name, "");
  EXPECT_EQ(unnamed.message, "Saved to " + (home / "Desktop/upload.bin").string());

  auto bad = upload("b.txt", "not base64!", dest);
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.name, "b.txt");
  EXPECT_THAT(bad.message, StartsWith("decoding file transfer base64: "));
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));

  EXPECT_THAT(helper_log(),
              ElementsAre(fmt::format("INFO helper file transfer result "
                                      "session_id=\"files-1\" name=\"sub/a.txt\" success=true message=\"{}\"",
                                      into.message),
                          fmt::format("INFO helper file transfer result "
                                      "session_id=\"files-1\" name=\"\" success=true message=\"{}\"",
                                      unnamed.message),
                          fmt::format("INFO helper file transfer result "
                                      "session_id=\"files-1\" name=\"b.txt\" success=false message=\"{}\"",
                                      bad.message)));
}

TEST_F(HelperFiles, ADownloadSendsTheWholeFileInOneResult) {
  write_file(dir_ / "three.txt", "abc");
  auto ok = download((dir_ / "three.txt").string());
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.message, "OK (3 bytes)");
  EXPECT_EQ(ok.data_base64, "YWJj");
  EXPECT_EQ(ok.name, "three.txt");
  EXPECT_EQ(ok.remote_path, (dir_ / "three.txt").string());
  EXPECT_FALSE(ok.transfer_id.has_value());

  // Larger than the service's 4 MiB cap for a whole-file result: still whole here.
  const std::string big(5 << 20, 'z');
  write_file(dir_ / "big.bin", big);
  auto large = download((dir_ / "big.bin").string());
  EXPECT_EQ(large.message, fmt::format("OK ({} bytes)", big.size()));
  EXPECT_EQ(*base64_decode(large.data_base64), big);

  fs::create_directory(dir_ / "folder");
  write_file(dir_ / "folder/f", "1");
  auto archive = download((dir_ / "folder").string(), true);
  EXPECT_TRUE(archive.success);
  EXPECT_EQ(archive.name, "folder.zip");

  const struct {
    std::string path;
    std::string name;
    std::string message_start;
  } failures[] = {
      {(dir_ / "missing.txt").string(), "missing.txt", "stat "},
      {(dir_ / "folder").string(), "folder", (dir_ / "folder").string() + " is a directory"},
      {"/", "download", "/ is a directory"},
      {"relative", "relative", "path must be absolute"},
  };
  for (const auto& f : failures) {
    auto failed = download(f.path);
    EXPECT_FALSE(failed.success) << f.path;
    EXPECT_EQ(failed.name, f.name);
    EXPECT_THAT(failed.message, StartsWith(f.message_start));
    EXPECT_EQ(failed.data_base64, "");
    AgentMessage as_sent = failed;
    EXPECT_THAT(agent_message_to_string(as_sent), HasSubstr(R"("data_base64":"")"));
  }
  const auto lines = helper_log();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], fmt::format("INFO helper file download result session_id=\"files-1\" "
                                  "remote_path=\"{}\" success=true message=\"OK (3 bytes)\"",
                                  (dir_ / "three.txt").string()));
  EXPECT_THAT(lines[3], StartsWith("INFO helper file download result "
                                   "session_id=\"files-1\" remote_path=\"" +
                                   (dir_ / "missing.txt").string() + "\" success=false message=\"stat "));
}

TEST_F(HelperFiles, ListingMakingAndDeletingReportTheRequestedPath) {
  fs::create_directories(dir_ / "tree/inner");
  write_file(dir_ / "tree/file", "x");
  const std::string tree = (dir_ / "tree").string();

  auto listed = list(tree);
  EXPECT_TRUE(listed.success);
  EXPECT_EQ(listed.message, "");
  EXPECT_EQ(listed.path, tree);
  ASSERT_EQ(listed.entries.size(), 2u);
  EXPECT_EQ(listed.entries[0].name, "inner");

  auto unlistable = list(tree + "/file");
  EXPECT_FALSE(unlistable.success);
  EXPECT_TRUE(unlistable.entries.empty());
  EXPECT_THAT(unlistable.message, StartsWith("listing " + tree + "/file: "));

  // The path as requested, not as normalised.
  const std::string made_path = tree + "//new/./deeper";
  auto made = mkdir(made_path);
  EXPECT_TRUE(made.success);
  EXPECT_EQ(made.path, made_path);
  EXPECT_EQ(made.message, "Created " + made_path);
  EXPECT_TRUE(fs::is_directory(dir_ / "tree/new/deeper"));

  auto not_made = mkdir(tree + "/file/sub");
  EXPECT_FALSE(not_made.success);
  EXPECT_THAT(not_made.message, StartsWith("creating directory " + tree + "/file/sub"));

  auto refused = remove(tree, false);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, tree + " is a directory; pass recursive=true to delete it");
  EXPECT_TRUE(fs::exists(dir_ / "tree/file"));

  auto deleted = remove(tree, true);
  EXPECT_TRUE(deleted.success);
  EXPECT_EQ(deleted.path, tree);
  EXPECT_EQ(deleted.message, "Deleted " + tree);
  EXPECT_FALSE(fs::exists(dir_ / "tree"));

  // Only uploads and downloads are logged.
  EXPECT_THAT(helper_log(), ElementsAre());
}

TEST_F(HelperFiles, AClosedQueueLosesTheReportAndTheTaskStillEnds) {
  rx_.reset();
  write_file(dir_ / "f", "abc");
  server::FileDownloadRequest download_request{"files-1", (dir_ / "f").string(), false};
  HelperFileScope download_scope = scope();
  testing::block(*rt_, helper_file_download(std::move(download_scope), std::move(download_request)));
  server::RemoteFsMkdir mkdir_request{"files-1", (dir_ / "d").string()};
  HelperFileScope mkdir_scope = scope();
  testing::block(*rt_, helper_fs_mkdir(std::move(mkdir_scope), std::move(mkdir_request)));
  EXPECT_TRUE(fs::is_directory(dir_ / "d"));
}

// The helper's exit waits for its writer, which ends once every sender has gone: started tasks
// hold theirs, so each still delivers its result after the loop has let go of its own.
TEST_F(HelperFiles, StartedTasksRunUntrackedAndEachDeliversItsResult) {
  write_file(dir_ / "f", "abc");
  HelperRequestContext ctx;
  ctx.device_id = "dev-1";
  ctx.outgoing = std::move(tx_);
  ctx.blocking = &pool();
  ctx.executor = rt_->executor();

  ServerMessage not_a_file_request = server::GetRemoteClipboard{"files-1"};
  EXPECT_FALSE(spawn_file_operation(ctx, not_a_file_request));
  EXPECT_EQ(not_a_file_request, ServerMessage(server::GetRemoteClipboard{"files-1"}));

  const std::string big = base64_encode(std::string(1 << 20, 'u'));
  std::vector<ServerMessage> requests{
      server::FileTransferRequest{"files-1", "up.bin", big, dir_.path().string()},
      server::FileDownloadRequest{"files-1", (dir_ / "f").string(), false},
      server::RemoteFsList{"files-1", dir_.path().string()},
      server::RemoteFsMkdir{"files-1", (dir_ / "m").string()},
      server::RemoteFsDelete{"files-1", (dir_ / "nothing").string(), false},
  };
  for (auto& request : requests) {
    EXPECT_TRUE(is_file_operation(request));
    EXPECT_TRUE(spawn_file_operation(ctx, request));
  }
  // The upload's content was moved into its task, not copied.
  EXPECT_EQ(std::get<server::FileTransferRequest>(requests[0]).data_base64, "");
  ctx.outgoing = AgentSender();

  std::vector<std::string> kinds;
  auto drain = [&]() -> Task<void> {
    while (auto m = co_await rx_.receive()) kinds.emplace_back(agent_message_type(*m));
  };
  auto drained = boost::asio::co_spawn(rt_->io(), drain(), boost::asio::use_future);
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_THAT(kinds, ElementsAre("file_download_result", "file_transfer_result", "remote_fs_delete_result",
                                 "remote_fs_list_result", "remote_fs_mkdir_result"));
  EXPECT_EQ(read_file(dir_ / "up.bin"), std::string(1 << 20, 'u'));
}

}  // namespace
}  // namespace vimo::helpers
