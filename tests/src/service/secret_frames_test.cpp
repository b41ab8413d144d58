#include "src/service/secret_frames.h"

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vimo {
namespace {

template <class... Ks>
std::set<std::string> secret_kind_tags(const std::variant<Ks...>*) {
  std::set<std::string> tags;
  ((holds_secret_v<Ks> ? void(tags.insert(std::string(json::tables::record_table<Ks>.name))) : void()), ...);
  return tags;
}

// Found at any depth: in a member, an optional, a list of records, a kind of a nested union.
TEST(SecretFrames, TheKindsThatCarrySecretsAreFoundThroughTheirTables) {
  EXPECT_EQ(secret_kind_tags(static_cast<const ServerMessage*>(nullptr)),
            (std::set<std::string>{"input", "network_discovery_cancel", "network_discovery_start",
                                   "remote_desktop_input", "remote_desktop_request", "terminal_input"}));
}

TEST(SecretFrames, AMessageIsJudgedByItsKind) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"terminal_input","session_id":"t1","data_base64":"c2VjcmV0"})", true},
      {R"({"type":"network_discovery_cancel","protocol_version":1,"job_id":"j","attempt":1,"lease_token":"l"})", true},
      {R"({"type":"config","heartbeat_interval_secs":5})", false},
      {R"({"type":"terminal_close","session_id":"t1"})", false},
  };
  for (const auto& [text, secret] : cases) {
    auto parsed = parse_server_message(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(carries_secrets(*parsed), secret) << text;
  }
}

TEST(SecretFrames, TheWipeZeroesTheWholeBufferOfTheText) {
  for (const std::size_t length : {std::size_t{6}, std::size_t{300}}) {
    std::string text(length, 'x');
    text.reserve(length * 2);
    ReceivedText received(std::move(text));
    received.text.replace(0, 6, "public");  // an SNMP community
    const char* bytes = received.text.data();
    const std::size_t room = received.text.capacity();
    received.wipe();
    EXPECT_EQ(received.text.data(), bytes);
    for (std::size_t i = 0; i < room; ++i) ASSERT_EQ(bytes[i], '\0') << length << " at " << i;
    received.secret = false;
  }
}

}  // namespace
}  // namespace vimo
