// The patch queue worker with a stand-in installer and shortened timings: batches, duplicates,
// parked jobs, reboot-until-done, resume, and installations and removals taking turns.
#include "src/admin/patch_queue.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/admin/patch_queue_file.h"
#include "src/logging/logging.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One line per message: what the server would see of it.
std::string describe(const AgentMessage& message) {
  if (const auto* p = std::get_if<agent::PatchInstallProgress>(&message)) {
    return fmt::format("progress {} {} {} {} {}", p->attempt_id, json::wire_name(p->step), json::wire_name(p->status),
                       p->progress_percent.value_or(0), p->message);
  }
  if (const auto* r = std::get_if<agent::PatchInstallResult>(&message)) {
    return fmt::format("result {} {} {} {} {}", r->attempt_id, r->success, r->outcome, r->reboot_required, r->message);
  }
  if (const auto* r = std::get_if<agent::PowerActionResult>(&message)) {
    return fmt::format("power {} {} {}", json::wire_name(r->action), r->success, r->message);
  }
  return agent_message_to_string(message);
}

class PatchQueueTest : public ::testing::Test {
 protected:
  PatchQueueTest() {
    options.file = dir / "patch-queue.json";
    options.timings = {.poll = 10ms, .settle = 250ms, .longest_wait = 2000ms};
    options.operation_lock = &lock;
    options.pool = &rt->blocking_pool();
    options.install = [this](const std::string& id, std::chrono::seconds) { return install(id); };
    options.restart = [this]() -> Status {
      ++restarts;
      if (restart_error) return error_from_message(*restart_error);
      return {};
    };
  }

  // The stand-in installer: records the order and answers from `outcomes` (success otherwise).
  PatchOutcome install(const std::string& id) {
    std::lock_guard g(mutex);
    installed.push_back(id);
    auto it = outcomes.find(id);
    return it != outcomes.end() ? it->second : PatchOutcome::succeeded("installed " + id);
  }

  std::shared_ptr<PatchQueue> make() { return PatchQueue::create(options); }

  static Job job(std::string id, std::string patch, bool until_done = false) {
    Job j;
    j.attempt_id = std::move(id);
    j.patch_id = patch;
    j.title = "T " + patch;
    j.reboot_until_done = until_done;
    return j;
  }

  void enqueue(PatchQueue& q, Job j) { testing::block(*rt, q.enqueue(std::move(j), "dev", queue.first)); }
  void resume(PatchQueue& q) { testing::block(*rt, q.resume("dev", queue.first)); }

  void wait_idle(PatchQueue& q) {
    ASSERT_TRUE(testing::eventually([&] { return !testing::block(*rt, q.worker_running()); }, 30s, 5ms))
        << "the worker did not end";
  }

  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto m = queue.second.try_receive()) out.push_back(describe(*m));
    return out;
  }

  testing::TempDir dir;
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 2}));
  std::pair<AgentSender, AgentReceiver> queue = make_agent_queue(256);
  AsyncMutex lock;
  PatchQueueOptions options;
  std::mutex mutex;
  std::vector<std::string> installed;
  std::map<std::string, PatchOutcome> outcomes;
  std::atomic<int> restarts{0};
  std::optional<std::string> restart_error;
};

TEST_F(PatchQueueTest, RequestsArrivingCloseTogetherFormOneBatchAndTheFileGoesWhenDone) {
  log::CapturedLog log("trace");
  outcomes["p3"] = PatchOutcome::failed("no such update");
  // A settle time far beyond the gaps between the requests, even on a loaded machine.
  options.timings.settle = 1s;
  options.timings.longest_wait = 5s;
  auto q = make();
  enqueue(*q, job("a1", "p1"));
  ASSERT_TRUE(fs::exists(options.file));
  std::this_thread::sleep_for(40ms);
  enqueue(*q, job("a2", "p2"));
  enqueue(*q, job("a1", "p1"));  // the same command again: silent
  std::this_thread::sleep_for(40ms);
  enqueue(*q, job("a3", "p3"));
  wait_idle(*q);
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "progress a1 accepted succeeded 5 Queued for install: T p1",
                        "progress a2 accepted succeeded 5 Queued for install: T p2",
                        "progress a3 accepted succeeded 5 Queued for install: T p3",
                        "progress a1 installing running 40 Installing as part of a batch of 3",
                        "progress a2 installing running 40 Installing as part of a batch of 3",
                        "progress a3 installing running 40 Installing as part of a batch of 3",
                        "result a1 true succeeded false installed p1",
                        "result a2 true succeeded false installed p2",
                        "result a3 false failed false no such update",
                    }));
  EXPECT_EQ(installed, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_FALSE(fs::exists(options.file));
  EXPECT_TRUE(testing::block(*rt, q->snapshot()).jobs.empty());
  bool duplicate_logged = false;
  for (const auto& line : log.lines())
    duplicate_logged |= line.find("patch already queued; ignoring duplicate") != std::string::npos;
  EXPECT_TRUE(duplicate_logged);

  // A job queued after the worker ended starts a new one.
  enqueue(*q, job("a4", "p4"));
  wait_idle(*q);
  EXPECT_EQ(sent().back(), "result a4 true succeeded false installed p4");
}

