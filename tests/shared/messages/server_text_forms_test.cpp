#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "shared/messages/input_event.h"
#include "shared/messages/server_message.h"
#include "shared/records/text_form.h"
#include "shared/records/remote_desktop.h"

namespace vimo {
namespace {

TEST(ServerMessageTextForms, GoldenFormsOfEveryFamily) {
  std::ifstream in(std::string(VIMO_FIXTURES_DIR) + "/server_message_text_forms.txt", std::ios::binary);
  ASSERT_TRUE(in);
  std::string line;
  int n = 0, cases = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << "line " << n;
    SCOPED_TRACE(::testing::Message() << "text form line " << n);
    auto m = parse_server_message(std::string_view(line).substr(0, tab));
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(server_message_text(*m), line.substr(tab + 1));
    EXPECT_EQ(text_form(*m), line.substr(tab + 1));
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

TEST(ServerMessageTextForms, FormsNest) {
  // A nested record looks the same on its own and inside a command; the input event's form is
  // the same inside `input` and alone.
  InputEvent ev = input::PointerWheel{1, -2, 3, -4, 5u};
  EXPECT_EQ(input_event_text(ev), "PointerWheel { x: 1, y: -2, dx: 3, dy: -4, display_id: Some(5) }");
  EXPECT_EQ(text_form(ev), input_event_text(ev));
  EXPECT_EQ(server_message_text(server::Input{"s", ev}),
            "Input { session_id: \"s\", event: " + input_event_text(ev) + " }");
  NegotiatedCodec codec{VideoCodec::Av1, 1, 2, 3};
  EXPECT_EQ(text_form(codec), "NegotiatedCodec { codec: Av1, target_width: 1, target_height: 2, target_fps: 3 }");
  EXPECT_EQ(text_form(VideoCodec::H264Hardware), "H264Hardware");
  EXPECT_EQ(text_form(std::optional<PointerButton>(PointerButton::None)), "Some(None)");
  EXPECT_EQ(text_form(std::optional<PointerButton>()), "None");
}

// Every member that carries a credential, a token or typed or copied text holds a marker; no
// text form of any command shows it.
TEST(ServerMessageTextForms, SecretsNeverShow) {
  const std::string marker = "MARKER-7f3a";
  auto secret = [&](int i) { return marker + std::to_string(i); };

  NetworkDiscoverySnmpCredential cred;
  cred.version = SnmpVersion::V3;
  cred.community = SecretString(secret(1));
  cred.auth_secret = SecretString(secret(2));
  cred.privacy_secret = SecretString(secret(3));
  cred.username = "user";
  NetworkDiscoverySnmpTask task;
  task.credential_profile_id = "p";
  task.credential = cred;

  server::NetworkDiscoveryStart start;
  start.lease_token = SecretString(secret(4));
  start.snmp_tasks = {task, task};
  server::NetworkDiscoveryCancel cancel;
  cancel.lease_token = SecretString(secret(5));

  IceServer ice;
  ice.urls = {"turn:t"};
  ice.credential = SecretString(secret(6));
  server::RemoteDesktopRequest rd;
  rd.ice_servers = {ice};

  std::vector<InputEvent> events = {input::Key{KeyCode::Printable, true, SecretString(secret(7))},
                                    input::ClipboardSet{SecretString(secret(8))},
                                    input::InputText{SecretString(secret(9))}};
  server::RemoteDesktopInput batch{"s", events};
  server::TerminalInput terminal{"s", SecretString(secret(10))};

  std::vector<ServerMessage> messages = {start, cancel, rd, batch, terminal};
  for (const auto& e : events) messages.push_back(server::Input{"s", e});

  std::vector<std::string> forms;
  for (const auto& m : messages) {
    forms.push_back(server_message_text(m));
    forms.push_back(text_form(m));
  }
  for (const auto& e : events) forms.push_back(input_event_text(e));
  forms.push_back(text_form(cred));
  forms.push_back(text_form(task));
  forms.push_back(text_form(ice));
  for (const auto& f : forms) {
    EXPECT_EQ(f.find(marker), std::string::npos) << f;
    EXPECT_NE(f.find("[REDACTED]"), std::string::npos) << f;
  }
  // The JSON form carries them unchanged: only the text forms hide them.
  EXPECT_NE(serialize_server_message(ServerMessage{start}).find(secret(4)), std::string::npos);
}

}  // namespace
}  // namespace vimo
