#include "src/helpers/adhoc_banner_macos.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/runtime.h"

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace vimo::adhoc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ConfigIsPersistent, OnlyTheExactStringAtTheTopLevel) {
  testing::TempDir dir;
  const auto config = dir / "agent.toml";
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"support_mode = \"persistent\"\n", true},
      {"device_id = \"d\"\nsupport_mode = 'persistent'\n", true},
      {"support_mode = \"ad_hoc\"\n", false},
      {"support_mode = \"Persistent\"\n", false},
      {"support_mode = 1\n", false},
      {"[x]\nsupport_mode = \"persistent\"\n", false},
      {"device_id = \"d\"\n", false},
      {"support_mode = \"persistent\n", false},  // not TOML
  };
  for (const auto& c : cases) {
    testing::write_file(config, c.text);
    EXPECT_EQ(config_is_persistent(config), c.want) << c.text;
  }
  EXPECT_FALSE(config_is_persistent(dir / "missing.toml"));
  fs::remove(config);
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);  // never waited on
  EXPECT_FALSE(config_is_persistent(config));
}

// Fake stat, id and launchctl: the launcher logs its arguments and then runs the rest of its
// command line, as `launchctl asuser` does; `sudo` is a fake that drops "-u USER".
struct FakeLaunchTools {
  testing::TempDir dir;
  BannerLaunchTools tools{dir / "stat", dir / "id", dir / "launchctl", dir / "sudo"};

  explicit FakeLaunchTools(const std::string& user = "ann", const std::string& uid = "501") {
    set_user(user, uid);
    testing::write_executable(tools.launchctl, "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$0.args\"\nshift 2\nexec \"$@\"\n");
    testing::write_executable(tools.sudo, "#!/bin/sh\nshift 2\nexec \"$@\"\n");
  }
  void set_user(const std::string& user, const std::string& uid) {
    testing::write_executable(tools.stat, "#!/bin/sh\nprintf '" + user + "\\n'\n");
    testing::write_executable(tools.id, "#!/bin/sh\nprintf '" + uid + "\\n'\n");
  }
  std::vector<std::string> launch_args() { return testing::lines_of(testing::read_file(dir / "launchctl.args")); }
};

TEST(LaunchAdhocBanner, RunsTheBannerAsTheConsoleUserWithTheExactArguments) {
  FakeLaunchTools fake;
  const auto agent = fake.dir / "agent";
  testing::write_executable(agent, "#!/bin/sh\nexit 0\n");
  auto launched = launch_adhoc_banner(agent, 4242, "/etc/P.toml", fake.tools);
  ASSERT_TRUE(launched.ok()) << launched.error().chain_text();
  EXPECT_EQ(launched->uid, 501u);
  auto done = launched->child.wait_with_output();
  ASSERT_TRUE(done.ok());
  const std::vector<std::string> want = {"asuser",       "501",         fake.tools.sudo.string(),
                                         "-u",           "ann",         agent.string(),
                                         "adhoc-banner", "--agent-pid", "4242",
                                         "--config",     "/etc/P.toml"};
  EXPECT_EQ(fake.launch_args(), want);
}

TEST(LaunchAdhocBanner, FailureTexts) {
  struct Case {
    const char* user;
    const char* uid;
    const char* want;
  };
  const Case cases[] = {
      {"", "501", "no macOS console user"},
      {"root", "0", "no macOS console user"},
      {"-x", "501", "no macOS console user"},
      {"ann", "", "no macOS console uid"},
  };
  for (const auto& c : cases) {
    FakeLaunchTools fake(c.user, c.uid);
    auto launched = launch_adhoc_banner("/bin/true", 1, "/c", fake.tools);
    ASSERT_FALSE(launched.ok()) << c.user;
    EXPECT_EQ(launched.error().chain_text(), c.want) << c.user;
  }
  FakeLaunchTools fake;
  auto tools = fake.tools;
  tools.stat = "/nonexistent/stat";
  EXPECT_EQ(launch_adhoc_banner("/bin/true", 1, "/c", tools).error().chain().front(), "discovering macOS console user");
  tools = fake.tools;
  tools.id = "/nonexistent/id";
  EXPECT_EQ(launch_adhoc_banner("/bin/true", 1, "/c", tools).error().chain().front(), "discovering macOS console uid");
  tools = fake.tools;
  tools.launchctl = "/nonexistent/launchctl";
  EXPECT_EQ(launch_adhoc_banner("/bin/true", 1, "/c", tools).error().chain().front(),
            "launching banner in macOS console session");
}

