// `vimo-agent run` on the simulated Mac against a server that sends what a careless or hostile one
// might: paths and names with a NUL in them, texts of megabytes, floods of frames it cannot
// parse, a slow update download, and many discovery jobs under launchd's descriptor limit. The
// agent's output goes to a file, which the tests read as its log.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/messages/agent_message.h"
#include "shared/messages/server_message.h"
#include "src/base/base64.h"
#include "src/base/sha256.h"
#include "src/base/unique_fd.h"
#include "src/config/config_file.h"

#include "tests/support/build_paths.h"
#include "tests/support/config_test_util.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_management_server.h"
#include "tests/support/test_tls.h"

namespace vimo {
namespace {

// Each starts the agent, loads it and then watches it for a while.
VIMO_TEST_SUITE_DEADLINE(HostileServer, 300);

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kSession = "s-1";

// The resident set of a process in kB, from /proc.
std::uint64_t resident_kb(pid_t pid) {
  for (const auto& line : testing::lines_of(read_file(fmt::format("/proc/{}/status", pid)))) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Every path below `root` but `except`, with the size of each regular file.
std::map<std::string, std::uintmax_t> tree_of(const fs::path& root, const fs::path& except = {}) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path() == except) continue;
    out[e.path().string()] = e.is_regular_file() && !e.is_symlink() ? e.file_size() : 0;
  }
  return out;
}

