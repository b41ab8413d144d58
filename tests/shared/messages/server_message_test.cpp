#include "shared/messages/server_message.h"

#include <array>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/json/value.h"

#include "tests/support/golden_corpus.h"

namespace vimo {
namespace {

using testing::GoldenCase;

std::vector<GoldenCase> load_corpus() { return testing::load_golden_corpus("server_messages.txt"); }

const std::vector<GoldenCase>& corpus() {
  static const std::vector<GoldenCase> cases = load_corpus();
  return cases;
}

void check_case(const GoldenCase& c, const json::JsonResult<ServerMessage>& got) {
  SCOPED_TRACE(::testing::Message() << "corpus line " << c.line << ": " << c.input.substr(0, 200));
  if (c.expects_success()) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(serialize_server_message(*got), c.expected);
  } else {
    ASSERT_FALSE(got.ok()) << "read as " << serialize_server_message(*got);
    EXPECT_EQ(got.error().text(), c.expected);
  }
}

TEST(ServerMessageCorpus, EveryCaseReadsAndWritesAsGolden) {
  ASSERT_FALSE(corpus().empty());
  for (const auto& c : corpus()) check_case(c, parse_server_message(c.input));
}

TEST(ServerMessageCorpus, WrittenTextReadsBackToTheSameCommand) {
  for (const auto& c : corpus()) {
    if (!c.expects_success()) continue;
    SCOPED_TRACE(::testing::Message() << "corpus line " << c.line);
    auto first = parse_server_message(c.input);
    ASSERT_TRUE(first.ok());
    auto again = parse_server_message(c.expected);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_TRUE(*first == *again);
    EXPECT_EQ(serialize_server_message(*again), c.expected);
  }
}

TEST(ServerMessageCorpus, HoldsEveryFormOfEveryKind) {
  constexpr std::size_t kKinds = std::variant_size_v<ServerMessage>;
  const auto counts = testing::array_form_counts<ServerMessageKinds>();

  struct Seen {
    bool object = false;
    std::set<std::size_t> array_lengths;
    bool rejection = false;
  };
  std::map<std::size_t, Seen> seen;
  for (const auto& c : corpus()) {
    auto form = testing::message_form<ServerMessageKinds>(c);
    if (!form) continue;
    Seen& s = seen[form->kind];
    if (!c.expects_success()) {
      s.rejection = true;
    } else if (form->object) {
      s.object = true;
    } else {
      s.array_lengths.insert(form->members);
    }
  }
  for (std::size_t k = 0; k < kKinds; ++k) {
    ServerMessage probe;
    SCOPED_TRACE(::testing::Message() << "kind at place " << k);
    const Seen& s = seen[k];
    EXPECT_TRUE(s.object) << "no object form";
    EXPECT_TRUE(s.rejection) << "no rejection";
    EXPECT_TRUE(s.array_lengths.count(counts[k].first)) << "no longest array form (" << counts[k].first << ")";
    EXPECT_TRUE(s.array_lengths.count(counts[k].second)) << "no shortest array form (" << counts[k].second << ")";
  }
}

TEST(ServerMessage, TagMapsToItsPlace) {
  auto welcome = server_message_tag("welcome");
  ASSERT_TRUE(welcome.ok());
  EXPECT_EQ(*welcome, 0u);
  auto last = server_message_tag("upgrade_to_persistent");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, 41u);
  auto bad = server_message_tag("Welcome");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().has_position());
  EXPECT_EQ(bad.error().text().substr(0, 64), "unknown variant `Welcome`, expected one of `welcome`, `rejected`");
  EXPECT_EQ(server_message_type(ServerMessage{server::TerminalResize{}}), "terminal_resize");
}

TEST(ServerMessage, ReadValuesAreHeldInMemberTypes) {
  auto m = parse_server_message(
      R"({"server_version":"1","type":"welcome","device_id":"d","server_time":"2024-05-01T12:00:00+02:00","heartbeat_interval_secs":30})");
  ASSERT_TRUE(m.ok());
  const auto& w = std::get<server::Welcome>(*m);
  EXPECT_EQ(w.server_time, json::utc_time_from_fields(2024, 5, 1, 10, 0, 0));
  EXPECT_TRUE(w.fallback_urls.empty());

  auto ev = parse_server_message(R"(["input","s",{"y":6,"kind":"pointer_move","x":5,"display_id":null}])");
  ASSERT_TRUE(ev.ok());
  const auto& move = std::get<input::PointerMove>(std::get<server::Input>(*ev).event);
  EXPECT_EQ(move.x, 5);
  EXPECT_EQ(move.y, 6);
  EXPECT_FALSE(move.display_id.has_value());

  auto start = parse_server_message(
      R"({"type":"network_discovery_cancel","protocol_version":1,"job_id":"j","attempt":2,"lease_token":"tok"})");
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(std::get<server::NetworkDiscoveryCancel>(*start).lease_token.view(), "tok");
}

TEST(ServerMessage, SerializeAppendsToTheBuffer) {
  std::string buffer = "x";
  serialize_server_message(ServerMessage{server::Config{7}}, buffer);
  EXPECT_EQ(buffer, R"(x{"type":"config","heartbeat_interval_secs":7})");
  json::JsonWriter w;
  serialize_server_message(ServerMessage{server::UpgradeToPersistent{}}, w);
  EXPECT_EQ(w.view(), R"({"type":"upgrade_to_persistent"})");
}

// The helper link sends each command as one line: no raw line break may appear in the text.
TEST(ServerMessage, WrittenTextHoldsNoLineBreak) {
  server::Rejected r{"line\nbreak\rreturn\x01\x1f"};
  std::string text = serialize_server_message(ServerMessage{r});
  EXPECT_EQ(text, R"({"type":"rejected","reason":"line\nbreak\rreturn\u0001\u001f"})");
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(ServerMessage, InvalidUtf8IsWrittenAsReplacementCharacter) {
  server::Rejected r{
      std::string("a\xff"
                  "b")};
  EXPECT_EQ(serialize_server_message(ServerMessage{r}),
            "{\"type\":\"rejected\",\"reason\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(InputEvent, ParsesFromBufferedValueAndWritesCompact) {
  json::BufferedArena arena;
  json::BufferedBuilder builder(arena);
  json::TextReader r(R"({"display_id":2,"kind":1,"x":1,"y":2,"button":"x2","down":false})");
  json::BufferedValue v;
  ASSERT_TRUE(builder.build(r, v));
  auto ev = parse_input_event(v);
  ASSERT_TRUE(ev.ok()) << ev.error().text();
  json::JsonWriter w;
  serialize_input_event(*ev, w);
  EXPECT_EQ(w.view(), R"({"kind":"pointer_button","x":1,"y":2,"button":"x2","down":false,"display_id":2})");

  json::TextReader bad_text("true");
  json::BufferedValue bad;
  ASSERT_TRUE(builder.build(bad_text, bad));
  auto err = parse_input_event(bad);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text(), "invalid type: boolean `true`, expected internally tagged enum InputEvent");
}

}  // namespace
}  // namespace vimo