Task<void> supervise_then_flag(fs::path config, boost::asio::thread_pool& pool, BannerSupervisorOptions options,
                               std::atomic<bool>& done) {
  co_await supervise_adhoc_banner(std::move(config), pool, std::move(options));
  done = true;
}

// The supervisor with a short interval, over the fake tools and a banner that is a script.
struct SupervisorFixture {
  FakeLaunchTools fake;
  fs::path agent = fake.dir / "agent";
  fs::path config = fake.dir / "agent.toml";
  fs::path starts = fake.dir / "starts";
  AdhocPaths paths{fake.dir / "adhoc"};
  std::unique_ptr<Runtime> runtime = std::move(*Runtime::create(Runtime::Options{2, 2}));
  std::atomic<bool> done{false};
  std::atomic<int> launches{0};

  SupervisorFixture() {
    // Each banner records its pid and runs until killed.
    testing::write_executable(agent, "#!/bin/sh\necho $$ >>\"" + starts.string() + "\"\nexec sleep 60\n");
    testing::write_file(config, "support_mode = \"ad_hoc\"\n");
    prepare_adhoc_dir(paths);
  }

  void start() {
    BannerSupervisorOptions options;
    options.interval = 50ms;
    options.agent = agent;
    options.tools = fake.tools;
    options.paths = paths;
    options.on_launched = [this](uid_t uid) {
      EXPECT_EQ(uid, 501u);
      ++launches;
    };
    Task<void> task = supervise_then_flag(config, runtime->blocking_pool(), options, done);
    boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::detached);
  }

  std::vector<std::string> started_pids() {
    return fs::exists(starts) ? testing::lines_of(testing::read_file(starts)) : std::vector<std::string>{};
  }

  template <typename P>
  bool wait_for(P pred) {
    return testing::eventually(pred, 10s, 10ms);
  }
};

// Neither running nor a zombie waiting to be reaped.
bool process_gone(const std::string& pid) { return !fs::exists("/proc/" + pid); }

TEST(SuperviseAdhocBanner, RelaunchesAnEndedBannerAndStopsOnceThePersistentModeIsSaved) {
  SupervisorFixture f;
  f.start();
  ASSERT_TRUE(f.wait_for([&] { return f.started_pids().size() == 1; }));
  const std::string first = f.started_pids()[0];
  ::kill(std::stoi(first), SIGKILL);
  ASSERT_TRUE(f.wait_for([&] { return f.started_pids().size() == 2; }));
  EXPECT_TRUE(f.wait_for([&] { return process_gone(first); })) << "the ended banner is reaped";
  EXPECT_TRUE(f.wait_for([&] { return f.launches.load() == 2; }));
  const std::string second = f.started_pids()[1];

  testing::write_file(f.config, "support_mode = \"persistent\"\n");
  ASSERT_TRUE(f.wait_for([&] { return f.done.load(); }));
  EXPECT_TRUE(adhoc_banner_exit_signalled(f.paths));
  EXPECT_TRUE(process_gone(second)) << "killed and reaped";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.started_pids().size(), 2u) << "never launched again";
}

TEST(SuperviseAdhocBanner, RetriesWhileNobodyIsAtTheConsole) {
  SupervisorFixture f;
  f.fake.set_user("root", "0");
  f.start();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(f.started_pids().empty());
  f.fake.set_user("ann", "501");
  EXPECT_TRUE(f.wait_for([&] { return f.started_pids().size() == 1; }));
  testing::write_file(f.config, "support_mode = \"persistent\"\n");
  EXPECT_TRUE(f.wait_for([&] { return f.done.load(); }));
}

// A toolkit that records each call as text and hands out views 1, 2, 3, ...
class RecordingToolkit final : public frameworks::BannerToolkit {
 public:
  bool main_thread = true;
  std::optional<frameworks::BannerRect> screen = frameworks::BannerRect{0, 0, 1920, 1055};
  std::vector<std::string> calls;
  int terminated = 0;

