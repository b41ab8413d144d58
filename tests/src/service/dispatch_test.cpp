// The dispatcher on single frames: frame kinds, the parse error, the route of every command kind.
#include "src/service/dispatch.h"

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "shared/messages/text_forms.h"
#include "src/service/server_rejected.h"

#include "tests/support/block.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_self_maintenance.h"
#include "tests/support/queued_dispatch_test.h"
#include "tests/support/session_control_test_util.h"

namespace vimo {
namespace {

using testing::events;

class DispatchTest : public testing::QueuedDispatchTest {
 protected:
  DispatchTest() {
    keep_config_in(store_);
    server_url_ = "https://rmm.example.test";
    adhoc_mode_ = true;
  }
  void SetUp() override {
    config_ = testing::sample_config();
    Status saved = save_agent_config(config_, config_path_, storage_);
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
  }
  SelfMaintenance& self() override { return self_; }

  testing::TempConfigStore store_;
  AgentSender& sender_ = queue_.first;
  testing::FakeSelfMaintenance self_;
};

TEST_F(DispatchTest, ACloseFrameIsLoggedAndOtherNonTextFramesAreIgnored) {
  log::CapturedLog log("trace");
  EXPECT_TRUE(handle(ServerFrame{ServerFrame::Kind::Close, "\x03\xe8"}).ok());
  EXPECT_EQ(events(log), std::vector<std::string>{"INFO server closed connection"});
  for (auto kind : {ServerFrame::Kind::Binary, ServerFrame::Kind::Ping, ServerFrame::Kind::Pong}) {
    EXPECT_TRUE(handle(ServerFrame{kind, R"({"type":"rejected","reason":"x"})"}).ok());
  }
  EXPECT_EQ(events(log).size(), 1u);
  EXPECT_EQ(queue_.second.size(), 0u);
}

TEST_F(DispatchTest, AnUnreadableTextIsAnErrorNamingItsLengthOverTheReadersError) {
  struct Case {
    std::string text;
    std::string chain;
  };
  const Case cases[] = {
      {"{}", "parsing server message (2 bytes): missing field `type` at line 1 column 2"},
      {"not json", "parsing server message (8 bytes): expected ident at line 1 column 2"},
      {R"({"type":"Welcome"})", ""},
      {R"({"type":"welcome"})", ""},
      {"", "parsing server message (0 bytes): EOF while parsing a value at line 1 column 0"},
  };
  log::CapturedLog log("trace");
  for (const auto& c : cases) {
    Status s = handle_text(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(find_server_rejected(s.error()), nullptr);
    EXPECT_EQ(s.error().plain_text(), fmt::format("parsing server message ({} bytes)", c.text.size()));
    const auto chain = s.error().chain();
    ASSERT_EQ(chain.size(), 2u) << s.error().chain_text();
    if (!c.chain.empty()) {
      EXPECT_EQ(s.error().chain_text(), c.chain);
    }
  }
  EXPECT_TRUE(events(log).empty());
  EXPECT_EQ(queue_.second.size(), 0u);
}

TEST_F(DispatchTest, ARejectionCarriesTheServersReasonUnchanged) {
  log::CapturedLog log("trace");
  Status s = handle_text(R"({"type":"rejected","reason":"token \"revoked\"\n  ünïcode"})");
  ASSERT_FALSE(s.ok());
  const ServerRejected* rejected = find_server_rejected(s.error());
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, "token \"revoked\"\n  ünïcode");
  EXPECT_EQ(s.error().plain_text(), "server rejected agent credentials: token \"revoked\"\n  ünïcode");
  EXPECT_EQ(text::text_form(*rejected), R"(ServerRejected { reason: "token \"revoked\"\n  ünïcode" })");
  EXPECT_TRUE(events(log).empty());
  EXPECT_EQ(queue_.second.size(), 0u);
}

// One readable command of every kind, from the catalogue's corpus.
std::map<std::string, std::string> one_command_of_each_kind() {
  std::ifstream in(std::string(vimo::testing::fixtures_dir()) + "/server_messages.txt", std::ios::binary);
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (line.empty() || line[0] != '{' || tab == std::string::npos || line.compare(tab + 1, 1, "{") != 0) continue;
    auto parsed = parse_server_message(line.substr(0, tab));
    if (!parsed.ok()) continue;
    out.emplace(std::string(server_message_type(*parsed)), line.substr(0, tab));
  }
  return out;
}

