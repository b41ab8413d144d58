#include "src/inventory/network_discovery_sockets.h"

#include <algorithm>

#include "src/platform/descriptor_limit.h"

namespace vimo::inventory {

SocketBudget::SocketBudget(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {
  auto [tx, rx] = make_queue<char>(slots_);
  taken_ = std::move(tx);
  receiver_ = std::move(rx);
}

std::size_t SocketBudget::slots_for_limit(std::uint64_t open_file_limit) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(open_file_limit / 4, 16, 1024));
}

std::shared_ptr<SocketBudget> SocketBudget::for_open_file_limit() {
  return std::make_shared<SocketBudget>(slots_for_limit(platform::open_file_limit()));
}

SocketBudget::Slot& SocketBudget::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    other.budget_ = nullptr;
  }
  return *this;
}

void SocketBudget::Slot::release() {
  if (budget_ != nullptr) budget_->give_back();
  budget_ = nullptr;
}

Task<SocketBudget::Slot> SocketBudget::acquire() {
  QueueSender<char> tx = taken_;
  (void)co_await tx.send('s');
  co_return Slot(this);
}

void SocketBudget::give_back() {
  std::lock_guard<std::mutex> lock(receiver_mutex_);
  (void)receiver_.try_receive();
}

}  // namespace vimo::inventory
