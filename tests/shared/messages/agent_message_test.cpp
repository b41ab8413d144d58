#include "shared/messages/agent_message.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shared/json/value.h"

namespace vimo {
namespace {

// One case of the golden corpus: the input, and either the text it is written back as (it starts
// with "{") or the exact error text. NOW in the written text stands for the time of reading.
struct GoldenCase {
  int line = 0;
  std::string input;
  std::string expected;
  bool expects_success() const { return !expected.empty() && expected[0] == '{'; }
};

std::vector<GoldenCase> load_corpus() {
  std::ifstream in(std::string(VIMO_FIXTURES_DIR) + "/agent_messages.txt", std::ios::binary);
  EXPECT_TRUE(in) << "cannot open the agent message corpus";
  std::vector<GoldenCase> cases;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << "corpus line " << n << " has no tab";
    if (tab == std::string::npos) continue;
    GoldenCase c{n, line.substr(0, tab), line.substr(tab + 1)};
    if (!c.input.empty() && c.input[0] == '~') {
      auto literal = json::parse_json_value_str(std::string_view(c.input).substr(1));
      EXPECT_TRUE(literal.ok() && literal->is_string()) << "corpus line " << n << ": bad input literal";
      if (!literal.ok() || !literal->is_string()) continue;
      c.input = *literal->as_string();
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

const std::vector<GoldenCase>& corpus() {
  static const std::vector<GoldenCase> cases = load_corpus();
  return cases;
}

const Envelope* envelope_of(const AgentMessage& m) {
  return std::visit(
      [](const auto& k) -> const Envelope* {
        if constexpr (requires { k.envelope; }) {
          return &k.envelope;
        } else {
          return nullptr;
        }
      },
      m);
}

// The written text with the envelope's time shown as NOW when the report took the time of
// reading, which must then lie between `before` and `after`.
std::string written_with_now(const AgentMessage& m, json::UtcTime before, json::UtcTime after, bool now_expected) {
  std::string text = agent_message_to_string(m);
  if (!now_expected) return text;
  const Envelope* e = envelope_of(m);
  EXPECT_NE(e, nullptr);
  if (e == nullptr) return text;
  EXPECT_LE(before, e->ts);
  EXPECT_LE(e->ts, after);
  std::string ts = json::to_json_string(e->ts);
  auto at = text.rfind(ts);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.replace(at, ts.size(), "NOW");
  return text;
}

TEST(AgentMessageCorpus, EveryCaseReadsAndWritesAsGolden) {
  ASSERT_FALSE(corpus().empty());
  for (const auto& c : corpus()) {
    SCOPED_TRACE(::testing::Message() << "corpus line " << c.line << ": " << c.input.substr(0, 200));
    auto before = json::UtcTime::now();
    auto got = parse_agent_message(c.input);
    auto after = json::UtcTime::now();
    if (c.expects_success()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      bool now = c.expected.find("NOW") != std::string::npos;
      EXPECT_EQ(written_with_now(*got, before, after, now), c.expected);
    } else {
      ASSERT_FALSE(got.ok()) << "read as " << agent_message_to_string(*got);
      EXPECT_EQ(got.error().text(), c.expected);
    }
  }
}

// A report read and written again reads back as the same value (the forwarder's path).
TEST(AgentMessageCorpus, WrittenTextReadsBackToTheSameReport) {
  for (const auto& c : corpus()) {
    if (!c.expects_success()) continue;
    SCOPED_TRACE(::testing::Message() << "corpus line " << c.line);
    auto first = parse_agent_message(c.input);
    ASSERT_TRUE(first.ok());
    std::string text = agent_message_to_string(*first);
    auto again = parse_agent_message(text);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_TRUE(*first == *again);
    EXPECT_EQ(agent_message_to_string(*again), text);
  }
}

// Per kind: its number of members N and the fewest member elements F its array form accepts.
template <std::size_t I>
std::pair<std::size_t, std::size_t> array_counts() {
  using Kind = std::variant_alternative_t<I, AgentMessage>;
  using Ops = json::detail::RecordOps<Kind>;
  std::size_t fewest = 0;
  [&]<std::size_t... Ms>(std::index_sequence<Ms...>) {
    ((std::get<Ms>(Ops::table.members).absence == json::Absence::required ||
              std::get<Ms>(Ops::table.members).absence == json::Absence::optional
          ? void(fewest = Ms + 1)
          : void()),
     ...);
  }(std::make_index_sequence<Ops::N>{});
  return {Ops::N, fewest};
}

// The corpus holds, for every kind, its object form, its longest and shortest array forms, the
// array one element too short and one too long, and the first missing member.
TEST(AgentMessageCorpus, HoldsEveryFormOfEveryKind) {
  constexpr std::size_t kKinds = std::variant_size_v<AgentMessage>;
  std::array<std::pair<std::size_t, std::size_t>, kKinds> counts;
  [&]<std::size_t... Is>(std::index_sequence<Is...>) { ((counts[Is] = array_counts<Is>()), ...); }(
      std::make_index_sequence<kKinds>{});

  struct Seen {
    bool object = false;
    bool missing = false;
    std::set<std::size_t> read_lengths;
    std::set<std::size_t> refused_lengths;
  };
  std::map<std::size_t, Seen> seen;
  for (const auto& c : corpus()) {
    auto tree = json::parse_json_value_str(c.input);
    if (!tree.ok()) continue;
    const json::JsonValue* tag = nullptr;
    std::size_t members = 0;
    if (tree->is_object()) {
      tag = tree->get("type");
    } else if (tree->is_array() && !tree->as_array()->empty()) {
      tag = &tree->as_array()->front();
      members = tree->as_array()->size() - 1;
    }
    if (tag == nullptr || !tag->is_string()) continue;
    auto kind = agent_message_tag(*tag->as_string());
    if (!kind.ok()) continue;
    Seen& s = seen[*kind];
    if (tree->is_object()) {
      if (c.expects_success()) s.object = true;
      if (c.expected.starts_with("missing field")) s.missing = true;
    } else if (c.expects_success()) {
      s.read_lengths.insert(members);
    } else if (c.expected.starts_with("invalid length")) {
      s.refused_lengths.insert(members);
    }
  }
  for (std::size_t k = 0; k < kKinds; ++k) {
    SCOPED_TRACE(::testing::Message() << "kind at place " << k);
    const Seen& s = seen[k];
    auto [n, fewest] = counts[k];
    EXPECT_TRUE(s.object) << "no object form";
    EXPECT_TRUE(s.missing) << "no missing member";
    EXPECT_TRUE(s.read_lengths.count(n)) << "no longest array form (" << n << ")";
    EXPECT_TRUE(s.read_lengths.count(fewest)) << "no shortest array form (" << fewest << ")";
    EXPECT_TRUE(s.refused_lengths.count(fewest - 1)) << "no array one element short";
    EXPECT_TRUE(s.refused_lengths.count(n + 1)) << "no array one element long";
  }
}

json::UtcTime fixed_time() {
  auto t = json::parse_rfc3339("2024-05-01T12:00:00.250Z", nullptr);
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(AgentMessage, HeartbeatIsWrittenExactly) {
  agent::Heartbeat hb{"d1", "0.836", 5400, Envelope{fixed_time()}};
  EXPECT_EQ(agent_message_to_string(AgentMessage{hb}),
            R"({"type":"heartbeat","device_id":"d1","build_id":"0.836","uptime_secs":5400,"envelope":{"ts":"2024-05-01T12:00:00.250Z"}})");
}

}  // namespace
}  // namespace vimo
