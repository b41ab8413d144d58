// The diagnostic text forms: the general rules, and that no secret ever shows.
#include "shared/records/text_form.h"

#include <gtest/gtest.h>

#include "shared/json/envelope.h"
#include "shared/records/actions.h"
#include "shared/records/input.h"
#include "shared/records/inventory.h"
#include "shared/records/network_discovery.h"
#include "shared/records/remote_desktop.h"

namespace vimo::rtest {
namespace {

TEST(TextForm, Texts) {
  EXPECT_EQ(text_form(std::string("a\"b\\c\td\re\nf")), R"("a\"b\\c\td\re\nf")");
  EXPECT_EQ(text_form(std::string("nul\0", 4)), R"("nul\0")");
  EXPECT_EQ(text_form(std::string("bell\x07 esc\x1b del\x7f")), R"("bell\u{7} esc\u{1b} del\u{7f}")");
  EXPECT_EQ(text_form(std::string("caf\xc3\xa9 'q'")), "\"caf\xc3\xa9 'q'\"");       // é as itself
  EXPECT_EQ(text_form(std::string("e\xcc\x81")), R"("e\u{301}")");                 // combining acute
  EXPECT_EQ(text_form(std::string("zw\xe2\x80\x8bsp")), R"("zw\u{200b}sp")");       // zero-width space
  EXPECT_EQ(text_form(std::string("nb\xc2\xa0sp")), R"("nb\u{a0}sp")");             // no-break space
  EXPECT_EQ(text_form(std::string("bad\xff")), R"("bad\u{fffd}")");
  EXPECT_EQ(text_form(std::string("\xf0\x9f\x98\x80")), "\"\xf0\x9f\x98\x80\"");      // emoji as itself
}

TEST(TextForm, ValuesAndRecords) {
  EXPECT_EQ(text_form(NegotiatedCodec{VideoCodec::H265Hardware, 1920, 1080, 30}),
            "NegotiatedCodec { codec: H265Hardware, target_width: 1920, target_height: 1080, target_fps: 30 }");
  EXPECT_EQ(text_form(DisplayInfo{1, "Display 1", 800, 600, -1920, -5, false}),
            R"(DisplayInfo { id: 1, name: "Display 1", width: 800, height: 600, x: -1920, y: -5, is_primary: false })");
  EXPECT_EQ(text_form(inventory::DisplayInfo{0, 1, 2, std::nullopt, "n"}),
            R"(DisplayInfo { index: 0, width_px: 1, height_px: 2, refresh_hz: None, name: Some("n") })");
  EXPECT_EQ(text_form(NetworkDiscoveryScope{{"10.0.0.0/24"}, {}, {22, 443}, true}),
            R"(NetworkDiscoveryScope { cidrs: ["10.0.0.0/24"], excluded_cidrs: [], tcp_ports: [22, 443], include_neighbor_cache: true })");
  EXPECT_EQ(text_form(SystemExplorerAction{explorer_action::ProcessStop{42}}), "ProcessStop { pid: 42 }");
  EXPECT_EQ(text_form(SystemExplorerAction{explorer_action::ServiceForceKill{"s"}}), R"(ServiceForceKill { name: "s" })");
  EXPECT_EQ(text_form(PowerAction::RestartService), "RestartService");
  EXPECT_EQ(text_form(SnmpVersion::V2c), "V2c");
  EXPECT_EQ(text_form(KeyCode::F10), "F10");
  EXPECT_EQ(text_form(PointerButton::X1), "X1");
  // The button `None` is a value: inside an optional it shows as Some(None).
  EXPECT_EQ(text_form(std::optional<PointerButton>(PointerButton::None)), "Some(None)");
  EXPECT_EQ(text_form(std::optional<PointerButton>()), "None");
  EXPECT_EQ(text_form(std::int32_t{-2147483647 - 1}), "-2147483648");
  EXPECT_EQ(text_form(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(text_form(Envelope{json::utc_time_from_fields(2026, 12, 14, 13, 13, 6, 250000000)}),
            "Envelope { ts: 2026-12-14T13:13:06.250Z }");
  EXPECT_EQ(text_form(json::utc_time_from_fields(2026, 12, 14, 13, 13, 6, 1000)), "2026-12-14T13:13:06.000001Z");

  json::JsonValue facts(json::JsonValue::Object{
      {"b", json::JsonValue(json::JsonValue::Array{json::JsonValue(true), json::JsonValue(), json::JsonValue(-1.5)})},
      {"a", json::JsonValue(std::uint64_t{5})},
      {"c", json::JsonValue("x")}});
  EXPECT_EQ(text_form(facts), R"(Object {"a": Number(5), "b": Array [Bool(true), Null, Number(-1.5)], "c": String("x")})");
  EXPECT_EQ(text_form(json::JsonValue(json::JsonValue::Object{})), "Object {}");
}

// Every record that carries a credential, through every text form it has (alone, nested in an
// optional and in a list), shows none of its secrets.
TEST(TextForm, NoSecretShows) {
  const std::vector<std::string> secrets = {"community-s3cret", "auth-s3cret", "privacy-s3cret", "turn-s3cret"};

  NetworkDiscoverySnmpCredential credential;
  credential.version = SnmpVersion::V3;
  credential.community = SecretString(secrets[0]);
  credential.username = "user";
  credential.auth_protocol = "SHA";
  credential.auth_secret = SecretString(secrets[1]);
  credential.privacy_protocol = "AES";
  credential.privacy_secret = SecretString(secrets[2]);
  NetworkDiscoverySnmpTask task;
  task.target = "10.0.0.5";
  task.credential_profile_id = "profile";
  task.oid_set_ids = {"system"};
  task.credential = credential;
  IceServer ice{{"turn:turn.example.net"}, "user", SecretString(secrets[3])};

  std::vector<std::string> forms = {
      text_form(credential),
      text_form(std::optional<NetworkDiscoverySnmpCredential>(credential)),
      text_form(std::vector<NetworkDiscoverySnmpCredential>{credential, credential}),
      text_form(task),
      text_form(std::optional<NetworkDiscoverySnmpTask>(task)),
      text_form(std::vector<NetworkDiscoverySnmpTask>{task}),
      text_form(ice),
      text_form(std::optional<IceServer>(ice)),
      text_form(std::vector<IceServer>{ice, ice}),
  };
  std::string own;
  append_text_form(own, credential);
  forms.push_back(own);

  for (const auto& form : forms) {
    for (const auto& secret : secrets) EXPECT_EQ(form.find(secret), std::string::npos) << form;
    EXPECT_NE(form.find("[REDACTED]"), std::string::npos) << form;
  }
  EXPECT_EQ(text_form(task),
            R"(NetworkDiscoverySnmpTask { target: Some("10.0.0.5"), port: 161, credential_profile_id: "profile", )"
            R"(oid_set_ids: ["system"], credential: NetworkDiscoverySnmpCredential { version: V3, username: Some("user"), )"
            R"(security_level: None, auth_protocol: Some("SHA"), privacy_protocol: Some("AES"), secrets: "[REDACTED]" } })");
  EXPECT_EQ(text_form(ice), R"(IceServer { urls: ["turn:turn.example.net"], username: Some("user"), credential: Some("[REDACTED]") })");
  EXPECT_EQ(text_form(IceServer{{}, std::nullopt, std::nullopt}), "IceServer { urls: [], username: None, credential: None }");

  // The same credential without any secret shows exactly the same `secrets` member.
  NetworkDiscoverySnmpCredential none = credential;
  drop_secret_string(none.community);
  drop_secret_string(none.auth_secret);
  drop_secret_string(none.privacy_secret);
  EXPECT_EQ(text_form(none), text_form(credential));
}

}  // namespace
}  // namespace vimo::rtest
