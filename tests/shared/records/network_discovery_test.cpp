// Network discovery records: the job, the SNMP tasks with their credentials, and the results.
#include "shared/records/network_discovery.h"

#include <gtest/gtest.h>

#include "tests/shared/records/record_cases.h"

namespace vimo::rtest {
namespace {

NetworkDiscoverySnmpCredential v3_credential() {
  NetworkDiscoverySnmpCredential c;
  c.version = SnmpVersion::V3;
  c.username = "monitor";
  c.security_level = "authPriv";
  c.auth_protocol = "SHA";
  c.auth_secret = SecretString("auth-pass-phrase");
  c.privacy_protocol = "AES";
  c.privacy_secret = SecretString("privacy-pass-phrase");
  return c;
}

TEST(NetworkDiscoveryRecords, WrittenText) {
  expect_golden(NetworkDiscoveryScope{{"10.0.0.0/24", "fd00::/120"}, {"10.0.0.1/32"}, {22, 443, 65535}, true},
                R"({"cidrs":["10.0.0.0/24","fd00::/120"],"excluded_cidrs":["10.0.0.1/32"],"tcp_ports":[22,443,65535],)"
                R"("include_neighbor_cache":true})");
  expect_golden(NetworkDiscoveryScope{{}, {}, {}, false},
                R"({"cidrs":[],"excluded_cidrs":[],"tcp_ports":[],"include_neighbor_cache":false})");
  expect_golden(NetworkDiscoveryLimits{1024, 64, 500, 18446744073709551615ull, 4294967295u},
                R"({"max_addresses":1024,"target_concurrency":64,"connect_timeout_ms":500,)"
                R"("max_runtime_ms":18446744073709551615,"max_chunk_bytes":4294967295})");

  NetworkDiscoverySnmpTask task;
  task.target = "10.0.0.5";
  task.port = 1161;
  task.credential_profile_id = "profile-1";
  task.oid_set_ids = {"system", "interfaces"};
  task.credential = v3_credential();
  expect_golden(
      task,
      R"({"target":"10.0.0.5","port":1161,"credential_profile_id":"profile-1","oid_set_ids":["system","interfaces"],)"
      R"("credential":{"version":"v3","community":null,"username":"monitor","security_level":"authPriv",)"
      R"("auth_protocol":"SHA","auth_secret":"auth-pass-phrase","privacy_protocol":"AES",)"
      R"("privacy_secret":"privacy-pass-phrase"}})");
  NetworkDiscoverySnmpTask v2c;
  v2c.credential.version = SnmpVersion::V2c;
  v2c.credential.community = SecretString("pub\"lic");
  expect_golden(
      v2c, R"({"target":null,"port":161,"credential_profile_id":"","oid_set_ids":[],"credential":{"version":"v2c",)"
           R"("community":"pub\"lic","username":null,"security_level":null,"auth_protocol":null,"auth_secret":null,)"
           R"("privacy_protocol":null,"privacy_secret":null}})");

  NetworkDiscoveryObservation seen;
  seen.ip_address = "10.0.0.5";
  seen.mac_address = "aa:bb:cc:dd:ee:ff";
  seen.hostname = "printer.local";
  seen.responsive_tcp_ports = {80, 443};
  seen.source = NetworkDiscoverySource::Snmp;
  seen.snmp_facts = json::JsonValue(json::JsonValue::Object{{"sys_name", json::JsonValue("printer")},
                                                            {"if_count", json::JsonValue(std::uint64_t{3})}});
  seen.observed_at = json::utc_time_from_fields(2026, 12, 14, 13, 13, 6, 1);
  expect_golden(seen,
                R"({"ip_address":"10.0.0.5","mac_address":"aa:bb:cc:dd:ee:ff","hostname":"printer.local",)"
                R"("responsive_tcp_ports":[80,443],"source":"snmp","snmp_facts":{"if_count":3,"sys_name":"printer"},)"
                R"("observed_at":"2026-12-14T13:13:06.000000001Z"})");
  NetworkDiscoveryObservation bare;
  bare.ip_address = "10.0.0.6";
  bare.source = NetworkDiscoverySource::NeighborCache;
  expect_golden(
      bare,
      R"({"ip_address":"10.0.0.6","responsive_tcp_ports":[],"source":"neighbor_cache","observed_at":"1970-01-01T00:00:00Z"})");

