// The file commands through the dispatcher, with the session's outgoing queue as the recorder:
// the chunked upload's refusals and failures with their exact texts, the tasks' reports, and the
// commands of a helper-served session passed on unchanged.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/messages/server_message.h"
#include "src/admin/file_transfer_state.h"
#include "src/base/base64.h"
#include "src/remote_desktop/remote_desktop_sessions.h"
#include "src/service/dispatch.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_desktop_helpers.h"
#include "tests/support/fake_helper_launcher.h"
#include "tests/support/maintenance_test_util.h"
#include "tests/support/queued_dispatch_test.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vimo::testing::read_file;
using vimo::testing::TempDir;
using vimo::testing::write_file;

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string id(int n) { return fmt::format("0f8fad5b-d9cb-469f-a165-7086772895{:02}", n); }

class FileDispatch : public testing::QueuedDispatchTest {
 protected:
  SelfMaintenance& self() override { return self_; }
  void SetUp() override {
    features_.add(transfers_);
    features_.add(remote_desktop_);
  }
  void TearDown() override { testing::block(*rt_, features_.shutdown(SessionTimings{})); }

  void handle(const std::string& text) {
    Status done = handle_text(text);
    ASSERT_TRUE(done.ok()) << done.error().chain_text();
  }
  // The reports queued so far, waiting up to a few seconds for at least `n` (tasks report later).
  std::vector<std::string> reports(std::size_t n = 0) {
    testing::eventually([&] {
      for (auto& r : testing::queued_reports(queue_.second)) got_.push_back(std::move(r));
      return got_.size() >= n;
    });
    return std::exchange(got_, {});
  }
  void start(const std::string& transfer_id, const std::string& name, std::uint64_t total,
             const std::string& session = "s1") {
    handle(fmt::format(
        R"({{"type":"file_transfer_start","session_id":"{}","transfer_id":"{}","name":"{}","total_bytes":{},"remote_dest_dir":"{}"}})",
        session, transfer_id, name, total, dir_.path().string()));
  }
  void chunk(const std::string& transfer_id, std::uint32_t seq, const std::string& data_base64) {
    handle(fmt::format(
        R"({{"type":"file_transfer_chunk","session_id":"s1","transfer_id":"{}","seq":{},"data_base64":"{}"}})",
        transfer_id, seq, data_base64));
  }
  void end(const std::string& transfer_id, bool success, const std::string& message) {
    handle(fmt::format(
        R"({{"type":"file_transfer_end","session_id":"s1","transfer_id":"{}","success":{},"message":"{}"}})",
        transfer_id, success, message));
  }
  static std::string failure(const std::string& transfer_id, const std::string& name, const std::string& message,
                             const std::string& session = "s1") {
    return fmt::format(
        R"({{"type":"file_transfer_result","device_id":"dev-1","session_id":"{}","transfer_id":"{}","name":"{}","success":false,"message":"{}"}})",
        session, transfer_id, name, message);
  }
  std::vector<fs::path> part_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.path().extension() == ".part") out.push_back(e.path());
    }
    return out;
  }
  // A remote helper serving session "hs": its link queue.
  QueueReceiver<ServerMessage> add_helper() {
    auto rx = launcher_->answer("hs", kHelperLinkCapacity);
    EXPECT_TRUE(testing::start_and_register(*rt_, *remote_desktop_, "hs", queue_.first));
    return rx;
  }

  TempDir dir_;
  std::shared_ptr<FileTransfers> transfers_ = std::make_shared<FileTransfers>(rt_->blocking_pool());
  std::shared_ptr<testing::FakeDesktopHelpers> helpers_ = std::make_shared<testing::FakeDesktopHelpers>();
  std::shared_ptr<testing::FakeHelperLauncher> launcher_ = std::make_shared<testing::FakeHelperLauncher>();
  std::shared_ptr<RemoteDesktopSessions> remote_desktop_ = std::make_shared<RemoteDesktopSessions>(launcher_, helpers_);
  testing::ExitRecordingSelf self_{queue_.second};
  std::vector<std::string> got_;
};