  bool is_main_thread() override { return main_thread; }
  void set_activation_policy_accessory() override { calls.push_back("accessory"); }
  void register_delegate_class(std::string_view name) override { calls.push_back(fmt::format("register {}", name)); }
  void run(frameworks::BannerDelegate&) override { calls.push_back("run"); }
  void terminate() override { ++terminated; }
  frameworks::BannerView make_label(std::string_view text) override {
    calls.push_back(fmt::format("label {}", text));
    return next_++;
  }
  frameworks::BannerView make_button(std::string_view title) override {
    calls.push_back(fmt::format("button {}", title));
    return next_++;
  }
  void set_frame(frameworks::BannerView v, frameworks::BannerRect r) override {
    calls.push_back(fmt::format("frame {} {} {} {} {}", v, r.x, r.y, r.width, r.height));
  }
  void set_autoresizing_mask(frameworks::BannerView v, unsigned m) override {
    calls.push_back(fmt::format("mask {} {}", v, m));
  }
  void set_string_value(frameworks::BannerView v, std::string_view t) override {
    calls.push_back(fmt::format("text {} {}", v, t));
  }
  void set_has_destructive_action(frameworks::BannerView v, bool d) override {
    calls.push_back(fmt::format("destructive {} {}", v, d));
  }
  void set_title(frameworks::BannerView v, std::string_view t) override {
    calls.push_back(fmt::format("title {} {}", v, t));
  }
  void set_enabled(frameworks::BannerView v, bool e) override { calls.push_back(fmt::format("enabled {} {}", v, e)); }
  frameworks::BannerView make_window(frameworks::BannerRect r, unsigned style) override {
    calls.push_back(fmt::format("window {} {} {} {} {}", r.x, r.y, r.width, r.height, style));
    return next_++;
  }
  void set_released_when_closed(frameworks::BannerView v, bool b) override {
    calls.push_back(fmt::format("released_when_closed {} {}", v, b));
  }
  void set_window_title(frameworks::BannerView v, std::string_view t) override {
    calls.push_back(fmt::format("window_title {} {}", v, t));
  }
  void set_level(frameworks::BannerView v, int l) override { calls.push_back(fmt::format("level {} {}", v, l)); }
  void set_collection_behavior(frameworks::BannerView v, unsigned b) override {
    calls.push_back(fmt::format("collection {} {}", v, b));
  }
  void set_movable(frameworks::BannerView v, bool b) override { calls.push_back(fmt::format("movable {} {}", v, b)); }
  void set_movable_by_window_background(frameworks::BannerView v, bool b) override {
    calls.push_back(fmt::format("movable_by_background {} {}", v, b));
  }
  void set_hides_on_deactivate(frameworks::BannerView v, bool b) override {
    calls.push_back(fmt::format("hides_on_deactivate {} {}", v, b));
  }
  void set_content_min_size(frameworks::BannerView v, double w, double h) override {
    calls.push_back(fmt::format("min_size {} {} {}", v, w, h));
  }
  void add_subview(frameworks::BannerView w, frameworks::BannerView v) override {
    calls.push_back(fmt::format("add {} {}", w, v));
  }
  frameworks::BannerRect window_frame(frameworks::BannerView) override { return {0, 0, 880, 86}; }
  void set_frame_top_left_point(frameworks::BannerView v, double x, double y) override {
    calls.push_back(fmt::format("top_left {} {} {}", v, x, y));
  }
  void order_front_regardless(frameworks::BannerView v) override { calls.push_back(fmt::format("front {}", v)); }
  std::optional<frameworks::BannerRect> main_screen_visible_frame() override { return screen; }
  void schedule_repeating_timer(double s) override { calls.push_back(fmt::format("timer {}", s)); }

 private:
  frameworks::BannerView next_ = 1;
};

struct ControllerFixture {
  testing::TempDir dir;
  AdhocPaths paths{dir / "adhoc"};
  fs::path config = dir / "agent.toml";
  RecordingToolkit toolkit;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  BannerController controller{toolkit, static_cast<std::uint32_t>(::getpid()), config, paths, [this] { return now; }};

  ControllerFixture() {
    prepare_adhoc_dir(paths);
    testing::write_file(config, "support_mode = \"ad_hoc\"\n");
  }
};

TEST(BannerController, BuildsTheWindowStepByStep) {
  ControllerFixture f;
  f.controller.did_finish_launching();
  const std::vector<std::string> want = {
      "label Waiting for operator",
      "frame 1 12 18 664 22",
      "mask 1 42",
      "button End Support Session",
      "frame 2 688 13 180 32",
      "mask 2 41",
      "destructive 2 true",
      "window 0 0 880 58 9",
      "released_when_closed 3 false",
      "window_title 3 Vimo Ad-hoc Support",
      "level 3 25",
      "collection 3 257",
      "movable 3 true",
      "movable_by_background 3 true",
      "hides_on_deactivate 3 false",
      "min_size 3 620 58",
      "add 3 1",
      "add 3 2",
      "top_left 3 520 1055",
      "front 3",
      "timer 0.5",
      "text 1 Waiting for operator  |  00:00:00",
  };
  EXPECT_EQ(f.toolkit.calls, want);
}