// The agent's service against one TLS test server, its output in a file; the test speaks for the
// server. `descriptor_limit` sets the agent's soft and hard limits, as `ulimit -n` does.
class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "runs on the simulated Mac as root"; }
  void TearDown() override { stop_agent(); }

  void start_agent(std::optional<rlim_t> descriptor_limit = std::nullopt) {
    write_file(dir_ / "ca.pem", ca_.cert_pem());
    fs::create_directories(tmp_);
    fs::create_directories(dir_ / "home" / "Desktop");
    ASSERT_TRUE(testing::save_service_config(server_->base_url(), "dev-hostile", "tok-hostile"));
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (descriptor_limit) {
        struct rlimit limit {
          *descriptor_limit, *descriptor_limit
        };
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::setenv("VIMO_LOG", "info", 1);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("VIMO_EXTRA_CA_CERT", (dir_ / "ca.pem").c_str(), 1);
      ::setenv("TMPDIR", tmp_.c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      // Freed memory goes back to the system soon, so the resident set shows what is held.
      ::setenv("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=8:malloc_context_size=2", 1);
      ::execl(vimo::testing::agent_binary(), vimo::testing::agent_binary(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(server_->wait_until([&] { return count("heartbeat") + count("patch_scan") > 0; }, 60s))
        << read_file(log_);
  }
  void stop_agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  void send(std::string text) { server_->send_text(0, std::move(text)); }
  std::size_t count(const std::string& type) const { return server_->report_count(0, type); }
  // The reports of the type so far, parsed, after waiting until `n` have come.
  template <typename T>
  std::vector<T> wait_for(const std::string& type, std::size_t n, std::chrono::seconds limit = 60s) {
    EXPECT_TRUE(server_->wait_until([&] { return count(type) >= n; }, limit)) << type << " x" << n;
    std::vector<T> out;
    for (const auto& t : server_->texts(0)) {
      if (testing::report_type(t) != type) continue;
      auto parsed = parse_agent_message(t);
      if (parsed.ok()) out.push_back(std::get<T>(*parsed));
    }
    return out;
  }
  std::vector<std::string> log_lines() const { return testing::lines_of(read_file(log_)); }

  TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
  fs::path log_ = dir_ / "agent.log";
  testing::TestCa ca_ = testing::TestCa::create();
  std::unique_ptr<testing::TestManagementServer> server_ = std::make_unique<testing::TestManagementServer>(
      testing::TestManagementServer::Options{.tls = ca_.issue_server(), .chain_pem = {}});
  pid_t pid_ = -1;
};

// A NUL makes the system act on the text before it: a recursive delete of "tree\0/x" would remove
// the whole tree. Every file command kind with a NUL in a path, a name or a destination is refused,
// and nothing below the sacrificial tree (nor the default upload directory) changes.
TEST_F(HostileServer, NulPathsOfEveryFileCommandAreRefusedAndTouchNothing) {
  start_agent();
  const fs::path tree = dir_ / "probe" / "sacrificial";
  fs::create_directories(tree / "keep" / "deeper");
  write_file(tree / "x", "x");
  write_file(tree / "keep" / "file", "file");
  write_file(tree / "keep" / "deeper" / "f", "f");
  const auto before = tree_of(dir_.path(), log_);
  const std::string t = tree.string();
  const std::string k = (tree / "keep").string();
  const std::string id = "6a1f3c5e-2b4d-4e8f-9a0b-1c2d3e4f5a6b";
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"remote_fs_delete_result",
       fmt::format(R"({{"type":"remote_fs_delete","session_id":"{}","path":"{}\u0000/x","recursive":true}})", kSession,
                   t)},
      {"remote_fs_delete_result",
       fmt::format(R"({{"type":"remote_fs_delete","session_id":"{}","path":"{}/keep\u0000","recursive":true}})",
                   kSession, t)},
      // Seen by the system as "/": it must not even get to the root check.
      {"remote_fs_delete_result",
       fmt::format(R"({{"type":"remote_fs_delete","session_id":"{}","path":"/\u0000x","recursive":false}})", kSession)},
      {"remote_fs_mkdir_result",
       fmt::format(R"({{"type":"remote_fs_mkdir","session_id":"{}","path":"{}/new\u0000/sub"}})", kSession, t)},
      {"remote_fs_list_result",
       fmt::format(R"({{"type":"remote_fs_list","session_id":"{}","path":"{}\u0000/x"}})", kSession, k)},
      {"file_download_result",
       fmt::format(R"({{"type":"file_download_request","session_id":"{}","remote_path":"{}/file\u0000.txt"}})",
                   kSession, k)},
      {"file_download_result",
       fmt::format(
           R"({{"type":"file_download_request","session_id":"{}","remote_path":"{}\u0000/x","as_archive":true}})",
           kSession, k)},
      {"file_transfer_result",
       fmt::format(
           R"({{"type":"file_transfer_request","session_id":"{}","name":"x\u0000.txt","data_base64":"aGk=","remote_dest_dir":"{}"}})",
           kSession, t)},
      {"file_transfer_result",
       fmt::format(
           R"({{"type":"file_transfer_request","session_id":"{}","name":"file","data_base64":"aGk=","remote_dest_dir":"{}\u0000/elsewhere"}})",
           kSession, k)},
      {"file_transfer_result",
       fmt::format(
           R"({{"type":"file_transfer_request","session_id":"{}","name":"report\u0000.pdf","data_base64":"aGk="}})",
           kSession)},
      {"file_transfer_result",
       fmt::format(
           R"({{"type":"file_transfer_start","session_id":"{}","transfer_id":"{}","name":"x\u0000.bin","total_bytes":1,"remote_dest_dir":"{}"}})",
           kSession, id, t)},
      {"file_transfer_result",
       fmt::format(
           R"({{"type":"file_transfer_start","session_id":"{}","transfer_id":"{}","name":"report\u0000.pdf","total_bytes":1}})",
           kSession, id)},
  };
  std::map<std::string, std::size_t> expected;
  for (const auto& [type, text] : commands) {
    send(text);
    ++expected[type];
  }
  std::vector<std::string> messages;
  for (const auto& [type, n] : expected) {
    ASSERT_TRUE(server_->wait_until([&] { return count(type) >= n; }, 60s)) << type << read_file(log_);
    for (const auto& text : server_->texts(0)) {
      if (testing::report_type(text) != type) continue;
      EXPECT_THAT(text, HasSubstr(R"("success":false)")) << text;
      EXPECT_THAT(text, HasSubstr("must not contain a NUL character: ")) << text;
    }
  }
  EXPECT_EQ(tree_of(dir_.path(), log_), before);
  EXPECT_EQ(read_file(tree / "keep" / "deeper" / "f"), "f");
}

// Texts of 8 MiB in a path and a step id: the log lines stay short, the results carry the path
// once, and the resident set stays flat over repeated commands.
TEST_F(HostileServer, MegabyteTextsGiveShortLogLinesAndAFlatResidentSet) {
  start_agent();
  const std::string huge = "/" + std::string(8 * 1'048'576, 'p');
  auto mkdir = [&] {
    send(fmt::format(R"({{"type":"remote_fs_mkdir","session_id":"{}","path":"{}"}})", kSession, huge));
  };
  mkdir();
  ASSERT_EQ(wait_for<agent::RemoteFsMkdirResult>("remote_fs_mkdir_result", 1).size(), 1u);
  const std::uint64_t settled = resident_kb(pid_);
  for (int i = 0; i < 6; ++i) mkdir();
  send(fmt::format(R"({{"type":"run_script","step_id":"{}","interpreter":"sh","script":"echo hi","timeout_secs":5}})",
                   std::string(8 * 1'048'576, 's')));
  auto made = wait_for<agent::RemoteFsMkdirResult>("remote_fs_mkdir_result", 7, 120s);
  ASSERT_EQ(made.size(), 7u);
  for (const auto& r : made) {
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.path, huge);
    EXPECT_LT(r.message.size(), 16'384u);  // the path is carried in `path`, not twice
  }
  ASSERT_TRUE(server_->wait_until([&] { return count("script_result") >= 1; }, 60s)) << read_file(log_);
  std::this_thread::sleep_for(1s);  // the work is done: what is still held is what is kept
  const std::uint64_t after = resident_kb(pid_);
  std::size_t seen = 0;
  for (const auto& line : log_lines()) {
    if (line.find("remote fs mkdir result") == std::string::npos &&
        line.find("executing script step") == std::string::npos)
      continue;
    ++seen;
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
  }
  EXPECT_EQ(seen, 8u);
  // Seven commands of 8 MiB held on to would be well over 100 MB; a few of them in flight at once
  // while being parsed is what the agent may use.
  EXPECT_LT(after, settled + 96 * 1024) << "resident set grew from " << settled << " kB to " << after << " kB";
}

// Ten seconds of frames the agent cannot parse, as fast as the server can send them: a few lines
// and a count per minute in the log, and the session stays up.
TEST_F(HostileServer, TenSecondsOfUnknownFramesWriteLittleLog) {
  start_agent();
  send(R"({"type":"config","heartbeat_interval_secs":1})");
  ASSERT_TRUE(server_->wait_until([&] { return count("heartbeat") >= 2; }, 30s));
  const auto start_size = fs::file_size(log_);
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::size_t sent = 0;
  // Ten seconds, and at least ten thousand frames however slow the machine.
  while (std::chrono::steady_clock::now() < until || sent <= 10'000) {
    if (server_->unsent_texts(0) > 2000) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    send(fmt::format(R"({{"type":"no_such_kind_{}","payload":"{}"}})", sent % 7, std::string(200, 'u')));
    send("{not json at all " + std::to_string(sent));
    sent += 2;
  }
  ASSERT_TRUE(server_->wait_until([&] { return server_->unsent_texts(0) == 0; }, 60s));
  // A marker after the flood: the agent has read it all once its answer comes.
  const std::size_t beats = count("heartbeat");
  ASSERT_TRUE(server_->wait_until([&] { return count("heartbeat") >= beats + 2; }, 30s));
  const auto grown = fs::file_size(log_) - start_size;
  EXPECT_GT(sent, 10'000u);
  EXPECT_LT(grown, 1'000'000u) << sent << " frames";
  std::size_t handler_lines = 0;
  for (const auto& line : log_lines()) handler_lines += line.find("server message handler failed") != std::string::npos;
  EXPECT_GE(handler_lines, 1u);
  EXPECT_LE(handler_lines, 30u);
}

// The update's download runs beside the session: heartbeats go on while it crawls, and its
// reports come in their order.
TEST_F(HostileServer, HeartbeatsContinueDuringASlowUpdateDownload) {
  start_agent();
  const std::string body = testing::pattern_bytes(2 * 1'048'576, 5);
  write_file(dir_ / "agent-build", body);
  // About 5 s: 32 pieces of 64 KiB, 150 ms apart.
  server_->serve_file("/dl/agent", {.path = dir_ / "agent-build", .pause_per_piece = 150ms});
  send(R"({"type":"config","heartbeat_interval_secs":1})");
  ASSERT_TRUE(server_->wait_until([&] { return count("heartbeat") >= 2; }, 30s));
  send(fmt::format(R"({{"type":"update","attempt_id":"a1","url":"{}/dl/agent","build_id":"b2","sha256":"{}"}})",
                   server_->base_url(), std::string(64, '0')));
  ASSERT_TRUE(server_->wait_until([&] { return count("update_progress") >= 2; }, 30s));
  const std::size_t beats = count("heartbeat");
  ASSERT_TRUE(server_->wait_until([&] { return count("update_result") >= 1; }, 90s)) << read_file(log_);
  EXPECT_GE(count("heartbeat"), beats + 3);
  std::vector<std::string> order;
  for (const auto& text : server_->texts(0)) {
    const std::string type = testing::report_type(text);
    if (!type.starts_with("update_")) continue;
    auto parsed = parse_agent_message(text);
    ASSERT_TRUE(parsed.ok());
    if (auto* p = std::get_if<agent::UpdateProgress>(&*parsed)) {
      order.push_back(fmt::format("{}", p->progress_percent.value_or(0)));
    } else {
      const auto& r = std::get<agent::UpdateResult>(*parsed);
      order.push_back(r.success ? "ok" : "failed: " + r.message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"5", "20", "100",
                                             "failed: update sha256 mismatch: expected " + std::string(64, '0') +
                                                 ", got " + sha256_hex(body)}));
}

// Under launchd's default of 256 descriptors, ten discovery jobs of a /24 whose hosts never answer
// (each connect waits out its time-out) share a bounded number of sockets, and file commands
// beside them keep working. The agent and its server run in a network namespace made here.
TEST_F(HostileServer, TenDiscoveryJobsUnderADescriptorLimitLeaveFileCommandsWorking) {
  const std::string tag = std::to_string(::getpid());
  const std::string agent_ns = "vimo-h-a-" + tag;
  const std::string peer_ns = "vimo-h-p-" + tag;
  const std::string ip = "/usr/sbin/ip";
  const std::vector<std::vector<std::string>> steps = {
      {ip, "netns", "add", agent_ns},
      {ip, "netns", "add", peer_ns},
      {ip, "-n", agent_ns, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", peer_ns},
      {ip, "-n", agent_ns, "addr", "add", "10.79.0.1/24", "dev", "va"},
      {ip, "-n", agent_ns, "link", "set", "va", "up"},
      {ip, "-n", agent_ns, "link", "set", "lo", "up"},
      {ip, "-n", peer_ns, "addr", "add", "10.79.0.2/24", "dev", "vb"},
      {ip, "-n", peer_ns, "link", "set", "vb", "up"},
  };
  struct Cleanup {
    std::string a, p;
    ~Cleanup() {
      testing::run_process({"/usr/sbin/ip", "netns", "del", a});
      testing::run_process({"/usr/sbin/ip", "netns", "del", p});
    }
  } cleanup{agent_ns, peer_ns};
  for (const auto& step : steps) {
    auto done = testing::run_process(step);
    if (done.status != 0) GTEST_SKIP() << "network namespaces unavailable here: " << done.err;
  }
  // The server and the agent live in the agent's namespace: its threads are made there, and the
  // agent is forked from there.
  ASSERT_TRUE(testing::in_netns(agent_ns, [&] {
    server_ = std::make_unique<testing::TestManagementServer>(
        testing::TestManagementServer::Options{.tls = ca_.issue_server(), .chain_pem = {}});
    start_agent(256);
  }));
  ASSERT_GT(pid_, 0);

  for (int job = 0; job < 10; ++job) {
    server::NetworkDiscoveryStart start;
    start.protocol_version = 1;
    start.job_id = fmt::format("job-{}", job);
    start.attempt = 1;
    start.lease_token = SecretString("lease");
    start.deadline = json::UtcTime::from_sys(std::chrono::system_clock::now() + 1h);
    start.scope.cidrs = {"10.79.0.0/24"};
    start.scope.tcp_ports = {1, 2, 3, 4, 5, 6, 7, 8};
    start.limits = NetworkDiscoveryLimits{4096, 128, 2000, 30'000, 65'536};
    send(serialize_server_message(ServerMessage{std::move(start)}));
  }
  // Ten jobs of 128 probes each would want more than a thousand sockets at once.
  ASSERT_TRUE(server_->wait_until([&] { return count("network_discovery_progress") >= 20; }, 60s)) << read_file(log_);
  std::this_thread::sleep_for(2s);

  const fs::path drop = dir_ / "drop";
  fs::create_directories(drop);
  write_file(drop / "existing.txt", "kept");
  for (int i = 0; i < 5; ++i) {
    send(fmt::format(
        R"({{"type":"file_transfer_request","session_id":"{}","name":"up{}.txt","data_base64":"aGk=","remote_dest_dir":"{}"}})",
        kSession, i, drop.string()));
    send(fmt::format(R"({{"type":"remote_fs_list","session_id":"{}","path":"{}"}})", kSession, drop.string()));
    send(fmt::format(R"({{"type":"file_download_request","session_id":"{}","remote_path":"{}"}})", kSession,
                     (drop / "existing.txt").string()));
  }
  auto uploads = wait_for<agent::FileTransferResult>("file_transfer_result", 5);
  auto listings = wait_for<agent::RemoteFsListResult>("remote_fs_list_result", 5);
  auto downloads = wait_for<agent::FileDownloadResult>("file_download_result", 5);
  ASSERT_EQ(uploads.size(), 5u);
  ASSERT_EQ(listings.size(), 5u);
  ASSERT_EQ(downloads.size(), 5u);
  for (const auto& r : uploads) EXPECT_TRUE(r.success) << r.message;
  for (const auto& r : listings) EXPECT_TRUE(r.success) << r.message;
  for (const auto& r : downloads) {
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_EQ(*base64_decode(r.data_base64), "kept");
  }
  const std::string log = read_file(log_);
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
  stop_agent();
  server_.reset();
}

}  // namespace
}  // namespace vimo
