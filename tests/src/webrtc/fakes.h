// A peer connection and a video track that record what the session and the loop do with them.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "src/webrtc/peer.h"

namespace vimo::webrtc::fakes {

class FakePeer : public PeerConnection {
 public:
  void set_state_handler(StateHandler h) override {
    std::lock_guard lock(mu);
    handler = std::move(h);
  }
  Task<Status> add_ice_candidate(IceCandidateInit c) override {
    std::lock_guard lock(mu);
    added.push_back(c);
    if (refuse) co_return error_from_message("no remote description is set");
    co_return Status{};
  }
  StateHandler state_handler() {
    std::lock_guard lock(mu);
    return handler;
  }

  std::mutex mu;
  StateHandler handler;
  std::vector<IceCandidateInit> added;
  bool refuse = false;
};

class FakeTrack : public VideoTrack {
 public:
  Task<Status> write_sample(std::span<const std::uint8_t> /*data*/, std::chrono::milliseconds duration) override {
    std::lock_guard lock(mu);
    durations.push_back(duration);
    if (fail_after && durations.size() > *fail_after) co_return error_from_message("track closed");
    co_return Status{};
  }
  std::size_t writes() {
    std::lock_guard lock(mu);
    return durations.size();
  }

  std::mutex mu;
  std::vector<std::chrono::milliseconds> durations;
  std::optional<std::size_t> fail_after;
};

}  // namespace vimo::webrtc::fakes