TEST_F(PatchQueueTest, ASteadyStreamIsCutOffAtTheLongestWaitAndTheRestFollowsWithoutSettling) {
  // A request every 100 ms for 2 s, and a settle time far beyond any stall of this thread on a
  // loaded machine: the stream is never quiet for it, so the longest wait cuts the first batch.
  options.timings = {.poll = 10ms, .settle = 5s, .longest_wait = 1000ms};
  auto q = make();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    enqueue(*q, job(fmt::format("a{}", i), fmt::format("p{}", i)));
    std::this_thread::sleep_for(100ms);
  }
  wait_idle(*q);
  ASSERT_LT(std::chrono::steady_clock::now() - start, 15s);
  std::vector<std::size_t> batches;
  for (const auto& line : sent()) {
    const auto at = line.find("Installing as part of a batch of ");
    if (at != std::string::npos) batches.push_back(std::stoul(line.substr(at + 33)));
  }
  ASSERT_GE(batches.size(), 2u);
  EXPECT_GE(batches.front(), 3u);
  EXPECT_LT(batches.front(), 20u);
  EXPECT_EQ(installed.size(), 20u);
}

TEST_F(PatchQueueTest, AParkedJobWithoutRebootUntilDoneWaitsForTheNextStart) {
  log::CapturedLog log("vimo_agent::patch_queue=info");
  outcomes["p1"] = PatchOutcome{.message = "needs restart", .outcome = "reboot_pending", .reboot_required = true};
  auto q = make();
  enqueue(*q, job("a1", "p1"));
  wait_idle(*q);
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "progress a1 accepted succeeded 5 Queued for install: T p1",
                        "progress a1 installing running 40 Installing as part of a batch of 1",
                        "progress a1 reboot_pending succeeded 95 needs restart",
                        "result a1 false reboot_pending true needs restart",
                    }));
  EXPECT_EQ(restarts, 0);
  Persisted left = load_patch_queue(options.file);
  ASSERT_EQ(left.jobs.size(), 1u);
  EXPECT_TRUE(left.jobs[0].awaiting_reboot);
  bool paused = false;
  for (const auto& line : log.lines())
    paused |= line.find("patch queue paused: patches need a reboot") != std::string::npos;
  EXPECT_TRUE(paused);

  // A later worker of the same process skips it; the next process installs it again.
  enqueue(*q, job("a2", "p2"));
  wait_idle(*q);
  EXPECT_EQ(installed, (std::vector<std::string>{"p1", "p2"}));
  outcomes.erase("p1");
  auto next_process = make();
  resume(*next_process);
  wait_idle(*next_process);
  EXPECT_EQ(installed.back(), "p1");
  EXPECT_FALSE(fs::exists(options.file));
}

TEST_F(PatchQueueTest, RebootUntilDoneRestartsThenGivesUpAfterThreeFruitlessRestarts) {
  outcomes["p1"] = PatchOutcome{.message = "pending", .outcome = "reboot_pending", .success = false};
  Persisted stored;
  stored.jobs.push_back(job("a1", "p1", true));
  save_patch_queue(stored, options.file);
  for (std::uint32_t run = 1; run <= 3; ++run) {
    auto process = make();  // a fresh start of the service
    resume(*process);
    resume(*process);  // a reconnect does not load the file again
    wait_idle(*process);
    EXPECT_EQ(load_patch_queue(options.file).fruitless_reboots, run);
    const auto messages = sent();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "power reboot true Restarting to continue patch installation");
    EXPECT_EQ(restarts, static_cast<int>(run));
  }
  auto last = make();
  resume(*last);
  wait_idle(*last);
  EXPECT_EQ(restarts, 3);
  EXPECT_EQ(sent().back(),
            "result a1 false failed false Still blocked on a reboot after 3 automatic restarts, none of which "
            "installed anything. Check the endpoint's Windows servicing state (pending CBS transaction, failed "
            "rollback) before retrying.");
  EXPECT_FALSE(fs::exists(options.file));
  EXPECT_EQ(testing::block(*rt, last->snapshot()), Persisted{});
}