  expect_golden(NetworkDiscoveryTargetError{"10.0.0.9", "connect_refused", "connection refused"},
                R"({"target":"10.0.0.9","code":"connect_refused","message":"connection refused"})");
  expect_golden(NetworkDiscoveryTargetError{std::nullopt, "timeout", "m"}, R"({"code":"timeout","message":"m"})");
}

const std::string kCredentialNone =
    R"({"version":"v3","community":null,"username":null,"security_level":null,"auth_protocol":null,)"
    R"("auth_secret":null,"privacy_protocol":null,"privacy_secret":null})";
const std::string kLimits =
    R"({"max_addresses":1,"target_concurrency":2,"connect_timeout_ms":3,"max_runtime_ms":4,"max_chunk_bytes":5})";

TEST(NetworkDiscoveryRecords, ReadingTheJob) {
  const std::string scope_defaults =
      R"({"cidrs":["10.0.0.0/24"],"excluded_cidrs":[],"tcp_ports":[],"include_neighbor_cache":false})";
  std::vector<Case> cases = {
      as<NetworkDiscoveryScope>("cidrs only", R"({"cidrs":["10.0.0.0/24"]})", scope_defaults),
      as<NetworkDiscoveryScope>("shortest array", R"([["10.0.0.0/24"]])", scope_defaults),
      as<NetworkDiscoveryScope>("empty array", "[]",
                                "error: invalid length 0, expected struct NetworkDiscoveryScope with 4 elements"),
      as<NetworkDiscoveryScope>("five elements", R"([[],[],[],false,1])",
                                "error: invalid length 5, expected 4 elements in sequence"),
      as<NetworkDiscoveryScope>("no cidrs", R"({"tcp_ports":[22]})", "error: missing field `cidrs`"),
      as<NetworkDiscoveryScope>("excluded null", R"({"cidrs":[],"excluded_cidrs":null})",
                                "error: invalid type: null, expected a sequence"),
      as<NetworkDiscoveryScope>(
          "no range checks", R"({"cidrs":["not a cidr"],"tcp_ports":[0,0]})",
          R"({"cidrs":["not a cidr"],"excluded_cidrs":[],"tcp_ports":[0,0],"include_neighbor_cache":false})"),
      as<NetworkDiscoveryScope>("port beyond u16", R"({"cidrs":[],"tcp_ports":[65536]})",
                                "error: invalid value: integer `65536`, expected u16"),
      as<NetworkDiscoveryScope>("unknown keys skipped", R"({"Cidrs":1,"cidrs":[],"x":{"y":[]}})",
                                R"({"cidrs":[],"excluded_cidrs":[],"tcp_ports":[],"include_neighbor_cache":false})"),

      as<NetworkDiscoveryLimits>("object", kLimits, kLimits),
      as<NetworkDiscoveryLimits>("array", "[1,2,3,4,5]", kLimits),
      as<NetworkDiscoveryLimits>("array of four", "[1,2,3,4]",
                                 "error: invalid length 4, expected struct NetworkDiscoveryLimits with 5 elements"),
      as<NetworkDiscoveryLimits>(
          "concurrency beyond u16",
          R"({"max_addresses":1,"target_concurrency":65536,"connect_timeout_ms":3,"max_runtime_ms":4,"max_chunk_bytes":5})",
          "error: invalid value: integer `65536`, expected u16"),
      as<NetworkDiscoveryLimits>(
          "zero concurrency", "[1,0,3,4,5]",
          R"({"max_addresses":1,"target_concurrency":0,"connect_timeout_ms":3,"max_runtime_ms":4,"max_chunk_bytes":5})"),

      as<NetworkDiscoverySnmpTask>(
          "no target, no port", R"({"credential_profile_id":"p","oid_set_ids":[],"credential":{"version":"v3"}})",
          R"({"target":null,"port":161,"credential_profile_id":"p","oid_set_ids":[],"credential":)" + kCredentialNone +
              "}"),
      as<NetworkDiscoverySnmpTask>(
          "target null", R"({"target":null,"credential_profile_id":"p","oid_set_ids":[],"credential":["v3"]})",
          R"({"target":null,"port":161,"credential_profile_id":"p","oid_set_ids":[],"credential":)" + kCredentialNone +
              "}"),
      as<NetworkDiscoverySnmpTask>(
          "shortest array", R"([null,0,"p",["system"],["v3"]])",
          R"({"target":null,"port":0,"credential_profile_id":"p","oid_set_ids":["system"],"credential":)" +
              kCredentialNone + "}"),
      as<NetworkDiscoverySnmpTask>("array of four", R"([null,161,"p",[]])",
                                   "error: invalid length 4, expected struct NetworkDiscoverySnmpTask with 5 elements"),
      as<NetworkDiscoverySnmpTask>("port beyond u16",
                                   R"({"port":65536,"credential_profile_id":"p","oid_set_ids":[],"credential":["v3"]})",
                                   "error: invalid value: integer `65536`, expected u16"),
      as<NetworkDiscoverySnmpTask>("port null",
                                   R"({"port":null,"credential_profile_id":"p","oid_set_ids":[],"credential":["v3"]})",
                                   "error: invalid type: null, expected u16"),
      as<NetworkDiscoverySnmpTask>("no profile, no credential", R"({"oid_set_ids":[]})",
                                   "error: missing field `credential_profile_id`"),
      as<NetworkDiscoverySnmpTask>("no credential", R"({"credential_profile_id":"p","oid_set_ids":[]})",
                                   "error: missing field `credential`"),
      as<NetworkDiscoverySnmpTask>("bad credential fails the task",
                                   R"({"credential_profile_id":"p","oid_set_ids":[],"credential":{"version":"v2"}})",
                                   "error: unknown variant `v2`, expected one of `v1`, `v2c`, `v3`"),

      as<NetworkDiscoverySnmpCredential>("version only", R"({"version":"v3"})", kCredentialNone),
      as<NetworkDiscoverySnmpCredential>("shortest array", R"(["v3"])", kCredentialNone),
      as<NetworkDiscoverySnmpCredential>(
          "any combination for any version", R"(["v1","c",null,"x"])",
          R"({"version":"v1","community":"c","username":null,"security_level":"x",)"
          R"("auth_protocol":null,"auth_secret":null,"privacy_protocol":null,"privacy_secret":null})"),
      as<NetworkDiscoverySnmpCredential>(
          "empty array", "[]",
          "error: invalid length 0, expected struct NetworkDiscoverySnmpCredential with 8 elements"),
      as<NetworkDiscoverySnmpCredential>("nine elements", R"(["v1",null,null,null,null,null,null,null,null])",
                                         "error: invalid length 9, expected 8 elements in sequence"),
      as<NetworkDiscoverySnmpCredential>(
          "version as a one-key object", R"({"version":{"v2c":null}})",
          R"({"version":"v2c","community":null,"username":null,"security_level":null,"auth_protocol":null,)"
          R"("auth_secret":null,"privacy_protocol":null,"privacy_secret":null})"),
      as<NetworkDiscoverySnmpCredential>("version as a number", R"({"version":1})",
                                         "error: invalid type: integer `1`, expected string or map"),
      as<NetworkDiscoverySnmpCredential>("no version", R"({"community":"c"})", "error: missing field `version`"),
      as<NetworkDiscoverySnmpCredential>("numeric secret", R"({"version":"v1","community":5})",
                                         "error: invalid type: integer `5`, expected a string"),
      as<NetworkDiscoverySnmpCredential>("secret twice", R"({"version":"v1","auth_secret":"a","auth_secret":"b"})",
                                         "error: duplicate field `auth_secret`"),
  };
  // Each limit is required.
  const std::vector<std::string> keys = {"max_addresses", "target_concurrency", "connect_timeout_ms", "max_runtime_ms",
                                         "max_chunk_bytes"};
  for (std::size_t left_out = 0; left_out < keys.size(); ++left_out) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i == left_out) continue;
      if (text.size() > 1) text += ",";
      text += "\"" + keys[i] + "\":1";
    }
    text += "}";
    cases.push_back(
        as<NetworkDiscoveryLimits>("without " + keys[left_out], text, "error: missing field `" + keys[left_out] + "`"));
  }
  run_cases(cases);
}

