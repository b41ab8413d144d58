#include "src/remote_desktop/session_state.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "src/remote_desktop/helper_process_handle.h"

#include "tests/support/eventually.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;
using State = DesktopSessionState;

TEST(SessionStateTrackerTest, ThresholdIsRepeatOverPollAtLeastOne) {
  const struct {
    std::uint32_t poll, repeat, threshold;
  } cases[] = {{2, 10, 5}, {0, 10, 5}, {3, 10, 3}, {10, 2, 1}, {4, 0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(new_session_state_tracker(c.poll, c.repeat).threshold, c.threshold) << c.poll << "," << c.repeat;
  }
}

TEST(SessionStateTrackerTest, InteractiveIsNeverAnnouncedUntilAnotherStateCame) {
  auto tracker = new_session_state_tracker(2, 10);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(record_session_state(tracker, State::Interactive), std::nullopt);
  EXPECT_EQ(tracker.shared->load(), State::Interactive);
}

TEST(SessionStateTrackerTest, ALastingStateIsAnnouncedThenRepeatedEveryThresholdRecords) {
  auto tracker = new_session_state_tracker(2, 10);
  auto readers_view = tracker.shared;
  EXPECT_EQ(record_session_state(tracker, State::Locked),
            (SessionNotice{"session.locked", "warning", "Remote workstation is locked"}));
  EXPECT_EQ(readers_view->load(), State::Locked);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(record_session_state(tracker, State::Locked), std::nullopt) << round;
    EXPECT_EQ(record_session_state(tracker, State::Locked),
              (SessionNotice{"session.locked", "warning", "Remote workstation is still locked"}))
        << round;
  }
  // Two records into the next period, another state: announced at once, its count from zero.
  record_session_state(tracker, State::Locked);
  record_session_state(tracker, State::Locked);
  EXPECT_EQ(
      record_session_state(tracker, State::NoUser),
      (SessionNotice{"session.no_user", "warning", "No interactive user is signed in on the remote workstation"}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(record_session_state(tracker, State::NoUser), std::nullopt);
  EXPECT_EQ(record_session_state(tracker, State::NoUser)->message,
            "Still no interactive user is signed in on the remote workstation");
  EXPECT_EQ(record_session_state(tracker, State::Interactive),
            (SessionNotice{"session.interactive", "info", "Remote desktop is active"}));
  EXPECT_EQ(readers_view->load(), State::Interactive);
}

TEST(SessionStateTrackerTest, ThresholdOneRepeatsOnEveryRecord) {
  auto tracker = new_session_state_tracker(10, 2);
  EXPECT_EQ(record_session_state(tracker, State::SecureDesktop),
            (SessionNotice{"session.secure_desktop", "warning",
                           "Remote workstation is showing a UAC / secure desktop prompt"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(record_session_state(tracker, State::SecureDesktop),
              (SessionNotice{"session.secure_desktop", "warning",
                             "Remote workstation is still showing a UAC / secure desktop prompt"}));
  }
}

TEST(SessionEventsTest, PipelineEventTexts) {
  auto failure = error_from_message("display 7 is gone").context("switching capture");
  EXPECT_EQ(display_switch_failed_notice(failure),
            (SessionNotice{"display_switch_failed", "warning",
                           "Could not switch to the selected monitor: switching capture: display 7 is gone"}));
  EXPECT_EQ(capture_dark_frames_notice(),
            (SessionNotice{"capture_dark_frames", "warning",
                           "The remote capture is producing sustained black frames. The endpoint may be locked, on "
                           "the secure desktop/UAC prompt, blanked, or the capture backend may not be attached to the "
                           "active desktop."}));
  EXPECT_EQ(capture_frames_recovered_notice(),
            (SessionNotice{"capture_frames_recovered", "info",
                           "Remote capture recovered and is producing visible frame content again."}));
  auto report = diagnostic_report("dev", "s1", capture_frames_recovered_notice());
  EXPECT_EQ(report.device_id, "dev");
  EXPECT_EQ(report.session_id, "s1");
  EXPECT_EQ(report.code, "capture_frames_recovered");
  EXPECT_EQ(report.severity, "info");
}

// A capture loop of `tick` against a switch that fails every time: one give-up, at the first
// failed attempt 6 s or more after the selection.
TEST(DisplaySwitchTest, ASwitchFailingEveryTimeGivesUpOnceAtTheFirstFailureAfterTheWindow) {
  for (auto tick : {100ms, 300ms, 700ms, 1300ms}) {
    DisplaySwitch sw;
    const auto t0 = DisplaySwitch::Clock::time_point{} + 1h;
    sw.select(4, t0);
    int attempts = 0, give_ups = 0;
    DisplaySwitch::Clock::time_point last_attempt, gave_up_at;
    for (auto now = t0; now < t0 + 20s; now += tick) {
      auto id = sw.due(now);
      if (!id) continue;
      EXPECT_EQ(*id, 4u);
      if (attempts > 0) {
        EXPECT_GE(now - last_attempt, std::max<DisplaySwitch::Clock::duration>(300ms, tick));
      }
      ++attempts;
      last_attempt = now;
      if (sw.failed(now) == DisplaySwitch::AfterFailure::GiveUp) {
        ++give_ups;
        gave_up_at = now;
      }
    }
    EXPECT_EQ(give_ups, 1) << tick.count();
    EXPECT_GE(gave_up_at - t0, 6s) << tick.count();
    EXPECT_LT(gave_up_at - t0, 6s + std::max<DisplaySwitch::Clock::duration>(300ms, tick) + tick) << tick.count();
    EXPECT_FALSE(sw.pending());
  }
}

TEST(DisplaySwitchTest, FirstAttemptIsDueAtOnceAndSuccessOrNothingToSwitchEndsIt) {
  DisplaySwitch sw;
  const auto t0 = DisplaySwitch::Clock::time_point{} + 1h;
  EXPECT_EQ(sw.due(t0), std::nullopt);
  sw.select(2, t0);
  EXPECT_EQ(sw.due(t0), 2u);
  EXPECT_EQ(sw.failed(t0), DisplaySwitch::AfterFailure::Retry);
  EXPECT_EQ(sw.due(t0 + 299ms), std::nullopt);
  EXPECT_EQ(sw.due(t0 + 300ms), 2u);
  sw.ended();
  EXPECT_EQ(sw.due(t0 + 10s), std::nullopt);
}

TEST(DisplaySwitchTest, ANewerSelectionReplacesThePendingOneWithAFreshWindow) {
  DisplaySwitch sw;
  const auto t0 = DisplaySwitch::Clock::time_point{} + 1h;
  sw.select(1, t0);
  EXPECT_EQ(sw.failed(t0), DisplaySwitch::AfterFailure::Retry);
  sw.select(3, t0 + 5s);
  EXPECT_EQ(sw.due(t0 + 5s), 3u);
  // The first window would have closed at t0 + 6 s; the new one closes at t0 + 11 s.
  EXPECT_EQ(sw.failed(t0 + 7s), DisplaySwitch::AfterFailure::Retry);
  EXPECT_EQ(sw.failed(t0 + 11s), DisplaySwitch::AfterFailure::GiveUp);
}

// A stopped child leading its own process group, as a helper that stopped reading would be; 0
// when it could not be started.
pid_t spawn_stopped_leader() {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return 0;
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, sleep_path, nullptr, &attributes, argv, nullptr);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return 0;
  ::kill(pid, SIGSTOP);
  return pid;
}

bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// A stopped helper's kill returns before its leader is reaped, and no thread waits for it: the
// leader, dead of the kill, stays unreaped until the executor given to the handle runs, which
// then reaps it.
TEST(HelperProcessHandleTest, AKillSignalsAtOnceAndTheExecutorReapsTheLeaderOnceItHasEnded) {
  const pid_t pid = spawn_stopped_leader();
  ASSERT_GT(pid, 0);

  boost::asio::io_context io;
  {
    HelperProcessHandle process(pid);
    process.reap_on(io.get_executor());
    process.kill();
    EXPECT_FALSE(process.owns_process());
    siginfo_t info{};
    ASSERT_TRUE(testing::eventually([&] {
      info = siginfo_t{};
      return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    })) << "the leader did not die of the kill";
    EXPECT_EQ(info.si_status, SIGKILL);
  }  // the released handle does not reap again
  EXPECT_FALSE(reaped(pid)) << "reaped by something other than the executor";
  EXPECT_TRUE(testing::eventually([&] {
    io.poll();
    return reaped(pid);
  })) << "the executor did not reap the leader";
}

// Without an executor (a handle the start has not yet given one) the killed leader is still
// reaped, by a thread of its own rather than the caller's, and leaves no zombie behind.
TEST(HelperProcessHandleTest, WithoutAnExecutorTheKilledLeaderIsStillReaped) {
  for (const bool explicit_kill : {true, false}) {
    SCOPED_TRACE(explicit_kill ? "kill" : "release of the last owner");
    const pid_t pid = spawn_stopped_leader();
    ASSERT_GT(pid, 0);
    {
      HelperProcessHandle process(pid);
      if (explicit_kill) {
        process.kill();
        EXPECT_FALSE(process.owns_process());
      }
    }
    EXPECT_TRUE(testing::eventually([&] { return reaped(pid); })) << "the leader was left a zombie";
  }
}

}  // namespace
}  // namespace vimo
