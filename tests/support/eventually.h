// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace vimo::testing {

// Polls `done` every `step` until it holds or `limit` passes; true when it held (it is asked once
// more when the time is up). The default limit is for a loaded machine running the sanitizer build,
// whose every start of the agent's program takes seconds there; a wait that holds ends at once.
template <typename P>
bool eventually(P&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace vimo::testing
