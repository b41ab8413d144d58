// A test fixture that drives the dispatcher over a session of its own making: the session's
// outgoing queue as the recorder, no features until the test registers its own, and its own self.
// The device is "dev-1" of "https://rmm.example", whose configuration file is nowhere until the
// test keeps it in a store. (CommandContextFixture is the ready-made session with the terminal
// registry and the ad-hoc state.)
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "src/service/command_context.h"
#include "src/service/dispatch.h"

#include "tests/support/block.h"
#include "tests/support/session_control_test_util.h"

namespace vimo::testing {

class QueuedDispatchTest : public ::testing::Test {
 protected:
  QueuedDispatchTest() {
    config_.server_url = server_url_;
    config_.device_id = "dev-1";
  }

  // The configuration file and keychain of `store` from now on.
  void keep_config_in(const TempConfigStore& store) {
    config_path_ = store.path;
    storage_ = store.storage;
  }

  // The self the commands see.
  virtual SelfMaintenance& self() = 0;

  CommandContext context() {
    return CommandContext{.origin = {config_, config_path_, server_url_},
                          .storage = storage_,
                          .sender = queue_.first,
                          .heartbeat = heartbeat_,
                          .adhoc_mode = adhoc_mode_,
                          .features = features_,
                          .self = self(),
                          .blocking = rt_->blocking_pool()};
  }

  // Hands one frame to the dispatcher and waits for its arm.
  Status handle(ServerFrame frame) {
    CommandContext ctx = context();
    return block(*rt_, handle_server_message(std::move(frame), ctx));
  }
  Status handle_text(std::string text) { return handle(ServerFrame{ServerFrame::Kind::Text, std::move(text)}); }

  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
  AgentConfig config_;
  std::string server_url_ = "https://rmm.example";
  std::filesystem::path config_path_ = "/nonexistent/vimo/agent.toml";
  ConfigStorageOptions storage_;
  std::atomic<bool> adhoc_mode_{false};
  SessionFeatures features_;
  std::pair<AgentSender, AgentReceiver> queue_ = make_agent_queue();
  HeartbeatTimer heartbeat_;
};

}  // namespace vimo::testing