TEST_F(FileDispatch, StartRefusalsInTheirOrder) {
  auto helper = add_helper();
  start("abc", "x.txt", 1);
  start("abc", "x.txt", 1, "hs");  // not a UUID is found first
  start(std::string(kId), "x.txt", 1, "hs");
  for (int i = 0; i < 4; ++i) start(id(i), "f" + std::to_string(i), 1);
  start(id(9), "fifth", 1);
  start(id(0), "again", 1);
  const std::string helper_text =
      "chunked transfer is unavailable for this helper session; use a legacy upload under 4 MiB";
  EXPECT_THAT(reports(), ElementsAre(failure("abc", "x.txt", "invalid transfer_id"),
                                     failure("abc", "x.txt", "invalid transfer_id", "hs"),
                                     failure(std::string(kId), "x.txt", helper_text, "hs"),
                                     failure(id(9), "fifth", "too many active or duplicate file transfers"),
                                     failure(id(0), "again", "too many active or duplicate file transfers")));
  EXPECT_EQ(part_files().size(), 4u);
  EXPECT_FALSE(helper.try_receive().has_value());

  // After one of the four ends, a new start is accepted.
  end(id(1), false, "stop");
  start(id(9), "fifth", 1);
  EXPECT_THAT(reports(), ElementsAre(failure(id(1), id(1), "stop: transfer aborted")));
  EXPECT_EQ(part_files().size(), 4u);
}