TEST_F(PatchQueueTest, AFailedRestartIsReportedAndTheJobStaysParked) {
  outcomes["p1"] = PatchOutcome{.message = "pending", .outcome = "reboot_pending"};
  restart_error = "shutdown exited with exit status: 1";
  auto q = make();
  enqueue(*q, job("a1", "p1", true));
  wait_idle(*q);
  EXPECT_EQ(sent().back(), "power reboot false shutdown exited with exit status: 1");
  Persisted left = load_patch_queue(options.file);
  ASSERT_EQ(left.jobs.size(), 1u);
  EXPECT_TRUE(left.jobs[0].awaiting_reboot);
  EXPECT_EQ(left.fruitless_reboots, 1u);
}

TEST_F(PatchQueueTest, ACompletedJobResetsTheRestartCount) {
  outcomes["p1"] = PatchOutcome{.message = "pending", .outcome = "reboot_pending"};
  Persisted stored;
  stored.jobs.push_back(job("a1", "p1", true));
  stored.jobs.push_back(job("a2", "p2"));
  stored.fruitless_reboots = 2;
  save_patch_queue(stored, options.file);
  auto q = make();
  resume(*q);
  wait_idle(*q);
  // p2 completed, so the restart that follows is the first of a new run.
  Persisted left = load_patch_queue(options.file);
  EXPECT_EQ(left.fruitless_reboots, 1u);
  ASSERT_EQ(left.jobs.size(), 1u);
  EXPECT_EQ(left.jobs[0].attempt_id, "a1");
  EXPECT_EQ(restarts, 1);
}

TEST_F(PatchQueueTest, ARemovalWaitsForTheInstallationInProgress) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool release = false;
  std::atomic<bool> installing{false};
  std::atomic<bool> install_returned{false};
  options.install = [&](const std::string& id, std::chrono::seconds) {
    installing = true;
    std::unique_lock g(gate_mutex);
    gate.wait(g, [&] { return release; });
    install_returned = true;
    return PatchOutcome::succeeded("installed " + id);
  };
  auto q = make();
  enqueue(*q, job("a1", "3pp:homebrew.wget"));
  ASSERT_TRUE(testing::eventually([&] { return installing.load(); }, 30s, 5ms));

  std::atomic<bool> removed_after_install{false};
  PatchUninstallOptions removal{.lock = &lock, .uninstall = [&](const std::string& id, std::chrono::seconds) {
                                  removed_after_install = install_returned.load();
                                  return PatchOutcome::succeeded("removed " + id);
                                }};
  PatchRequest request{.attempt_id = "u1", .patch_id = "3pp:homebrew.jq", .title = "jq"};
  auto done =
      testing::start_task(*rt, handle_patch_uninstall(request, "dev", queue.first, rt->blocking_pool(), removal));
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> before_release = sent();
  {
    std::lock_guard g(gate_mutex);
    release = true;
  }
  gate.notify_all();
  done.get();
  wait_idle(*q);
  // The first progress goes out at once; the second only once the installation has ended.
  EXPECT_EQ(before_release, (std::vector<std::string>{
                                "progress a1 accepted succeeded 5 Queued for install: T 3pp:homebrew.wget",
                                "progress a1 installing running 40 Installing as part of a batch of 1",
                                "progress u1 accepted succeeded 5 Uninstall request accepted for jq",
                            }));
  EXPECT_TRUE(removed_after_install);
  auto after = sent();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{
                       "progress u1 installing running 40 Removing the selected application",
                       "result a1 true succeeded false installed 3pp:homebrew.wget",
                       "result u1 true succeeded false removed 3pp:homebrew.jq",
                   }));
}

// A file-size limit for the whole process while it lives, standing in for a full disk: a write
// past it fails with EFBIG (its signal ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action_);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction saved_action_ {};
};

