// The part of a server session that a feature owns: its state for the life of one session, and
// how that state ends, and what it keeps in step with the messages the session sends. The session registers its
// features once, before the first command; the commands and tasks of a feature find its state by type, and the
// session's teardown ends the features one after the other in registration order, before the session's own senders and
// its connection go. A new feature adds its state object and the line that registers it.
#pragma once

#include <memory>
#include <vector>

#include "shared/messages/agent_message.h"
#include "src/base/runtime.h"
#include "src/base/session_timings.h"

namespace vimo {

class SessionFeature {
 public:
  virtual ~SessionFeature() = default;
  // Ends what the feature still runs for the session, within the limits of `timings`. Called
  // once, at teardown.
  virtual Task<void> shutdown(const SessionTimings& timings) = 0;
  // Sees each message the session's writer takes for the server, in their order, as it writes
  // it. The writer waits for it: only bookkeeping that never waits on a peer belongs here.
  virtual Task<void> on_sent(const AgentMessage& message);
};

class SessionFeatures {
 public:
  // Registers the feature (after those registered before it) and gives it back.
  template <typename F>
  std::shared_ptr<F> add(std::shared_ptr<F> feature) {
    features_.push_back(feature);
    return feature;
  }

  // The registered feature of type F; null when none is.
  template <typename F>
  std::shared_ptr<F> find() const {
    for (const auto& f : features_) {
      if (auto typed = std::dynamic_pointer_cast<F>(f)) return typed;
    }
    return nullptr;
  }

  // Every feature's shutdown, in registration order, each awaited before the next.
  Task<void> shutdown(const SessionTimings& timings);
  // Every feature's `on_sent`, in registration order.
  Task<void> on_sent(const AgentMessage& message) const;

 private:
  std::vector<std::shared_ptr<SessionFeature>> features_;
};

}  // namespace vimo
