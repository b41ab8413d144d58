// A server session's command context for tests that drive the dispatcher: a runtime, the
// session's features (terminal registry and ad-hoc state), and a collector of its reports.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "src/service/adhoc_state.h"
#include "src/service/command_context.h"
#include "src/service/dispatch.h"
#include "src/service/terminal_sessions.h"

#include "tests/support/admin_test_util.h"
#include "tests/support/block.h"
#include "tests/support/fake_adhoc_banner.h"
#include "tests/support/fake_self_maintenance.h"
#include "tests/support/session_control_test_util.h"

namespace vimo::testing {

struct CommandContextFixture {
  explicit CommandContextFixture(bool adhoc = false)
      : banner(std::make_shared<FakeAdhocBanner>()),
        adhoc_state(features.add(std::make_shared<AdhocState>(adhoc, banner))),
        terminals(features.add(std::make_shared<TerminalSessions>())) {
    config = sample_config();
    if (adhoc) config.support_mode = SupportMode::AdHoc;
  }

  CommandContext context() {
    return CommandContext{.origin = {config, store.path, server_url},
                          .storage = store.storage,
                          .sender = reports.sender(),
                          .heartbeat = heartbeat,
                          .adhoc_mode = *adhoc_state->mode,
                          .features = features,
                          .self = self,
                          .blocking = rt->blocking_pool()};
  }

  // Hands one server message (JSON text) to the dispatcher and waits for its arm.
  Status handle(std::string text) {
    CommandContext ctx = context();
    return block(*rt, handle_server_message(ServerFrame{ServerFrame::Kind::Text, std::move(text)}, ctx));
  }

  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({2, 4}));
  TempConfigStore store;
  AgentConfig config;
  std::string server_url = "https://rmm.example.test";
  ReportCollector reports{*rt};
  HeartbeatTimer heartbeat;
  FakeSelfMaintenance self;
  SessionFeatures features;
  std::shared_ptr<FakeAdhocBanner> banner;
  std::shared_ptr<AdhocState> adhoc_state;
  std::shared_ptr<TerminalSessions> terminals;
};

}  // namespace vimo::testing
