// The session's side of a capture thread whose thread does not end: the task still ends at the
// join bound, however its drain ended.
#include "src/remote_desktop/capture_consumer.h"

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "src/logging/logging.h"

#include "tests/src/remote_desktop/media_session_harness.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

constexpr CaptureTexts kTexts{.log_target = "vimo_agent::capture_consumer_test", .no_displays = "no displays"};

// A consumer whose thread ignores the stop flag and runs until the test lets it go.
class StuckConsumer final : public CaptureConsumer<int> {
 public:
  StuckConsumer(std::shared_future<void> release, bool abort_drain)
      : release_(std::move(release)), abort_drain_(abort_drain) {}

  void opened(const DisplayInfo& /*display*/) override {}

  CaptureThread start(boost::asio::thread_pool& pool, platform::ScreenCapture /*capture*/,
                      QueueSender<int> /*events*/) override {
    return CaptureThread::start(pool, [release = release_, running = running_]() -> Status {
      running->store(true);
      (void)release.wait_for(30s);
      running->store(false);
      return {};
    });
  }

  Task<std::optional<int>> next(QueueReceiver<int>& /*events*/) override {
    for (int round = 0; round < 4000 && !running_->load(); ++round) co_await yield();
    if (abort_drain_) throw std::runtime_error("drain aborted");
    co_return std::nullopt;
  }

  Task<bool> take(int /*event*/, const QueueReceiver<int>& /*events*/) override { co_return false; }

  void thread_ended(const CaptureThreadEnd& /*end*/) override { thread_ended_ = true; }

  Status finish(std::optional<CaptureThreadEnd> end) override {
    finished_ = true;
    finished_with_end_ = end.has_value();
    still_running_at_finish_ = running_->load();
    return {};
  }

  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  bool thread_ended_ = false;
  bool finished_ = false;
  bool finished_with_end_ = false;
  bool still_running_at_finish_ = false;

 private:
  static Task<void> yield() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  std::shared_future<void> release_;
  bool abort_drain_;
};

// Lets a stuck thread go when the case ends, however it ends, and waits for it.
class Release {
 public:
  ~Release() {
    promise_.set_value();
    if (running_) (void)testing::eventually([&] { return !running_->load(); }, 30s, 5ms);
  }
  std::shared_future<void> future() { return future_; }
  void watch(std::shared_ptr<std::atomic<bool>> running) { running_ = std::move(running); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::shared_ptr<std::atomic<bool>> running_;
};

using CaptureConsumerTest = testing::MediaSessionTest;

TEST_F(CaptureConsumerTest, AThreadThatDoesNotEndIsLeftBehindAtTheJoinBound) {
  write_displays(R"({"displays": [{"id": 1, "capture_size": [64, 64], "fps": 30}]})");
  struct Case {
    const char* name;
    bool abort_drain;
  };
  for (const Case c : {Case{"the drain ends", false}, Case{"the drain is aborted", true}}) {
    SCOPED_TRACE(c.name);
    log::CapturedLog logs("info");
    Release release;
    StuckConsumer consumer(release.future(), c.abort_drain);
    release.watch(consumer.running_);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = make_agent_queue(kAgentQueueCapacity);
    CaptureConsumerSettings settings{
        .texts = &kTexts,
        .opening = CaptureOpening{.session_id = "s1", .options = capture_options(), .requested_display = {}},
        .device_id = "dev",
        .sender = std::move(tx),
        .stop = stop,
        .join_limit = 200ms,
        .left_behind = "capture thread left behind",
    };
    Task<Status> consuming = run_capture_consumer(runtime_->blocking_pool(), consumer, std::move(settings));
    std::future<Status> done =
        boost::asio::co_spawn(runtime_->executor(), std::move(consuming), boost::asio::use_future);

    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the task waited for its stuck thread";
    EXPECT_TRUE(consumer.running_->load()) << "the thread should still be stuck";
    if (c.abort_drain) {
      EXPECT_THROW(done.get(), std::runtime_error);
      EXPECT_FALSE(consumer.finished_);
    } else {
      EXPECT_TRUE(done.get().ok());
      EXPECT_TRUE(consumer.finished_);
      EXPECT_FALSE(consumer.finished_with_end_);
      EXPECT_TRUE(consumer.still_running_at_finish_);
    }
    EXPECT_FALSE(consumer.thread_ended_);
    EXPECT_TRUE(stop->load());
    EXPECT_EQ(testing::matching(logs, "capture thread left behind session_id=").size(), 1U);
  }
}

}  // namespace
}  // namespace vimo