TEST_F(FileDispatch, UuidFormsAreAcceptedAndTheIdIsKeptAsSent) {
  const std::string forms[] = {"0F8FAD5BD9CB469FA16570867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                               "urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E"};
  for (const auto& form : forms) start(form, "u.bin", 0);
  EXPECT_THAT(reports(), IsEmpty());
  for (const auto& form : forms) EXPECT_TRUE(fs::exists(dir_ / (".u.bin." + form + ".part"))) << form;
  const std::string refused[] = {"0f8fad5b-d9cb-469f-a165-70867728950", "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
                                 "0f8fad5bd9cb469fa16570867728950g", "(0f8fad5b-d9cb-469f-a165-70867728950e)"};
  for (const auto& form : refused) start(form, "u.bin", 0);
  EXPECT_EQ(reports().size(), 4u);
}

TEST_F(FileDispatch, ABadChunkEndsTheUploadBeforeItIsReported) {
  const std::string good = base64_encode("abc");
  struct Case {
    std::string name;
    std::uint64_t total;
    std::uint32_t bad_seq;
    std::string bad_data;
    std::string text;
  };
  const Case cases[] = {
      {"order", 100, 5, good, "expected chunk sequence 3 but got 5"},
      {"cap", 200'000, 3, base64_encode(std::string(49'153, 'x')), "file chunk exceeds the configured chunk cap"},
      {"size", 10, 3, good, "chunk exceeds declared file size"},
      {"padding", 100, 3, "YWJj" + std::string("YQ"), "decoding file transfer chunk: invalid Base64 length 6"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tid = id(n++);
    start(tid, c.name, c.total);
    for (std::uint32_t seq = 0; seq < 3; ++seq) chunk(tid, seq, good);
    ASSERT_THAT(reports(), IsEmpty()) << c.name;
    chunk(tid, c.bad_seq, c.bad_data);
    EXPECT_THAT(reports(), ElementsAre(failure(tid, tid, c.text))) << c.name;
    EXPECT_THAT(part_files(), IsEmpty()) << c.name;
    chunk(tid, 3, good);
    end(tid, true, "");
    EXPECT_THAT(reports(),
                ElementsAre(failure(tid, tid, "unknown transfer_id"), failure(tid, tid, "unknown transfer_id")));
  }
  // A chunk of exactly 49,152 bytes is accepted.
  start(id(7), "full", 49'152);
  chunk(id(7), 0, base64_encode(std::string(49'152, 'y')));
  end(id(7), true, "");
  EXPECT_THAT(reports(), ElementsAre(::testing::HasSubstr(R"("name":"full","success":true)")));
}

TEST_F(FileDispatch, EndsReportTheServerTextThenTheError) {
  start(id(1), "a.bin", 20);
  chunk(id(1), 0, base64_encode(std::string(10, 'z')));
  end(id(1), false, "cancelled");
  start(id(2), "b.bin", 20);
  chunk(id(2), 0, base64_encode(std::string(10, 'z')));
  end(id(2), true, "");
  EXPECT_THAT(reports(), ElementsAre(failure(id(1), id(1), "cancelled: transfer aborted"),
                                     failure(id(2), id(2), ": received 10 bytes but declared 20 bytes")));
  EXPECT_THAT(part_files(), IsEmpty());
  EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "b.bin"));
}

TEST_F(FileDispatch, CompletedUploadIsRenamedIntoPlaceOverAnExistingFile) {
  fs::create_directories(dir_ / "docs");
  write_file(dir_ / "docs" / "report.pdf", "old");
  start(std::string(kId), "docs/report.pdf", 7);
  chunk(std::string(kId), 0, base64_encode("new "));
  chunk(std::string(kId), 1, "");
  chunk(std::string(kId), 2, base64_encode("pdf"));
  end(std::string(kId), true, "");
  const fs::path target = dir_ / "docs" / "report.pdf";
  EXPECT_THAT(
      reports(),
      ElementsAre(fmt::format(
          R"({{"type":"file_transfer_result","device_id":"dev-1","session_id":"s1","transfer_id":"{}","name":"report.pdf","success":true,"message":"Saved to {}"}})",
          kId, target.string())));
  EXPECT_EQ(read_file(target), "new pdf");

  // A zero-byte upload creates an empty file; a missing destination is refused, not created.
  start(id(3), "empty.txt", 0);
  end(id(3), true, "");
  EXPECT_EQ(fs::file_size(dir_ / "empty.txt"), 0u);
  handle(fmt::format(
      R"({{"type":"file_transfer_start","session_id":"s1","transfer_id":"{}","name":"x","total_bytes":1,"remote_dest_dir":"{}"}})",
      id(4), (dir_ / "missing").string()));
  auto got = reports(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], failure(id(4), "x",
                            "stat destination dir " + (dir_ / "missing").string() +
                                ": No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  start(id(5), "big", 134'217'729);
  EXPECT_THAT(reports(),
              ElementsAre(failure(id(5), "big", "file is 128.0 MiB which exceeds the chunked transfer cap")));
}

TEST_F(FileDispatch, NoPartFileSurvivesTheSession) {
  start(id(1), "a", 10);
  start(id(2), "b", 10);
  chunk(id(2), 0, base64_encode("12345"));
  ASSERT_EQ(part_files().size(), 2u);
  testing::block(*rt_, features_.shutdown(SessionTimings{}));
  EXPECT_THAT(part_files(), IsEmpty());
}

TEST_F(FileDispatch, HelperSessionCommandsReachTheLinkUnchanged) {
  auto helper = add_helper();
  const std::string commands[] = {
      R"({"type":"file_transfer_request","session_id":"hs","name":"a.txt","data_base64":"YQ=="})",
      R"({"type":"file_download_request","session_id":"hs","remote_path":"/etc/hosts","as_archive":true})",
      R"({"type":"remote_fs_list","session_id":"hs","path":"/"})",
      R"({"type":"remote_fs_mkdir","session_id":"hs","path":"/tmp/x"})",
      R"({"type":"remote_fs_delete","session_id":"hs","path":"/tmp/x","recursive":false})",
  };
  for (const auto& text : commands) {
    handle(text);
    auto forwarded = helper.try_receive();
    ASSERT_TRUE(forwarded.has_value()) << text;
    EXPECT_EQ(*forwarded, *parse_server_message(text)) << text;
  }
  // The roots are answered here even so.
  handle(R"({"type":"remote_files_request","session_id":"hs"})");
  auto got = reports(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::StartsWith(
                          R"({"type":"remote_fs_roots_result","device_id":"dev-1","session_id":"hs","roots":["/")"));

  // Closing without a link does nothing; with one, the helper is told and its link goes.
  handle(R"({"type":"remote_files_close","session_id":"other"})");
  handle(R"({"type":"remote_files_close","session_id":"hs"})");
  auto close = helper.try_receive();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(*close, ServerMessage(server::RemoteFilesClose{.session_id = "hs"}));
  {
    std::lock_guard lock(helpers_->mu);
    ASSERT_EQ(helpers_->kills.size(), 1u) << "the helper's group is killed after the grace period";
    EXPECT_EQ(helpers_->kills[0].second, std::chrono::seconds(5));
  }
  handle(R"({"type":"remote_fs_list","session_id":"hs","path":"/nonexistent-dir"})");
  EXPECT_FALSE(helper.try_receive().has_value());
  EXPECT_THAT(reports(1), ElementsAre(::testing::HasSubstr(R"("success":false,"message":"listing /nonexistent-dir)")));
}

// Every file command with a NUL in a path, a name or a destination is refused with the NUL text,
// and the sacrificial tree (and the default upload directory) is left exactly as it was: acting
// on the text before the NUL would remove, list, create or write there.
TEST_F(FileDispatch, NulInAnyPathOrNameIsRefusedAndTouchesNothing) {
  vimo::testing::ScopedEnv home("HOME", dir_.path().string());
  fs::create_directory(dir_ / "Desktop");
  const fs::path tree = dir_ / "sacrificial";
  fs::create_directories(tree / "keep");
  write_file(tree / "x", "x");
  write_file(tree / "keep" / "file", "file");
  auto snapshot = [&] {
    std::set<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) entries.insert(e.path().string());
    return entries;
  };
  const auto before = snapshot();
  const std::string t = tree.string();
  struct Case {
    std::string command;
    std::string report_type;
  };
  const Case cases[] = {
      {R"({"type":"remote_fs_delete","session_id":"s1","path":")" + t + R"(\u0000/x","recursive":true})",
       "remote_fs_delete_result"},
      {R"({"type":"remote_fs_delete","session_id":"s1","path":")" + t + R"(/x\u0000","recursive":false})",
       "remote_fs_delete_result"},
      {R"({"type":"remote_fs_mkdir","session_id":"s1","path":")" + t + R"(/new\u0000/y"})", "remote_fs_mkdir_result"},
      {R"({"type":"remote_fs_list","session_id":"s1","path":")" + t + R"(\u0000/x"})", "remote_fs_list_result"},
      {R"({"type":"file_download_request","session_id":"s1","remote_path":")" + t + R"(/keep/file\u0000.txt"})",
       "file_download_result"},
      {R"({"type":"file_transfer_request","session_id":"s1","name":"x\u0000.txt","data_base64":"aGk=","remote_dest_dir":")" +
           t + R"("})",
       "file_transfer_result"},
      {R"({"type":"file_transfer_request","session_id":"s1","name":"y","data_base64":"aGk=","remote_dest_dir":")" + t +
           R"(/keep\u0000/z"})",
       "file_transfer_result"},
      {R"({"type":"file_transfer_request","session_id":"s1","name":"report\u0000.pdf","data_base64":"aGk="})",
       "file_transfer_result"},
      {fmt::format(
           R"({{"type":"file_transfer_start","session_id":"s1","transfer_id":"{}","name":"x\u0000.bin","total_bytes":1,"remote_dest_dir":"{}"}})",
           id(1), t),
       "file_transfer_result"},
      {fmt::format(
           R"({{"type":"file_transfer_start","session_id":"s1","transfer_id":"{}","name":"z","total_bytes":1,"remote_dest_dir":"{}\u0000/q"}})",
           id(2), t),
       "file_transfer_result"},
      {fmt::format(
           R"({{"type":"file_transfer_start","session_id":"s1","transfer_id":"{}","name":"report\u0000.pdf","total_bytes":1}})",
           id(3)),
       "file_transfer_result"},
  };
  for (const Case& c : cases) {
    handle(c.command);
    std::vector<std::string> got;
    testing::eventually([&] {
      for (auto& r : reports()) got.push_back(std::move(r));
      return std::any_of(got.begin(), got.end(),
                         [&](const auto& r) { return testing::report_type(r) == c.report_type; });
    });
    const auto found =
        std::find_if(got.begin(), got.end(), [&](const auto& r) { return testing::report_type(r) == c.report_type; });
    ASSERT_NE(found, got.end()) << c.command;
    EXPECT_THAT(*found, ::testing::HasSubstr(R"("success":false)")) << c.command;
    EXPECT_THAT(*found, ::testing::HasSubstr("must not contain a NUL character: ")) << *found;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(read_file(tree / "x"), "x");
}

