#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/messages/input_event.h"
#include "shared/messages/server_message.h"
#include "shared/messages/text_forms.h"
#include "shared/records/remote_desktop.h"

#include "tests/support/build_paths.h"

namespace vimo {
namespace {

TEST(ServerMessageTextForms, GoldenFormsOfEveryFamily) {
  std::ifstream in(std::string(vimo::testing::fixtures_dir()) + "/server_message_text_forms.txt", std::ios::binary);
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
    EXPECT_EQ(text::text_form(*m), line.substr(tab + 1));
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

TEST(ServerMessageTextForms, FormsNest) {
  // A nested record looks the same on its own and inside a command; the input event's form is
  // the same inside `input` and alone.
  InputEvent ev = input::PointerWheel{1, -2, 3, -4, 5u};
  EXPECT_EQ(input_event_text(ev), "PointerWheel { x: 1, y: -2, dx: 3, dy: -4, display_id: Some(5) }");
  EXPECT_EQ(text::text_form(ev), input_event_text(ev));
  EXPECT_EQ(server_message_text(server::Input{"s", ev}),
            "Input { session_id: \"s\", event: " + input_event_text(ev) + " }");
  NegotiatedCodec codec{VideoCodec::Av1, 1, 2, 3};
  EXPECT_EQ(text::text_form(codec), "NegotiatedCodec { codec: Av1, target_width: 1, target_height: 2, target_fps: 3 }");
  EXPECT_EQ(text::text_form(VideoCodec::H264Hardware), "H264Hardware");
  EXPECT_EQ(text::text_form(std::optional<PointerButton>(PointerButton::None)), "Some(None)");
  EXPECT_EQ(text::text_form(std::optional<PointerButton>()), "None");
}

TEST(ServerMessageTextForms, DisplayAndPermissionRecords) {
  DisplayInfo d{7, "Built-in \"Retina\"", 3024, 1964, -1512, 0, true};
  EXPECT_EQ(text::text_form(std::vector<DisplayInfo>{d}),
            "[DisplayInfo { id: 7, name: \"Built-in \\\"Retina\\\"\", width: 3024, height: 1964, x: -1512, y: 0, "
            "is_primary: true }]");
  PermissionState p{true, false, true, 2};
  EXPECT_EQ(
      text::text_form(p),
      "PermissionState { screen_recording: true, accessibility: false, input_monitoring: true, display_count: 2 }");
}

TEST(TextForms, Times) {
  using json::utc_time_from_fields;
  EXPECT_EQ(text::text_form(utc_time_from_fields(2024, 5, 1, 12, 0, 0)), "2024-05-01T12:00:00Z");
  EXPECT_EQ(text::text_form(utc_time_from_fields(2024, 5, 1, 12, 0, 0, 250000000)), "2024-05-01T12:00:00.250Z");
  EXPECT_EQ(text::text_form(utc_time_from_fields(2024, 5, 1, 12, 0, 0, 1000)), "2024-05-01T12:00:00.000001Z");
  EXPECT_EQ(text::text_form(utc_time_from_fields(2024, 5, 1, 12, 0, 0, 1)), "2024-05-01T12:00:00.000000001Z");
  EXPECT_EQ(text::text_form(json::UtcTime{0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(text::text_form(json::UtcTime{-1, 0}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(text::text_form(utc_time_from_fields(5, 1, 2, 3, 4, 5)), "0005-01-02T03:04:05Z");
  EXPECT_EQ(text::text_form(utc_time_from_fields(10000, 1, 1, 0, 0, 0)), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(text::text_form(utc_time_from_fields(-1, 12, 31, 0, 0, 0)), "-0001-12-31T00:00:00Z");
  // A leap second is held as second 59 with a second's worth of extra nanoseconds.
  EXPECT_EQ(text::text_form(json::UtcTime{utc_time_from_fields(2016, 12, 31, 23, 59, 59).unix_seconds, 1500000000}),
            "2016-12-31T23:59:60.500Z");
}

TEST(TextForms, NumbersAndTexts) {
  EXPECT_EQ(text::text_form(std::int32_t{-2147483647 - 1}), "-2147483648");
  EXPECT_EQ(text::text_form(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(text::text_form(1.0f), "1.0");
  EXPECT_EQ(text::text_form(0.5f), "0.5");
  EXPECT_EQ(text::text_form(std::string("a\x7f\x1b")), "\"a\\u{7f}\\u{1b}\"");
  EXPECT_EQ(text::text_form(std::vector<std::string>{}), "[]");
  EXPECT_EQ(text::text_form(SecretString("s3cret")), "\"[REDACTED]\"");
  EXPECT_EQ(text::text_form(std::optional<SecretString>()), "None");
}

// A type with a text form but no JSON form declares its members with text_record.
struct LiveSettings {
  std::uint32_t width = 0;
  std::optional<std::uint8_t> quality;
};
constexpr auto text_record(const LiveSettings*) {
  using namespace json;
  return record<LiveSettings>("LiveSettings", required("width", &LiveSettings::width),
                              optional("quality", &LiveSettings::quality, WhenNone::write_null));
}

TEST(TextForms, RecordsWithoutJsonForm) {
  EXPECT_EQ(text::text_form(LiveSettings{640, std::nullopt}), "LiveSettings { width: 640, quality: None }");
  EXPECT_EQ(text::text_form(LiveSettings{640, 90}), "LiveSettings { width: 640, quality: Some(90) }");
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
    forms.push_back(text::text_form(m));
  }
  for (const auto& e : events) forms.push_back(input_event_text(e));
  forms.push_back(text::text_form(cred));
  forms.push_back(text::text_form(task));
  forms.push_back(text::text_form(ice));
  for (const auto& f : forms) {
    EXPECT_EQ(f.find(marker), std::string::npos) << f;
    EXPECT_NE(f.find("[REDACTED]"), std::string::npos) << f;
  }
  // The JSON form carries them unchanged: only the text forms hide them.
  EXPECT_NE(serialize_server_message(ServerMessage{start}).find(secret(4)), std::string::npos);
}

}  // namespace
}  // namespace vimo
