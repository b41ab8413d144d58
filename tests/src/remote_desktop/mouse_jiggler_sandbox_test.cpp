// The keep-awake switch against the simulated Mac's caffeinate, which logs its calls and, as the
// long-running inhibitor, shows up in the process table until it is killed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/logging/logging.h"
#include "src/remote_desktop/mouse_jiggler.h"

#include "tests/support/eventually.h"
#include "tests/support/session_control_test_util.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStandin = "/var/lib/vimo-standin";

std::vector<std::string> caffeinate_calls() {
  const fs::path log = kStandin / "tool-calls" / "caffeinate.log";
  return fs::exists(log) ? testing::lines_of(testing::read_file(log)) : std::vector<std::string>{};
}

// Whether a process of this id exists (a zombie counts).
bool process_exists(pid_t pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

int jiggler_threads() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    n += testing::read_file(task.path() / "comm") == "vimo-mouse-jigg\n";
  }
  return n;
}

class MouseJigglerSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove(kStandin / "tool-calls" / "caffeinate.log");
    fs::remove(kStandin / "caffeinate_exit");
    // Pulses take no time here.
    testing::write_file(kStandin / "caffeinate_sleep", "0\n");
  }
  void TearDown() override {
    fs::remove(kStandin / "caffeinate_sleep");
    fs::remove(kStandin / "caffeinate_exit");
  }
};

TEST_F(MouseJigglerSandboxTest, OneInhibitorWhileOnAndOnePulsePerEnable) {
  MouseJiggler jiggler(MouseJigglerOptions{.interval = 1h});
  jiggler.set_enabled(true);
  const auto first = jiggler.inhibitor_pid();
  ASSERT_TRUE(first.has_value());
  jiggler.set_enabled(true);
  EXPECT_EQ(jiggler.inhibitor_pid(), first);
  // The inhibitor may log its call after the pulse that follows its start.
  auto logged = caffeinate_calls();
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"-i -m -d -u -s", "-u -t 1", "-u -t 1"}));
  EXPECT_EQ(testing::read_file(fs::path("/proc") / std::to_string(*first) / "cmdline"),
            std::string("/usr/bin/caffeinate -i -m -d -u -s\0infinity\0", 44));

  // Killed from outside: the next enable starts another and reaps the old one.
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file(fs::path("/proc") / std::to_string(*first) / "stat").find(" Z ") != std::string::npos;
  }));
  jiggler.set_enabled(true);
  const auto second = jiggler.inhibitor_pid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);
  EXPECT_FALSE(process_exists(*first));
  // Until it has logged its call and become the sleeper.
  ASSERT_TRUE(testing::eventually([&] { return caffeinate_calls().size() >= 5; }));

  // Disabling kills and reaps it; again, nothing happens.
  jiggler.set_enabled(false);
  EXPECT_EQ(jiggler.inhibitor_pid(), std::nullopt);
  EXPECT_FALSE(process_exists(*second));
  EXPECT_FALSE(jiggler.enabled());
  jiggler.set_enabled(false);
  EXPECT_EQ(caffeinate_calls().size(), 5u);
}

TEST_F(MouseJigglerSandboxTest, TheFirstCallStartsTheOneThreadEvenWhenItDisables) {
  const int before = jiggler_threads();
  {
    MouseJiggler jiggler(MouseJigglerOptions{.interval = 1h});
    EXPECT_TRUE(jiggler.update_keep_awake_inhibitor(false).ok());
    EXPECT_EQ(jiggler_threads(), before);
    jiggler.set_enabled(false);
    EXPECT_EQ(jiggler_threads(), before + 1);
    jiggler.set_enabled(true);
    jiggler.set_enabled(false);
    EXPECT_EQ(jiggler_threads(), before + 1);
  }
  EXPECT_EQ(jiggler_threads(), before);
}