TEST(NetworkDiscoveryRecords, ReadingTheResults) {
  const std::string bare =
      R"({"ip_address":"10.0.0.6","responsive_tcp_ports":[],"source":"icmp","observed_at":"2026-12-14T13:13:06Z"})";
  run_cases({
      as<NetworkDiscoveryObservation>(
          "required members only", R"({"ip_address":"10.0.0.6","source":"icmp","observed_at":"2026-12-14T13:13:06Z"})",
          bare),
      as<NetworkDiscoveryObservation>(
          "nulls",
          R"({"ip_address":"10.0.0.6","mac_address":null,"hostname":null,"snmp_facts":null,"source":"icmp","observed_at":"2026-12-14T13:13:06Z"})",
          bare),
      as<NetworkDiscoveryObservation>("array of seven",
                                      R"(["10.0.0.6",null,null,[],"icmp",null,"2026-12-14T13:13:06Z"])", bare),
      as<NetworkDiscoveryObservation>(
          "array of six", R"(["10.0.0.6",null,null,[],"icmp",null])",
          "error: invalid length 6, expected struct NetworkDiscoveryObservation with 7 elements"),
      as<NetworkDiscoveryObservation>(
          "facts kept, object keys sorted",
          R"({"ip_address":"a","source":"snmp","snmp_facts":{"b":[1,-2,0.5],"a":{"z":null,"y":"t"}},"observed_at":"2026-12-14T15:13:06+02:00"})",
          R"({"ip_address":"a","responsive_tcp_ports":[],"source":"snmp","snmp_facts":{"a":{"y":"t","z":null},"b":[1,-2,0.5]},"observed_at":"2026-12-14T13:13:06Z"})"),
      as<NetworkDiscoveryObservation>(
          "facts as an array",
          R"({"ip_address":"a","source":"snmp","snmp_facts":[1,"x"],"observed_at":"2026-12-14T13:13:06Z"})",
          R"({"ip_address":"a","responsive_tcp_ports":[],"source":"snmp","snmp_facts":[1,"x"],"observed_at":"2026-12-14T13:13:06Z"})"),
      as<NetworkDiscoveryObservation>(
          "facts as an empty object",
          R"({"ip_address":"a","source":"snmp","snmp_facts":{},"observed_at":"2026-12-14T13:13:06Z"})",
          R"({"ip_address":"a","responsive_tcp_ports":[],"source":"snmp","snmp_facts":{},"observed_at":"2026-12-14T13:13:06Z"})"),
      as<NetworkDiscoveryObservation>(
          "ports null",
          R"({"ip_address":"a","responsive_tcp_ports":null,"source":"snmp","observed_at":"2026-12-14T13:13:06Z"})",
          "error: invalid type: null, expected a sequence"),
      as<NetworkDiscoveryObservation>(
          "time as a number", R"({"ip_address":"a","source":"snmp","observed_at":5})",
          "error: invalid type: integer `5`, expected an RFC 3339 formatted date and time string"),
      as<NetworkDiscoveryObservation>("time without offset",
                                      R"({"ip_address":"a","source":"snmp","observed_at":"2026-12-14T13:13:06"})",
                                      "error: premature end of input"),
      as<NetworkDiscoveryObservation>("no source", R"({"ip_address":"a","observed_at":"2026-12-14T13:13:06Z"})",
                                      "error: missing field `source`"),
      as<NetworkDiscoveryObservation>("source as a number",
                                      R"({"ip_address":"a","source":1,"observed_at":"2026-12-14T13:13:06Z"})",
                                      "error: invalid type: integer `1`, expected string or map"),

      as<NetworkDiscoveryTargetError>("no target", R"({"code":"c","message":"m"})", R"({"code":"c","message":"m"})"),
      as<NetworkDiscoveryTargetError>("target null", R"({"target":null,"code":"c","message":"m"})",
                                      R"({"code":"c","message":"m"})"),
      as<NetworkDiscoveryTargetError>("array of three", R"([null,"c","m"])", R"({"code":"c","message":"m"})"),
      as<NetworkDiscoveryTargetError>(
          "array of two: the first is the target", R"(["c","m"])",
          "error: invalid length 2, expected struct NetworkDiscoveryTargetError with 3 elements"),
      as<NetworkDiscoveryTargetError>("no code", R"({"message":"m"})", "error: missing field `code`"),
      as<NetworkDiscoveryTargetError>("no message", R"({"code":"c"})", "error: missing field `message`"),
  });
}