TEST_F(PatchQueueTest, AnInstallThatCannotBeSavedIsReportedFailedAndOnlySavedOnesAreAcknowledged) {
  log::CapturedLog log("warn");
  options.timings.settle = 60s;  // the worker only settles while the test looks
  options.timings.longest_wait = 60s;
  auto q = make();
  enqueue(*q, job("a1", "p1"));
  const Persisted first = load_patch_queue(options.file);
  ASSERT_EQ(first.jobs.size(), 1u);
  {
    // The file with a second job no longer fits.
    const FileSizeLimit full(static_cast<rlim_t>(fs::file_size(options.file)) + 16);
    enqueue(*q, job("a2", "p2"));
  }
  enqueue(*q, job("a3", "p3"));

  const std::vector<std::string> messages = sent();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "progress a1 accepted succeeded 5 Queued for install: T p1");
  EXPECT_EQ(messages[1].rfind("result a2 false failed false Could not queue the install: writing ", 0), 0u)
      << messages[1];
  EXPECT_NE(messages[1].find("File too large"), std::string::npos) << messages[1];
  EXPECT_EQ(messages[2], "progress a3 accepted succeeded 5 Queued for install: T p3");

  // The refused job is neither queued nor stored; both acknowledged ones are, in order.
  const Persisted stored = load_patch_queue(options.file);
  const Persisted queued = testing::block(*rt, q->snapshot());
  EXPECT_EQ(stored, queued);
  ASSERT_EQ(queued.jobs.size(), 2u);
  EXPECT_EQ(queued.jobs[0].attempt_id, "a1");
  EXPECT_EQ(queued.jobs[1].attempt_id, "a3");
  EXPECT_FALSE(fs::exists(patch_queue_temporary_path(options.file)));

  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("could not save the patch queue") != std::string::npos &&
           line.find("File too large") != std::string::npos;
  })) << "no warning with the cause";
}

TEST_F(PatchQueueTest, ARequestBeforeTheResumeKeepsTheStoredJobsAheadOfIt) {
  options.timings.settle = 60s;  // the worker only settles while the test looks
  options.timings.longest_wait = 60s;
  Persisted stored;
  stored.jobs = {job("s1", "ps1"), job("s2", "ps2")};
  save_patch_queue(stored, options.file);
  auto q = make();  // a fresh start of the service, whose first request comes before the resume
  enqueue(*q, job("m1", "pm"));
  resume(*q);
  const Persisted queued = testing::block(*rt, q->snapshot());
  std::vector<std::string> ids;
  for (const Job& j : queued.jobs) ids.push_back(j.attempt_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "m1"}));
  EXPECT_EQ(load_patch_queue(options.file), queued);
}

// Ticks on the runtime every 20 ms until `stop`, keeping the longest gap between two ticks.
Task<void> tick_until(const std::atomic<bool>& stop, std::chrono::steady_clock::duration& longest) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto last = std::chrono::steady_clock::now();
  while (!stop.load()) {
    timer.expires_after(20ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
  }
}

TEST_F(PatchQueueTest, AStoredQueueOfManyJobsResumesWithoutHoldingTheRuntime) {
  constexpr std::size_t kStored = 300'000;
  // The compact array form keeps the file under the reading cap.
  std::string text = "[[";
  text.reserve(kStored * 40);
  for (std::size_t i = 0; i < kStored; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(R"(["a{}","p{}",[],"t",true,false])", i, i);
  }
  text += "],1]";
  testing::write_file(options.file, text);

  // One worker thread, so that any stall of the runtime shows in its ticks.
  auto single = std::move(*Runtime::create({.worker_threads = 1}));
  options.pool = &single->blocking_pool();
  options.timings.settle = 60s;
  options.timings.longest_wait = 60s;
  auto q = make();

  std::atomic<bool> stop{false};
  std::chrono::steady_clock::duration longest{};
  Task<void> ticker = tick_until(stop, longest);
  auto ticking = boost::asio::co_spawn(single->io(), std::move(ticker), boost::asio::use_future);
  Task<void> resuming = q->resume("dev", queue.first);
  auto resumed = boost::asio::co_spawn(single->io(), std::move(resuming), boost::asio::use_future);
  ASSERT_EQ(resumed.wait_for(40s), std::future_status::ready) << "the resume did not end";
  stop = true;
  ASSERT_EQ(ticking.wait_for(10s), std::future_status::ready);
  EXPECT_LT(longest, 1s) << "the runtime stalled for "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  testing::block(*single, q->enqueue(job("m1", "pm"), "dev", queue.first));
  testing::block(*single, q->enqueue(job("a7", "dup"), "dev", queue.first));  // stored already: ignored

  const Persisted queued = testing::block(*single, q->snapshot());
  ASSERT_EQ(queued.jobs.size(), kStored + 1);
  EXPECT_EQ(queued.fruitless_reboots, 1u);
  EXPECT_EQ(queued.jobs.front().attempt_id, "a0");
  EXPECT_FALSE(queued.jobs.front().awaiting_reboot);
  EXPECT_EQ(queued.jobs[7].attempt_id, "a7");
  EXPECT_EQ(queued.jobs[7].patch_id, "p7");
  EXPECT_EQ(queued.jobs.back().attempt_id, "m1");
  single->shutdown();
}

}  // namespace
}  // namespace vimo