TEST(BannerController, WithoutAMainScreenTheWindowKeepsItsPlace) {
  ControllerFixture f;
  f.toolkit.screen.reset();
  f.controller.did_finish_launching();
  for (const auto& c : f.toolkit.calls) EXPECT_EQ(c.rfind("top_left", 0), std::string::npos) << c;
}

TEST(BannerController, TicksShowTheOperatorAndTheElapsedTime) {
  ControllerFixture f;
  f.controller.refresh_banner_status();  // before the label exists: nothing
  EXPECT_TRUE(f.toolkit.calls.empty());
  f.controller.did_finish_launching();
  set_adhoc_session_info("s1", "Ann", f.paths);
  f.now += 3725s;
  f.toolkit.calls.clear();
  f.controller.tick();
  EXPECT_EQ(f.toolkit.calls, std::vector<std::string>{"text 1 Operator connected: Ann  |  01:02:05"});
  EXPECT_EQ(f.toolkit.terminated, 0);
}

TEST(BannerController, EndingSupportWritesTheRequestAndDisablesTheButton) {
  ControllerFixture f;
  f.controller.did_finish_launching();
  f.toolkit.calls.clear();
  f.controller.end_support();
  EXPECT_EQ(testing::read_file(f.paths.end_file()), "end");
  EXPECT_EQ(f.toolkit.calls, (std::vector<std::string>{"title 2 Ending Support\u2026", "enabled 2 false"}));
}

TEST(BannerController, ARequestBlockedByWhatHoldsItsNameIsWrittenOnceTheNameIsFree) {
  ControllerFixture f;
  f.controller.did_finish_launching();
  fs::create_directories(f.paths.end_file() / "planted");
  f.controller.end_support();  // the button is disabled: the banner itself tries again
  f.controller.tick();
  EXPECT_TRUE(fs::is_directory(f.paths.end_file()));
  fs::remove_all(f.paths.end_file());  // as the service's next look does
  f.controller.tick();
  EXPECT_EQ(testing::read_file(f.paths.end_file()), "end");
  fs::remove(f.paths.end_file());
  f.controller.tick();  // written once only
  EXPECT_FALSE(fs::exists(f.paths.end_file()));
}

TEST(BannerController, QuitsWhenTheAgentIsGoneOrSignalsExitOrTurnsPersistent) {
  {
    ControllerFixture f;
    f.controller.did_finish_launching();
    f.controller.tick();
    EXPECT_EQ(f.toolkit.terminated, 0);
    testing::write_file(f.paths.exit_file(), "");  // empty: keep going
    f.controller.tick();
    EXPECT_EQ(f.toolkit.terminated, 0);
    signal_adhoc_banner_exit(f.paths);
    f.controller.tick();
    EXPECT_EQ(f.toolkit.terminated, 1);
  }
  {
    ControllerFixture f;
    testing::write_file(f.config, "support_mode = \"persistent\"\n");
    f.controller.tick();
    EXPECT_EQ(f.toolkit.terminated, 1);
  }
  {
    // A child that has been reaped stands for an agent that is gone.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    ControllerFixture f;
    BannerController gone(f.toolkit, static_cast<std::uint32_t>(pid), f.config, f.paths);
    gone.tick();
    EXPECT_EQ(f.toolkit.terminated, 1);
  }
}

TEST(RunAdhocBanner, RunsOnTheMainThreadOnly) {
  RecordingToolkit toolkit;
  toolkit.main_thread = false;
  auto off = run_adhoc_banner(1, "/c", toolkit);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().chain_text(), "macOS banner must run on main thread");
  EXPECT_TRUE(toolkit.calls.empty());
  toolkit.main_thread = true;
  ASSERT_TRUE(run_adhoc_banner(1, "/c", toolkit).ok());
  EXPECT_EQ(toolkit.calls, (std::vector<std::string>{
                               "accessory", "register vimo_agent::adhoc_banner_macos::BannerDelegate0.1.0", "run"}));
}

}  // namespace
}  // namespace vimo::adhoc
