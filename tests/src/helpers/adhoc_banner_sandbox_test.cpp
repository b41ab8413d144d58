// The ad-hoc banner end to end on the simulated Mac: the service's supervision starts the real
// `vimo-agent adhoc-banner` as the user at the console through launchctl and sudo, and the banner
// window's stand-in records what the user would see.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "shared/json/value.h"
#include "src/base/runtime.h"
#include "src/helpers/adhoc_banner_macos.h"

#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_user.h"
#include "tests/support/temp_dir.h"

namespace vimo::adhoc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kStandin = "/var/lib/vimo-standin";

Task<void> supervise_then_flag(fs::path config, boost::asio::thread_pool& pool, BannerSupervisorOptions options,
                               std::atomic<bool>& done) {
  co_await supervise_adhoc_banner(std::move(config), pool, std::move(options));
  done = true;
}

struct BannerSandbox {
  testing::TempDir dir;
  fs::path config = dir / "agent.toml";
  fs::path calls = kStandin / "banner" / "calls.jsonl";
  std::unique_ptr<Runtime> runtime = std::move(*Runtime::create(Runtime::Options{2, 2}));
  std::atomic<bool> done{false};
  std::atomic<uid_t> launched_uid{0};
  uid_t user = testing::sandbox_user("banneruser");

  BannerSandbox() {
    testing::write_file(kStandin / "console_user", "banneruser\n");
    fs::create_directories(kStandin / "banner");
    fs::permissions(kStandin / "banner", fs::perms::all);
    fs::remove(calls);
    // Launches by earlier tests of this run (an install's bootstrap) are not this banner's.
    fs::remove(kStandin / "tool-calls" / "launchctl.log");
    testing::write_file(config, "support_mode = \"ad_hoc\"\n");
    prepare_adhoc_dir();
  }

  void start() {
    BannerSupervisorOptions options;
    options.interval = 300ms;
    options.agent = vimo::testing::agent_binary();
    options.on_launched = [this](uid_t uid) { launched_uid = uid; };
    Task<void> task = supervise_then_flag(config, runtime->blocking_pool(), options, done);
    boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::detached);
  }

  std::vector<json::JsonValue> recorded() {
    std::vector<json::JsonValue> out;
    if (!fs::exists(calls)) return out;
    for (const auto& line : testing::lines_of(testing::read_file(calls))) {
      auto v = json::parse_json_value_str(line);
      if (v.ok()) out.push_back(std::move(*v));
    }
    return out;
  }
  // The texts of every call of this kind, in order.
  std::vector<std::string> texts(std::string_view call, std::string_view member) {
    std::vector<std::string> out;
    for (const auto& v : recorded()) {
      const auto* c = v.get("call");
      const auto* m = v.get(member);
      if (c && c->as_string() && *c->as_string() == call && m && m->as_string()) out.push_back(*m->as_string());
    }
    return out;
  }
  int count(std::string_view call) {
    int n = 0;
    for (const auto& v : recorded()) {
      const auto* c = v.get("call");
      if (c && c->as_string() && *c->as_string() == call) ++n;
    }
    return n;
  }
  template <typename P>
  bool wait_for(P pred) {
    return testing::eventually(pred);
  }
  std::vector<std::string> banner_pids() {
    auto found = testing::run_process({"/usr/bin/pgrep", "-u", std::to_string(user), "-f", "adhoc-banner"});
    return testing::lines_of(found.out);
  }
};

TEST(AdhocBannerSandbox, SupervisedBannerShowsTheOperatorAndTakesTheEndPress) {
  BannerSandbox s;
  ASSERT_NE(s.user, 0u);
  const auto since = std::chrono::system_clock::now() - 1s;
  s.start();
  ASSERT_TRUE(s.wait_for([&] { return !s.texts("set_string_value", "text").empty(); }));
  EXPECT_EQ(s.texts("set_string_value", "text").front(), "Waiting for operator  |  00:00:00");
  EXPECT_EQ(s.launched_uid.load(), s.user);

  // The exact launch, as launchctl was asked.
  const auto launches = testing::lines_of(testing::read_file(kStandin / "tool-calls" / "launchctl.log"));
  ASSERT_FALSE(launches.empty());
  EXPECT_EQ(launches.front(), "asuser " + std::to_string(s.user) + " /usr/bin/sudo -u banneruser " +
                                  std::string(vimo::testing::agent_binary()) + " adhoc-banner --agent-pid " +
                                  std::to_string(::getpid()) + " --config " + s.config.string());
  // It runs as the console user.
  EXPECT_TRUE(s.wait_for([&] { return s.banner_pids().size() == 1; }));

  set_adhoc_session_info("s1", "Ann");
  EXPECT_TRUE(s.wait_for([&] {
    auto t = s.texts("set_string_value", "text");
    return !t.empty() && t.back().rfind("Operator connected: Ann  |  00:00:0", 0) == 0;
  }));

  // A press writes the request as the banner's user and disables the button.
  testing::write_file(kStandin / "banner" / "press", "");
  const AdhocPaths paths;
  ASSERT_TRUE(s.wait_for([&] { return fs::exists(paths.end_file()); }));
  EXPECT_TRUE(s.wait_for([&] { return s.count("set_enabled") == 1; }));
  EXPECT_EQ(s.texts("set_title", "title"), std::vector<std::string>{"Ending Support\u2026"});
  struct stat st {};
  ASSERT_EQ(::lstat(paths.end_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, s.user);
  EXPECT_TRUE(take_adhoc_end_request(since, s.launched_uid.load(), paths));

  // Another user's request is removed and ignored.
  const uid_t other = testing::sandbox_user("otheruser");
  testing::write_file(paths.end_file(), "end");
  ASSERT_EQ(::chown(paths.end_file().c_str(), other, other), 0);
  EXPECT_FALSE(take_adhoc_end_request(since, s.launched_uid.load(), paths));
  EXPECT_FALSE(fs::exists(paths.end_file()));

  // Persistent: "exit", the banner killed and reaped, the supervision over.
  testing::write_file(s.config, "support_mode = \"persistent\"\n");
  ASSERT_TRUE(s.wait_for([&] { return s.done.load(); }));
  EXPECT_EQ(testing::read_file(paths.exit_file()), "exit");
  EXPECT_TRUE(s.wait_for([&] { return s.banner_pids().empty(); }));
}

TEST(AdhocBannerSandbox, AKilledBannerComesBackAndAnExitSignalEndsItWithinATick) {
  BannerSandbox s;
  s.start();
  ASSERT_TRUE(s.wait_for([&] { return s.count("run") == 1 && s.banner_pids().size() == 1; }));
  const std::string first = s.banner_pids().front();
  auto killed = testing::run_process({"/bin/kill", "-KILL", first});
  EXPECT_EQ(killed.status, 0) << killed.err;
  ASSERT_TRUE(s.wait_for([&] {
    auto pids = s.banner_pids();
    return pids.size() == 1 && pids.front() != first;
  }));
  EXPECT_TRUE(s.wait_for([&] { return s.count("run") == 2; }));

  // The banner quits by itself on "exit".
  signal_adhoc_banner_exit();
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.wait_for([&] { return s.count("terminate") >= 1; }));
  // A few ticks at most, with room for a loaded machine; without the signal it would run on until
  // the persistent mode below.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  testing::write_file(s.config, "support_mode = \"persistent\"\n");
  ASSERT_TRUE(s.wait_for([&] { return s.done.load(); }));
}

}  // namespace
}  // namespace vimo::adhoc
