// The file commands carried out by `vimo-agent run` on the simulated Mac against the test
// management server over TLS: large uploads and downloads byte for byte, folder archives as ZIP
// readers see them, browsing, and the package download running beside the session's heartbeats.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "shared/messages/agent_message.h"
#include "src/base/base64.h"
#include "src/base/sha256.h"
#include "src/config/config_file.h"

#include "tests/support/build_paths.h"
#include "tests/support/config_test_util.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_management_server.h"
#include "tests/support/test_tls.h"

namespace vimo {
namespace {

// Its transfers wait up to 120 s each on a loaded machine.
VIMO_TEST_SUITE_DEADLINE(FilesEndToEnd, 300);

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

constexpr const char* kSession = "s-1";

void make_sized_file(const fs::path& path, std::uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(size)), 0);
  std::fclose(f);
}

// Another local user of the Mac, who may write in /tmp.
constexpr uid_t kOtherUser = 2001;

// Makes a symbolic link as that user, as an attacker would plant it.
void plant_link_as(uid_t uid, const fs::path& target, const fs::path& link) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    ::_exit(::symlink(target.c_str(), link.c_str()) == 0 ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << link;
}

template <typename T>
std::string type_of() {
  AgentMessage sample = T{};
  return testing::report_type(agent_message_to_string(sample));
}

// The agent's service against one TLS test server; the test speaks for the server.
class FilesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "runs on the simulated Mac as root";
    write_file(dir_ / "ca.pem", ca_.cert_pem());
    fs::create_directories(tmp_);
    ASSERT_TRUE(testing::save_service_config(server_.base_url(), "dev-e2e", "tok-files"));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("VIMO_LOG", "info", 1);
      ::setenv("VIMO_EXTRA_CA_CERT", (dir_ / "ca.pem").c_str(), 1);
      ::setenv("TMPDIR", tmp_.c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::execl(vimo::testing::agent_binary(), vimo::testing::agent_binary(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(server_.wait_until([&] { return count("heartbeat") + count("patch_scan") > 0; }, 40s));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  void send(std::string text) { server_.send_text(0, std::move(text)); }
  std::size_t count(const std::string& type) const { return server_.report_count(0, type); }
  // Waits until `n` reports of the type have come, and gives them parsed.
  template <typename T>
  std::vector<T> wait_for(std::size_t n, std::chrono::seconds limit = 60s) {
    const std::string type = type_of<T>();
    EXPECT_TRUE(server_.wait_until([&] { return count(type) >= n; }, limit)) << type << " x" << n;
    std::vector<T> out;
    for (const auto& t : server_.texts(0)) {
      if (testing::report_type(t) != type) continue;
      auto parsed = parse_agent_message(t);
      if (parsed.ok()) out.push_back(std::get<T>(*parsed));
    }
    return out;
  }

  TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
  testing::TestCa ca_ = testing::TestCa::create();
  testing::TestManagementServer server_{
      testing::TestManagementServer::Options{.tls = ca_.issue_server(), .chain_pem = {}}};
  pid_t pid_ = -1;
};

TEST_F(FilesEndToEnd, ChunkedUploadOfTheFullCapArrivesIntact) {
  constexpr std::uint64_t kTotal = 134'217'728;
  const fs::path dest = dir_ / "in";
  fs::create_directories(dest);
  const std::string id = "6a1f3c5e-2b4d-4e8f-9a0b-1c2d3e4f5a6b";
  send(fmt::format(
      R"({{"type":"file_transfer_start","session_id":"{}","transfer_id":"{}","name":"big.bin","total_bytes":{},"remote_dest_dir":"{}"}})",
      kSession, id, kTotal, dest.string()));
  // The chunks are made and hashed as they go; the whole file never sits in this process.
  std::string piece = testing::pattern_bytes(49'152, 7);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::uint64_t sent = 0;
  for (std::uint32_t seq = 0; sent < kTotal; ++seq) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), kTotal - sent));
    piece[0] = static_cast<char>(seq);
    EVP_DigestUpdate(md, piece.data(), n);
    send(fmt::format(
        R"({{"type":"file_transfer_chunk","session_id":"{}","transfer_id":"{}","seq":{},"data_base64":"{}"}})",
        kSession, id, seq, base64_encode(std::string_view(piece).substr(0, n))));
    sent += n;
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  std::string expected;
  for (unsigned char b : digest) expected += fmt::format("{:02x}", b);
  send(fmt::format(R"({{"type":"file_transfer_end","session_id":"{}","transfer_id":"{}","success":true,"message":""}})",
                   kSession, id));
  send(fmt::format(
      R"({{"type":"file_transfer_start","session_id":"{}","transfer_id":"{}","name":"over.bin","total_bytes":{},"remote_dest_dir":"{}"}})",
      kSession, "7a1f3c5e-2b4d-4e8f-9a0b-1c2d3e4f5a6b", kTotal + 1, dest.string()));
  auto results = wait_for<agent::FileTransferResult>(2, 120s);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].success) << results[0].message;
  EXPECT_EQ(results[0].message, "Saved to " + (dest / "big.bin").string());
  EXPECT_EQ(results[1].message, "file is 128.0 MiB which exceeds the chunked transfer cap");
  EXPECT_EQ(fs::file_size(dest / "big.bin"), kTotal);
  auto sum = run_process({"/usr/bin/sha256sum", (dest / "big.bin").string()});
  EXPECT_EQ(sum.out.substr(0, 64), expected);
  fs::remove(dest / "big.bin");
}