TEST_F(FileDispatch, TasksReportListingsDirectoriesDeletesAndUploads) {
  vimo::testing::ScopedEnv home("HOME", dir_.path().string());
  fs::create_directory(dir_ / "Desktop");
  handle(R"({"type":"file_transfer_request","session_id":"s1","name":"docs/report.pdf","data_base64":"aGk="})");
  const fs::path saved = dir_ / "Desktop" / "report.pdf";
  EXPECT_THAT(
      reports(1),
      ElementsAre(fmt::format(
          R"({{"type":"file_transfer_result","device_id":"dev-1","session_id":"s1","name":"docs/report.pdf","success":true,"message":"Saved to {}"}})",
          saved.string())));
  EXPECT_EQ(read_file(saved), "hi");
  handle(R"({"type":"file_transfer_request","session_id":"s1","name":"x","data_base64":"aGk"})");
  EXPECT_THAT(reports(1),
              ElementsAre(::testing::HasSubstr(
                  R"("success":false,"message":"decoding file transfer base64: invalid Base64 length 3")")));

  const std::string sub = (dir_ / "sub").string();
  handle(R"({"type":"remote_fs_mkdir","session_id":"s1","path":")" + sub + R"("})");
  EXPECT_THAT(
      reports(1),
      ElementsAre(fmt::format(
          R"({{"type":"remote_fs_mkdir_result","device_id":"dev-1","session_id":"s1","path":"{}","success":true,"message":"Created {}"}})",
          sub, sub)));
  handle(R"({"type":"remote_fs_list","session_id":"s1","path":")" + dir_.path().string() + R"("})");
  auto listed = reports(1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_THAT(listed[0], ::testing::HasSubstr(R"("entries":[{"name":"Desktop","is_dir":true,"size_bytes":0,)"));
  EXPECT_THAT(listed[0], ::testing::HasSubstr(R"("success":true,"message":""})"));
  handle(R"({"type":"remote_fs_delete","session_id":"s1","path":")" + sub + R"(","recursive":false})");
  EXPECT_THAT(reports(1), ElementsAre(::testing::HasSubstr(R"("success":false,"message":")" + sub +
                                                           R"( is a directory; pass recursive=true to delete it"})")));
  handle(R"({"type":"remote_fs_delete","session_id":"s1","path":"//","recursive":true})");
  EXPECT_THAT(reports(1), ElementsAre(::testing::HasSubstr(R"("message":"refusing to delete root path: \"//\""})")));

  // Two downloads of the same path get different transfer ids.
  write_file(dir_ / "f", "x");
  const std::string download =
      R"({"type":"file_download_request","session_id":"s1","remote_path":")" + (dir_ / "f").string() + R"("})";
  handle(download);
  handle(download);
  auto got = reports(8);
  ASSERT_EQ(got.size(), 8u);
  std::set<std::string> ids;
  for (const auto& r : got) {
    if (testing::report_type(r) == "file_download_start") ids.insert(r.substr(r.find("\"transfer_id\"")));
  }
  EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
}  // namespace vimo
