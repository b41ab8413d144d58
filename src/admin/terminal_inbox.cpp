#include "src/admin/terminal_inbox.h"

#include <utility>

#include "shared/base/secret_string.h"

namespace vimo {
namespace {

void zero(std::deque<TerminalCommand>& commands) {
  for (auto& command : commands) {
    if (auto* input = std::get_if<TerminalCommand::Input>(&command.what)) {
      secure_zero(input->bytes.data(), input->bytes.size());
    }
  }
  commands.clear();
}

}  // namespace

TerminalInbox::TerminalInbox(std::size_t input_bound, std::chrono::steady_clock::duration warn_every, Clock clock)
    : input_bound_(input_bound), warn_every_(warn_every), clock_(std::move(clock)) {}

TerminalInbox::~TerminalInbox() { zero(queued_); }

Offered TerminalInbox::offer(TerminalCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Offered{Offered::Outcome::Closed, std::nullopt};
    if (auto* input = std::get_if<TerminalCommand::Input>(&command.what)) {
      const std::size_t size = input->bytes.size();
      // Nothing to type: no place in the order to keep.
      if (size == 0) return Offered{};
      if (refusing_ || size > input_bound_ - pending_input_) {
        // Later input waits for what is pending to drain; with nothing pending (an input larger
        // than the whole bound) there is nothing to wait for.
        refusing_ = pending_input_ > 0;
        secure_zero(input->bytes.data(), input->bytes.size());
        refused_unreported_ += size;
        Offered refused{Offered::Outcome::Refused, std::nullopt};
        const auto now = clock_();
        if (!last_warning_ || now - *last_warning_ >= warn_every_) {
          last_warning_ = now;
          refused.warn_refused_bytes = std::exchange(refused_unreported_, 0);
        }
        return refused;
      }
      pending_input_ += size;
    } else if (std::holds_alternative<TerminalCommand::Resize>(command.what) && !queued_.empty() &&
               std::holds_alternative<TerminalCommand::Resize>(queued_.back().what)) {
      queued_.back() = std::move(command);
      return Offered{};
    }
    queued_.push_back(std::move(command));
  }
  ready_.notify_one();
  return Offered{};
}

bool TerminalInbox::is_open() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

std::size_t TerminalInbox::pending_input() const {
  std::lock_guard lock(mutex_);
  return pending_input_;
}

std::optional<TerminalCommand> TerminalInbox::take() {
  std::lock_guard lock(mutex_);
  if (queued_.empty()) return std::nullopt;
  TerminalCommand next = std::move(queued_.front());
  queued_.pop_front();
  return next;
}

void TerminalInbox::written(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  pending_input_ -= std::min(bytes, pending_input_);
  if (pending_input_ == 0) refusing_ = false;
}

bool TerminalInbox::drained_and_let_go() const {
  std::lock_guard lock(mutex_);
  return senders_ == 0 && queued_.empty();
}

void TerminalInbox::close() {
  std::deque<TerminalCommand> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queued_);
    pending_input_ = 0;
  }
  zero(dropped);
}

void TerminalInbox::sender_added() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void TerminalInbox::sender_gone() {
  {
    std::lock_guard lock(mutex_);
    --senders_;
  }
  ready_.notify_one();
}

TerminalCommands::Link::Link(std::shared_ptr<TerminalInbox> inbox) : inbox(std::move(inbox)) {
  this->inbox->sender_added();
}

TerminalCommands::Link::~Link() { inbox->sender_gone(); }

TerminalCommands::TerminalCommands(std::shared_ptr<TerminalInbox> inbox)
    : link_(inbox ? std::make_shared<Link>(std::move(inbox)) : nullptr) {}

Offered TerminalCommands::offer(TerminalCommand command) const {
  if (!link_) return Offered{Offered::Outcome::Closed, std::nullopt};
  return link_->inbox->offer(std::move(command));
}

bool TerminalCommands::is_open() const { return link_ && link_->inbox->is_open(); }

}  // namespace vimo