TEST_F(FilesEndToEnd, DownloadOfTheFullLimitStreamsIntactThenRefusals) {
  const std::string bytes = testing::pattern_bytes(52'428'800, 3);
  write_file(dir_ / "full.bin", bytes);
  make_sized_file(dir_ / "over.bin", 52'428'801);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const char* name : {"full.bin", "over.bin", "fifo"}) {
    send(fmt::format(R"({{"type":"file_download_request","session_id":"{}","remote_path":"{}"}})", kSession,
                     (dir_ / name).string()));
  }
  auto results = wait_for<agent::FileDownloadResult>(3, 120s);
  ASSERT_EQ(results.size(), 3u);
  // The downloads run side by side: each is found by its path.
  std::map<std::string, agent::FileDownloadResult> by_path;
  for (auto& r : results) by_path[fs::path(r.remote_path).filename().string()] = r;
  const std::string id = by_path["full.bin"].transfer_id.value_or("");
  std::string got;
  std::uint32_t expected_seq = 0;
  std::size_t chunks = 0;
  for (const auto& c : wait_for<agent::FileDownloadChunk>(0)) {
    ++chunks;
    if (c.transfer_id != id) continue;
    EXPECT_EQ(c.seq, expected_seq++);
    got += *base64_decode(c.data_base64);
  }
  EXPECT_EQ(chunks, 1'067u);
  EXPECT_EQ(expected_seq, 1'067u);
  EXPECT_EQ(sha256_hex(got), sha256_hex(bytes));
  for (const auto& e : wait_for<agent::FileDownloadEnd>(3)) {
    if (e.transfer_id == id) {
      EXPECT_EQ(e.message, "OK (52428800 bytes)");
    }
  }
  EXPECT_FALSE(by_path["full.bin"].success);
  EXPECT_EQ(by_path["full.bin"].message, "file exceeds the 4 MiB legacy download cap; reload the web client");
  EXPECT_EQ(by_path["over.bin"].message, "file is 50.0 MiB which exceeds the 50 MiB download limit");
  EXPECT_EQ(by_path["fifo"].message, "unsupported file type at " + (dir_ / "fifo").string());
}

TEST_F(FilesEndToEnd, FolderArchiveAsZipReadersSeeIt) {
  const fs::path root = dir_ / "Folder";
  fs::create_directories(root / "nested" / "deeper");
  fs::create_directories(root / "empty");
  write_file(root / "nested" / "deeper" / "notes.txt", testing::pattern_bytes(70'000, 1));
  write_file(root / "top.txt", "top");
  write_file(root / "na\xefve", "raw name");
  fs::create_symlink("/etc/hosts", root / "link");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  const fs::path big = dir_ / "Big";
  fs::create_directories(big);
  make_sized_file(big / "a", 30 * 1'048'576);
  make_sized_file(big / "b", 30 * 1'048'576);
  for (const fs::path& p : {root, big}) {
    send(fmt::format(R"({{"type":"file_download_request","session_id":"{}","remote_path":"{}","as_archive":true}})",
                     kSession, p.string()));
  }
  auto ends = wait_for<agent::FileDownloadEnd>(2);
  auto starts = wait_for<agent::FileDownloadStart>(2);
  auto results = wait_for<agent::FileDownloadResult>(2);
  ASSERT_EQ(results.size(), 2u);
  const auto& ok = results[0].remote_path == root.string() ? results[0] : results[1];
  const auto& over = results[0].remote_path == root.string() ? results[1] : results[0];
  ASSERT_TRUE(ok.success) << ok.message;
  EXPECT_EQ(ok.name, "Folder.zip");
  EXPECT_EQ(over.message, "folder exceeds the 50 MiB download limit; download a subfolder instead");
  write_file(dir_ / "f.zip", *base64_decode(ok.data_base64));
  auto unzip = run_process({"/usr/bin/unzip", "-t", (dir_ / "f.zip").string()});
  EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
  const std::string script =
      "import sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "    raw = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
      "    print(repr(raw), oct(i.external_attr >> 16 & 0o777), i.is_dir(), i.date_time)\n";
  auto listing = run_process({"/usr/bin/python3", "-c", script, (dir_ / "f.zip").string()});
  ASSERT_EQ(listing.status, 0) << listing.err;
  auto lines = testing::lines_of(listing.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(
      lines,
      ElementsAre("b'empty/' 0o755 True (1980, 1, 1, 0, 0, 0)", "b'na\\xefve' 0o644 False (1980, 1, 1, 0, 0, 0)",
                  "b'nested/' 0o755 True (1980, 1, 1, 0, 0, 0)", "b'nested/deeper/' 0o755 True (1980, 1, 1, 0, 0, 0)",
                  "b'nested/deeper/notes.txt' 0o644 False (1980, 1, 1, 0, 0, 0)",
                  "b'top.txt' 0o644 False (1980, 1, 1, 0, 0, 0)"));
  (void)ends;
  (void)starts;
}

TEST_F(FilesEndToEnd, BrowsingCreatingAndDeleting) {
  const fs::path d = dir_ / "browse";
  fs::create_directories(d / "b");
  fs::create_directories(d / "A");
  write_file(d / "c.txt", "c");
  write_file(d / "B.txt", "bb");
  write_file(d / "target", "kept");
  fs::create_symlink(d / "target", d / "file-link");
  fs::create_directory_symlink(d / "A", d / "dir-link");
  write_file(d / "z\xff", "");
  auto list = [&](const fs::path& p) {
    send(fmt::format(R"({{"type":"remote_fs_list","session_id":"{}","path":"{}"}})", kSession, p.string()));
  };
  list(d);
  auto listed = wait_for<agent::RemoteFsListResult>(1);
  ASSERT_EQ(listed.size(), 1u);
  std::vector<std::string> names;
  for (const auto& e : listed[0].entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_THAT(names, ElementsAre("A/", "b/", "B.txt", "c.txt", "dir-link", "file-link", "target", "z\xEF\xBF\xBD"));

  const std::string made = (d / "new" / "sub").string();
  send(fmt::format(R"({{"type":"remote_fs_mkdir","session_id":"{}","path":"{}"}})", kSession, made));
  send(fmt::format(R"({{"type":"remote_fs_delete","session_id":"{}","path":"{}","recursive":false}})", kSession,
                   (d / "file-link").string()));
  send(fmt::format(R"({{"type":"remote_fs_delete","session_id":"{}","path":"//","recursive":true}})", kSession));
  auto mkdirs = wait_for<agent::RemoteFsMkdirResult>(1);
  auto deletes = wait_for<agent::RemoteFsDeleteResult>(2);
  ASSERT_EQ(mkdirs.size(), 1u);
  EXPECT_EQ(mkdirs[0].message, "Created " + made);
  EXPECT_TRUE(fs::is_directory(made));
  ASSERT_EQ(deletes.size(), 2u);
  std::vector<std::string> texts{deletes[0].message, deletes[1].message};
  std::sort(texts.begin(), texts.end());
  EXPECT_THAT(texts, ElementsAre("Deleted " + (d / "file-link").string(), "refusing to delete root path: \"//\""));
  EXPECT_FALSE(fs::is_symlink(d / "file-link"));
  EXPECT_EQ(read_file(d / "target"), "kept");

  list(d / ".." / "browse");
  auto again = wait_for<agent::RemoteFsListResult>(2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_FALSE(again[1].success);
  EXPECT_EQ(again[1].message, "path must not contain '..': " + (d / ".." / "browse").string());
}

TEST_F(FilesEndToEnd, OnePieceUploadNamesAndTheOpenUploadLimit) {
  const fs::path dest = dir_ / "drop";
  fs::create_directories(dest);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "upload name must not contain '..': ../x"},
      {"C:\\\\temp\\\\x", "upload name must be relative: C:\\temp\\x"},
      {"/etc/hosts", "Saved to " + (dest / "etc" / "hosts").string()},
      {"a\\\\b\\\\c.txt", "Saved to " + (dest / "a" / "b" / "c.txt").string()},
      {"...", "Saved to " + (dest / "...").string()},
      {"   ", "upload name resolves to nothing:    "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, text] = cases[i];
    send(fmt::format(
        R"({{"type":"file_transfer_request","session_id":"{}","name":"{}","data_base64":"aGk=","remote_dest_dir":"{}"}})",
        kSession, name, dest.string()));
    // One command at a time, so each report answers the command just sent.
    auto results = wait_for<agent::FileTransferResult>(i + 1);
    ASSERT_EQ(results.size(), i + 1);
    EXPECT_EQ(results.back().message, text) << name;
  }
  EXPECT_EQ(read_file(dest / "a" / "b" / "c.txt"), "hi");

  const std::size_t before = count("file_transfer_result");
  auto start = [&](int n) {
    send(fmt::format(
        R"({{"type":"file_transfer_start","session_id":"{}","transfer_id":"00000000-0000-4000-8000-00000000000{}","name":"u{}","total_bytes":1,"remote_dest_dir":"{}"}})",
        kSession, n, n, dest.string()));
  };
  for (int n = 0; n < 5; ++n) start(n);
  send(fmt::format(
      R"({{"type":"file_transfer_end","session_id":"{}","transfer_id":"00000000-0000-4000-8000-000000000000","success":false,"message":"x"}})",
      kSession));
  start(5);
  auto results = wait_for<agent::FileTransferResult>(before + 2);
  ASSERT_EQ(results.size(), before + 2);
  EXPECT_EQ(results[before].name, "u4");
  EXPECT_EQ(results[before].message, "too many active or duplicate file transfers");
  EXPECT_EQ(results[before + 1].message, "x: transfer aborted");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("file_transfer_result"), before + 2);  // the sixth start was accepted
}

// The other user plants /tmp/reports -> /Library/LaunchDaemons; every file command the operator
// sends through it as root is refused, naming the link, and nothing there is written, read or
// removed. A link root made in /tmp is still followed.
TEST_F(FilesEndToEnd, LinksPlantedByAnotherUserAreNotFollowedAsRoot) {
  const fs::path daemons = "/Library/LaunchDaemons";
  fs::create_directories(daemons);
  write_file(daemons / "victim.plist", "root's own");
  const fs::path planted = "/tmp/reports";
  fs::remove_all(planted);
  plant_link_as(kOtherUser, daemons, planted);
  const fs::path in = dir_ / "in";
  fs::create_directories(in);
  fs::remove_all("/tmp/root-reports");
  fs::create_directory_symlink(in, "/tmp/root-reports");
  const std::string refusal =
      "not following symbolic link /tmp/reports: its owner is neither root nor the owner of its directory";

  // One-shot uploads, one at a time so each result answers the command just sent.
  const std::vector<std::pair<std::string, std::string>> uploads = {
      {"reports/q4.txt", "creating parent directories for /tmp/reports/q4.txt: " + refusal},
      {"root-reports/ok.txt", "Saved to /tmp/root-reports/ok.txt"},
  };
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    send(fmt::format(
        R"({{"type":"file_transfer_request","session_id":"{}","name":"{}","data_base64":"aGk=","remote_dest_dir":"/tmp"}})",
        kSession, uploads[i].first));
    auto results = wait_for<agent::FileTransferResult>(i + 1);
    ASSERT_EQ(results.size(), i + 1);
    EXPECT_EQ(results.back().message, uploads[i].second) << uploads[i].first;
  }
  EXPECT_EQ(read_file(in / "ok.txt"), "hi");

  // A chunked upload: refused at its start, so its chunk and end find no transfer.
  const std::string id = "8a1f3c5e-2b4d-4e8f-9a0b-1c2d3e4f5a6b";
  send(fmt::format(
      R"({{"type":"file_transfer_start","session_id":"{}","transfer_id":"{}","name":"reports/q4c.txt","total_bytes":2,"remote_dest_dir":"/tmp"}})",
      kSession, id));
  send(fmt::format(
      R"({{"type":"file_transfer_chunk","session_id":"{}","transfer_id":"{}","seq":0,"data_base64":"aGk="}})", kSession,
      id));
  send(fmt::format(R"({{"type":"file_transfer_end","session_id":"{}","transfer_id":"{}","success":true,"message":""}})",
                   kSession, id));
  auto chunked = wait_for<agent::FileTransferResult>(uploads.size() + 1);
  ASSERT_GT(chunked.size(), uploads.size());
  EXPECT_FALSE(chunked[uploads.size()].success);
  EXPECT_EQ(chunked[uploads.size()].message, "creating parent directories for /tmp/reports/q4c.txt: " + refusal);

  send(fmt::format(R"({{"type":"remote_fs_mkdir","session_id":"{}","path":"/tmp/reports/sub"}})", kSession));
  send(fmt::format(
      R"({{"type":"remote_fs_delete","session_id":"{}","path":"/tmp/reports/victim.plist","recursive":false}})",
      kSession));
  send(fmt::format(R"({{"type":"remote_fs_list","session_id":"{}","path":"/tmp/reports"}})", kSession));
  send(fmt::format(R"({{"type":"file_download_request","session_id":"{}","remote_path":"/tmp/reports/victim.plist"}})",
                   kSession));
  auto mkdirs = wait_for<agent::RemoteFsMkdirResult>(1);
  auto deletes = wait_for<agent::RemoteFsDeleteResult>(1);
  auto lists = wait_for<agent::RemoteFsListResult>(1);
  auto downloads = wait_for<agent::FileDownloadResult>(1);
  ASSERT_EQ(mkdirs.size(), 1u);
  EXPECT_EQ(mkdirs[0].message, "creating directory /tmp/reports/sub: " + refusal);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].message, "stat \"/tmp/reports/victim.plist\": " + refusal);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_FALSE(lists[0].success);
  EXPECT_TRUE(lists[0].entries.empty());
  EXPECT_EQ(lists[0].message, "listing /tmp/reports: " + refusal);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_FALSE(downloads[0].success);
  EXPECT_EQ(downloads[0].data_base64, "");
  EXPECT_EQ(downloads[0].message, "stat /tmp/reports/victim.plist: " + refusal);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(daemons)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("victim.plist"));
  EXPECT_EQ(read_file(daemons / "victim.plist"), "root's own");
  fs::remove(planted);
  fs::remove("/tmp/root-reports");
}

TEST_F(FilesEndToEnd, PackageDownloadsRunBesideTheHeartbeats) {
  const std::string body = testing::pattern_bytes(2 * 1'048'576, 9);
  write_file(dir_ / "pkg", body);
  server_.serve_file("/dl/tool.pkg", {.path = dir_ / "pkg"});
  // About 3 s: 32 pieces of 64 KiB, 100 ms apart.
  server_.serve_file("/dl/slow.pkg", {.path = dir_ / "pkg", .pause_per_piece = 100ms});
  std::string upper = sha256_hex(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  send(R"({"type":"config","heartbeat_interval_secs":1})");
  auto order = [&](const std::string& job, const std::string& path, const std::string& digest) {
    send(fmt::format(R"({{"type":"install_package","job_id":"{}","url":"{}{}","sha256":"{}"}})", job,
                     server_.base_url(), path, digest));
  };
  order("j404", "/dl/missing.pkg", upper);
  order("jbad", "/dl/tool.pkg", std::string(64, '0'));
  order("jok", "/dl/tool.pkg", upper);
  auto results = wait_for<agent::InstallPackageResult>(3);
  ASSERT_EQ(results.size(), 3u);
  std::map<std::string, std::string> by_job;
  for (const auto& r : results) {
    EXPECT_FALSE(r.success);
    by_job[r.job_id] = r.message;
  }
  EXPECT_EQ(by_job["j404"], "package download returned an error status for " + server_.base_url() +
                                "/dl/missing.pkg: HTTP status 404 Not Found");
  EXPECT_EQ(by_job["jbad"], "package sha256 mismatch: expected " + std::string(64, '0') + ", got " + sha256_hex(body));
  EXPECT_EQ(by_job["jok"], "package deployment is only implemented for the Windows agent today");
  std::vector<fs::path> stored;
  for (const auto& e : fs::directory_iterator(tmp_)) stored.push_back(e.path());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0].filename().string(), ::testing::EndsWith("-tool.pkg"));
  EXPECT_EQ(read_file(stored[0]), body);

  const std::size_t beats = count("heartbeat");
  order("jslow", "/dl/slow.pkg", upper);
  auto slow = wait_for<agent::InstallPackageResult>(4, 30s);
  ASSERT_EQ(slow.size(), 4u);
  EXPECT_EQ(slow[3].message, "package deployment is only implemented for the Windows agent today");
  EXPECT_GE(count("heartbeat"), beats + 2);
}

}  // namespace
}  // namespace vimo
