#include "src/remote_desktop/helper_outbox.h"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "src/base/notify.h"

namespace vimo {
namespace {

// The command's size on the link, as the helper will read it.
std::size_t wire_bytes(const ServerMessage& command) { return serialize_server_message(command).size() + 1; }

}  // namespace

struct HelperOutbox::State {
  State(QueueSender<ServerMessage> link, Settings settings, Clock clock)
      : link_(std::move(link)), settings_(settings), clock_(std::move(clock)) {}

  struct Entry {
    ServerMessage command;
    std::size_t bytes = 0;
    Kind kind = Kind::Ordered;
  };

  QueueSender<ServerMessage> link_;
  const Settings settings_;
  const Clock clock_;
  std::mutex mutex_;
  std::deque<Entry> queued_;
  // Bytes queued or being written.
  std::size_t pending_ = 0;
  // Set while the writer waits for the link to take a command.
  bool writing_ = false;
  // Set by a refusal; cleared once what is pending has drained to nothing.
  bool refusing_ = false;
  std::size_t refused_unreported_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  bool finished_ = false;
  bool closed_ = false;
  bool ended_ = false;
  Notify ready_;
  Notify ended_notify_;
};

HelperOutbox::HelperOutbox(std::shared_ptr<State> state) : state_(std::move(state)) {}

HelperOutbox::~HelperOutbox() { finish(); }

std::shared_ptr<HelperOutbox> HelperOutbox::start(const boost::asio::any_io_executor& ex,
                                                  QueueSender<ServerMessage> link, Settings settings, Clock clock) {
  auto state = std::make_shared<State>(std::move(link), settings, std::move(clock));
  std::shared_ptr<HelperOutbox> outbox(new HelperOutbox(state));
  outbox->writer_ = TaskHandle::spawn(ex, write(std::move(state)));
  return outbox;
}

OutboxOffer HelperOutbox::offer(ServerMessage command, Kind kind) {
  const std::size_t size = wire_bytes(command);
  {
    std::lock_guard lock(state_->mutex_);
    if (state_->closed_ || state_->finished_ || !state_->link_.is_open())
      return OutboxOffer{OutboxOffer::Outcome::Closed, std::nullopt};
    if (kind != Kind::Control) {
      if (kind == Kind::Move && !state_->refusing_ && !state_->queued_.empty() &&
          state_->queued_.back().kind == Kind::Move &&
          size <= state_->settings_.bound - (state_->pending_ - state_->queued_.back().bytes)) {
        state_->pending_ = state_->pending_ - state_->queued_.back().bytes + size;
        state_->queued_.back().command = std::move(command);
        state_->queued_.back().bytes = size;
        return OutboxOffer{};
      }
      if (state_->refusing_ || state_->pending_ > state_->settings_.bound ||
          size > state_->settings_.bound - state_->pending_) {
        // Later commands wait for what is pending to drain; with nothing pending (a command
        // larger than the whole bound) there is nothing to wait for.
        state_->refusing_ = state_->pending_ > 0;
        state_->refused_unreported_ += size;
        OutboxOffer refused{OutboxOffer::Outcome::Refused, std::nullopt};
        const auto now = state_->clock_();
        if (!state_->last_warning_ || now - *state_->last_warning_ >= state_->settings_.warn_every) {
          state_->last_warning_ = now;
          refused.warn_refused_bytes = std::exchange(state_->refused_unreported_, 0);
        }
        return refused;
      }
    }
    // Nothing ahead of it: straight into the link when it has room.
    if (state_->queued_.empty() && !state_->writing_) {
      SendResult<ServerMessage> tried = state_->link_.try_send(std::move(command));
      if (tried.ok()) return OutboxOffer{};
      command = std::move(*tried.refused);
    }
    state_->pending_ += size;
    state_->queued_.push_back(State::Entry{std::move(command), size, kind});
  }
  state_->ready_.notify_one();
  return OutboxOffer{};
}

void HelperOutbox::finish() {
  {
    std::lock_guard lock(state_->mutex_);
    state_->finished_ = true;
  }
  state_->ready_.notify_one();
}

void HelperOutbox::abandon() {
  {
    std::lock_guard lock(state_->mutex_);
    if (state_->ended_) return;
    state_->closed_ = true;
    state_->queued_.clear();
  }
  state_->ready_.notify_one();
  writer_.abort();
}

Task<bool> HelperOutbox::ended_within(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex_);
      if (state_->ended_) co_return true;
    }
    if (!co_await state_->ended_notify_.wait_until(deadline)) {
      std::lock_guard lock(state_->mutex_);
      co_return state_->ended_;
    }
  }
}

std::size_t HelperOutbox::pending_bytes() const {
  std::lock_guard lock(state_->mutex_);
  return state_->pending_;
}

Task<void> HelperOutbox::write(std::shared_ptr<State> self) {
  try {
    for (;;) {
      std::optional<State::Entry> next;
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) break;
        if (!self->queued_.empty()) {
          next = std::move(self->queued_.front());
          self->queued_.pop_front();
          self->writing_ = true;
        } else if (self->finished_) {
          break;
        }
      }
      if (!next) {
        co_await self->ready_.async_wait(boost::asio::use_awaitable);
        continue;
      }
      const bool sent = (co_await self->link_.send(std::move(next->command))).ok();
      std::lock_guard lock(self->mutex_);
      self->writing_ = false;
      self->pending_ -= std::min(next->bytes, self->pending_);
      if (self->pending_ == 0) self->refusing_ = false;
      if (!sent) break;
    }
  } catch (const std::exception&) {
    // Abandoned while it waited for the helper.
  }
  {
    // Under the lock `offer` asks the link whether it is open under.
    std::lock_guard lock(self->mutex_);
    self->link_.reset();
    self->closed_ = true;
    self->ended_ = true;
    self->queued_.clear();
    self->pending_ = 0;
  }
  self->ended_notify_.notify_one();
}

}  // namespace vimo