TEST_F(DispatchTest, EveryKindIsAcceptedAndOnlyARejectionEndsTheSession) {
  const auto commands = one_command_of_each_kind();
  ASSERT_EQ(commands.size(), 42u);
  const std::set<std::string> own_lines = {"welcome", "config",   "upgrade_to_persistent",
                                           "command", "rejected", "power_action"};
  // Handled without a log line of their own (the discovery jobs' tests carry them through).
  const std::set<std::string> silent = {"network_discovery_start", "network_discovery_cancel"};
  // Carried out by their own tests (tests/src/commands/): they download, broadcast or end the
  // process.
  const std::set<std::string> maintenance = {"update", "uninstall", "install_package", "wake_on_lan"};
  // Run scripts, signal processes, read the logs, open shells or start an operator's command:
  // tests/src/admin/ and the terminal and command tests of tests/src/service/.
  const std::set<std::string> administration = {"command",
                                                "run_script",
                                                "system_explorer_request",
                                                "system_explorer_action",
                                                "remote_desktop_logs_request",
                                                "terminal_request",
                                                "terminal_input",
                                                "terminal_close",
                                                "terminal_resize",
                                                "terminal_change_user"};
  // The file commands touch the file system; their tests use directories of their own.
  const std::set<std::string> files = {"file_transfer_start",   "file_transfer_chunk",   "file_transfer_end",
                                       "file_transfer_request", "file_download_request", "remote_files_request",
                                       "remote_fs_list",        "remote_fs_mkdir",       "remote_fs_delete",
                                       "remote_files_close"};
  // Carried out by tests/src/service/remote_desktop_commands_test.cpp.
  const std::set<std::string> remote_desktop = {
      "remote_desktop_request", "remote_desktop_relay_request",  "remote_desktop_web_codecs_request",
      "remote_desktop_ice",     "remote_desktop_close",          "input",
      "remote_desktop_control", "remote_desktop_select_display", "remote_desktop_input",
      "set_input_blocked",      "get_remote_clipboard"};
  for (const auto& [type, text] : commands) {
    if (maintenance.count(type) != 0 || administration.count(type) != 0 || files.count(type) != 0 ||
        remote_desktop.count(type) != 0)
      continue;
    // Every other kind has its place here: a kind added to the catalogue is placed in a group.
    EXPECT_TRUE(own_lines.count(type) != 0 || silent.count(type) != 0 || type == "rejected") << type;
    log::CapturedLog log("vimo_agent::run=trace");
    Status s = handle_text(text);
    if (type == "rejected") {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(find_server_rejected(s.error()), nullptr);
      continue;
    }
    EXPECT_TRUE(s.ok()) << type << ": " << s.error().chain_text();
    if (own_lines.count(type) != 0) {
      EXPECT_FALSE(events(log).empty()) << text;
    } else {
      EXPECT_EQ(events(log), std::vector<std::string>{}) << text;
    }
  }
  // The power action's result is the one report among them (off the simulated Mac the tool is
  // refused).
  ASSERT_EQ(queue_.second.size(), 1u);
  auto report = queue_.second.try_receive();
  ASSERT_TRUE(report.has_value());
  const auto* result = std::get_if<agent::PowerActionResult>(&*report);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->message,
            "refusing to run shutdown on a host that is not a Mac (only the simulated Mac runs power actions)");
}

TEST_F(DispatchTest, TheSessionControlCommandsActOnTheFileTheFlagAndTheHeartbeat) {
  log::CapturedLog log("vimo_agent::run=trace");
  ASSERT_TRUE(handle_text(R"({"type":"welcome","device_id":"dev-42","server_version":"1.2",)"
                          R"("server_time":"2024-05-01T12:00:00Z","heartbeat_interval_secs":30,)"
                          R"("fallback_urls":["https://b.example","https://c.example"]})")
                  .ok());
  EXPECT_EQ(heartbeat_.current_secs, 30u);
  ASSERT_TRUE(handle_text(R"({"type":"config","heartbeat_interval_secs":0})").ok());
  EXPECT_EQ(heartbeat_.current_secs, 1u);
  EXPECT_TRUE(adhoc_mode_.load());
  ASSERT_TRUE(handle_text(R"({"type":"upgrade_to_persistent"})").ok());
  EXPECT_FALSE(adhoc_mode_.load());
  EXPECT_EQ(events(log),
            (std::vector<std::string>{
                R"(INFO server welcomed us device_id="dev-42" heartbeat_interval_secs=30)",
                R"(INFO stored server-provided fallback URLs fallbacks=["https://b.example", "https://c.example"])",
                "INFO server pushed new heartbeat interval heartbeat_interval_secs=0",
                "INFO server upgraded this agent from ad-hoc to persistent",
                "INFO agent config updated to persistent mode"}));
  auto stored = load_agent_config(config_path_, storage_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->fallback_server_urls, (std::vector<std::string>{"https://b.example", "https://c.example"}));
  EXPECT_EQ(stored->support_mode, SupportMode::Persistent);
}

TEST_F(DispatchTest, AnUnknownOperatorCommandIsLoggedWithItsPayloadsTextFormCutTo512Bytes) {
  struct Case {
    std::string payload;  // JSON text
    std::string logged;
  };
  // The form opens with `String("`, 8 bytes, so 504 letters fill the rest of the 512.
  const std::string long_text(600, 'a');
  // A two-byte character straddling the limit is left out whole.
  const std::string straddling = std::string(503, 'b') + "\xc3\xa9" + "tail";
  const Case cases[] = {
      {"null", "Null"},
      {"{}", "Object {}"},
      {R"({"a":[1,2.5,"x\ny"],"b\"":true,"c":{"d":null}})",
       R"(Object {"a": Array [Number(1), Number(2.5), String("x\ny")], "b\"": Bool(true), "c": Object {"d": Null}})"},
      {"\"" + long_text + "\"", "String(\"" + long_text.substr(0, 504) + "..."},
      {"\"" + straddling + "\"", "String(\"" + std::string(503, 'b') + "..."},
  };
  for (const auto& c : cases) {
    log::CapturedLog log("vimo_agent::run=trace");
    ASSERT_TRUE(handle_text(R"({"type":"command","id":"c-1","kind":"Patch.Scan","payload":)" + c.payload + "}").ok());
    EXPECT_EQ(events(log), std::vector<std::string>{
                               R"(INFO received command (no-op) id="c-1" kind="Patch.Scan" payload=)" + c.logged});
  }
}

}  // namespace
}  // namespace vimo