TEST_F(MouseJigglerSandboxTest, TheThreadPulsesWhileOnAndLogsTheFirstPulseOnce) {
  log::CapturedLog log("vimo_agent::mouse_jiggler=info");
  constexpr auto kInterval = 400ms;
  MouseJiggler jiggler(MouseJigglerOptions{.interval = kInterval});
  auto pulses = [] {
    int n = 0;
    for (const auto& call : caffeinate_calls()) n += call == "-u -t 1";
    return n;
  };
  auto first_pulse_lines = [&] {
    int n = 0;
    for (const auto& line : log.lines()) {
      n += line.ends_with(
          "INFO mouse jiggler emitted its first keep-awake pulse relative_x=1 return_relative_x=-1 interval_secs=0");
    }
    return n;
  };
  auto wait_for_pulses = [&](int n) { return testing::eventually([&] { return pulses() >= n; }); };
  jiggler.set_enabled(true);  // one pulse of its own
  ASSERT_TRUE(wait_for_pulses(3));
  EXPECT_EQ(first_pulse_lines(), 1);
  // Off and on again right after a wake-up: on at both wake-ups, so no new first pulse.
  const int seen = pulses();
  ASSERT_TRUE(wait_for_pulses(seen + 1));
  jiggler.set_enabled(false);
  jiggler.set_enabled(true);
  ASSERT_TRUE(wait_for_pulses(pulses() + 2));
  EXPECT_EQ(first_pulse_lines(), 1);
  // Off over a wake-up, then on: the next pulse is a first one again.
  jiggler.set_enabled(false);
  std::this_thread::sleep_for(2 * kInterval);
  const int idle = pulses();
  std::this_thread::sleep_for(kInterval);
  EXPECT_EQ(pulses(), idle);
  jiggler.set_enabled(true);
  ASSERT_TRUE(wait_for_pulses(pulses() + 1));
  EXPECT_TRUE(testing::eventually([&] { return first_pulse_lines() >= 2; }));
  EXPECT_EQ(first_pulse_lines(), 2);
}

TEST_F(MouseJigglerSandboxTest, FailuresAreLoggedAndTheSwitchStaysOn) {
  log::CapturedLog log("vimo_agent::mouse_jiggler=info");
  testing::write_file(kStandin / "caffeinate_exit", "3\n");
  {
    MouseJiggler jiggler(MouseJigglerOptions{.interval = 1h});
    jiggler.set_enabled(true);
    EXPECT_TRUE(jiggler.enabled());
  }
  MouseJiggler missing(MouseJigglerOptions{.caffeinate = "/usr/bin/no-caffeinate", .interval = 1h});
  missing.set_enabled(true);
  EXPECT_TRUE(missing.enabled());
  EXPECT_EQ(testing::events(log),
            (std::vector<std::string>{
                "INFO mouse jiggler state changed enabled=true",
                "WARN initial mouse jiggler pulse failed error=caffeinate activity pulse failed: exit status: 3",
                "INFO mouse jiggler state changed enabled=true",
                "WARN could not update native keep-awake inhibitor; pointer pulses will still be attempted "
                "error=start caffeinate: No such file or directory (os error 2) enabled=true",
                "WARN initial mouse jiggler pulse failed error=pulse caffeinate: No such file or directory "
                "(os error 2)",
            }));
}

TEST_F(MouseJigglerSandboxTest, AToolThatCannotStartIsOneTextWithItsCauseFoldedIn) {
  MouseJiggler missing(MouseJigglerOptions{.caffeinate = "/usr/bin/no-caffeinate", .interval = 1h});
  const std::pair<Status, std::string> cases[] = {
      {missing.update_keep_awake_inhibitor(true), "start caffeinate: No such file or directory (os error 2)"},
      {missing.pulse(), "pulse caffeinate: No such file or directory (os error 2)"},
  };
  for (const auto& [status, text] : cases) {
    ASSERT_FALSE(status.ok()) << text;
    EXPECT_EQ(status.error().chain(), std::vector<std::string>{text});
    EXPECT_EQ(status.error().report_text(), text);
  }
}

}  // namespace
}  // namespace vimo
