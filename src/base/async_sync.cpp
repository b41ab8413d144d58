#include "src/base/async_sync.h"

namespace vimo {

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

AsyncMutex::AsyncMutex() {
  auto [tx, rx] = make_queue<int>(1);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // The single slot of the queue is the lock: taking it is queueing a token, waiting while the
  // slot is occupied; giving it back is taking the token out.
  auto r = co_await tx_.send(0);
  (void)r;
  co_return Guard(this);
}

void AsyncMutex::release() { (void)rx_.try_receive(); }

TaskHandle TaskHandle::spawn(const boost::asio::any_io_executor& ex, Task<void> body) {
  return spawn_on(boost::asio::make_strand(ex), std::move(body));
}

TaskHandle TaskHandle::spawn_on(boost::asio::strand<boost::asio::any_io_executor> strand, Task<void> body) {
  TaskHandle h;
  h.state_ = std::make_shared<State>(std::move(strand));
  auto [tx, rx] = make_queue<int>(1);
  h.state_->done = std::move(rx);
  // The completion handler keeps the state (and so the cancellation signal the task's slot
  // refers to) alive for as long as the task runs, whether or not a handle remains.
  auto state = h.state_;
  boost::asio::co_spawn(h.state_->strand, std::move(body),
                        boost::asio::bind_cancellation_slot(h.state_->signal.slot(),
                                                            [tx = std::move(tx), state](std::exception_ptr) mutable {
                                                              state->ended = true;
                                                              tx.reset();
                                                            }));
  return h;
}

bool TaskHandle::finished() const { return state_ == nullptr || state_->ended.load(); }

void TaskHandle::abort() {
  if (!state_) return;
  boost::asio::post(state_->strand, [s = state_] {
    if (!s->ended) s->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

Task<void> TaskHandle::wait() {
  if (!state_) co_return;
  (void)co_await state_->done.receive();
}

Task<bool> TaskHandle::wait_for(std::chrono::steady_clock::duration limit) {
  if (!state_) co_return true;
  if (state_->ended) co_return true;
  // An item or the queue's end means the task is over.
  auto waited = co_await receive_until(state_->done, std::chrono::steady_clock::now() + limit);
  co_return state_->ended.load() || !std::holds_alternative<ReceiveTimedOut>(waited);
}

}  // namespace vimo