TEST(NetworkDiscoveryRecords, CredentialTextForm) {
  std::string text;
  append_text_form(text, v3_credential());
  EXPECT_EQ(
      text,
      R"(NetworkDiscoverySnmpCredential { version: V3, username: Some("monitor"), security_level: Some("authPriv"), )"
      R"(auth_protocol: Some("SHA"), privacy_protocol: Some("AES"), secrets: "[REDACTED]" })");

  NetworkDiscoverySnmpCredential v2c;
  v2c.version = SnmpVersion::V2c;
  text.clear();
  append_text_form(text, v2c);
  EXPECT_EQ(text, R"(NetworkDiscoverySnmpCredential { version: V2c, username: None, security_level: None, )"
                  R"(auth_protocol: None, privacy_protocol: None, secrets: "[REDACTED]" })");
}

TEST(NetworkDiscoveryRecords, CredentialMultiLineTextForm) {
  NetworkDiscoverySnmpCredential v3 = v3_credential();
  v3.username = "mon\"itor\n";
  v3.community = SecretString("public-community");
  std::string text;
  append_multiline_text_form(text, v3);
  EXPECT_EQ(text,
            "NetworkDiscoverySnmpCredential {\n"
            "    version: V3,\n"
            "    username: Some(\"mon\\\"itor\\n\"),\n"
            "    security_level: Some(\"authPriv\"),\n"
            "    auth_protocol: Some(\"SHA\"),\n"
            "    privacy_protocol: Some(\"AES\"),\n"
            "    secrets: \"[REDACTED]\",\n"
            "}");
  for (const char* secret : {"public-community", "auth-pass-phrase", "privacy-pass-phrase"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(NetworkDiscoveryRecords, SecretsReadStraightFromText) {
  auto c = json::parse_record_text<NetworkDiscoverySnmpCredential>(R"({"version":"v2c","community":"pub\u006cic"})");
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE(c->community.has_value());
  EXPECT_EQ(c->community->view(), "public");
  auto bad = json::parse_record_text<NetworkDiscoverySnmpCredential>(R"({"version":"v1","community":5})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid type: integer `5`, expected a string at line 1 column 29");
}

TEST(NetworkDiscoveryRecords, DroppingASecret) {
  std::optional<SecretString> secret = SecretString("community");
  drop_secret_string(secret);
  EXPECT_FALSE(secret.has_value());
  drop_secret_string(secret);  // none stays none
  EXPECT_FALSE(secret.has_value());
}

}  // namespace
}  // namespace vimo::rtest
