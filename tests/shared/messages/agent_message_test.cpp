#include "shared/messages/agent_message.h"

#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/utf8.h"
#include "shared/json/value.h"

#include "tests/support/golden_corpus.h"

namespace vimo {
namespace {

// One case of the golden corpus: the input, and either the text it is written back as (it starts
// with "{") or the exact error text. NOW in the written text stands for the time of reading.
using testing::GoldenCase;

std::vector<GoldenCase> load_corpus() { return testing::load_golden_corpus("agent_messages.txt"); }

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

// The corpus holds, for every kind, its object form, its longest and shortest array forms, the
// array one element too short and one too long, and the first missing member.
TEST(AgentMessageCorpus, HoldsEveryFormOfEveryKind) {
  constexpr std::size_t kKinds = std::variant_size_v<AgentMessage>;
  const auto counts = testing::array_form_counts<AgentMessageKinds>();

  struct Seen {
    bool object = false;
    bool missing = false;
    std::set<std::size_t> read_lengths;
    std::set<std::size_t> refused_lengths;
  };
  std::map<std::size_t, Seen> seen;
  for (const auto& c : corpus()) {
    auto form = testing::message_form<AgentMessageKinds>(c);
    if (!form) continue;
    Seen& s = seen[form->kind];
    if (form->object) {
      if (c.expects_success()) s.object = true;
      if (c.expected.starts_with("missing field")) s.missing = true;
    } else if (c.expects_success()) {
      s.read_lengths.insert(form->members);
    } else if (c.expected.starts_with("invalid length")) {
      s.refused_lengths.insert(form->members);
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
  EXPECT_EQ(
      agent_message_to_string(AgentMessage{hb}),
      R"({"type":"heartbeat","device_id":"d1","build_id":"0.836","uptime_secs":5400,"envelope":{"ts":"2024-05-01T12:00:00.250Z"}})");
}

TEST(AgentMessage, TagMapsToItsPlace) {
  auto first = agent_message_tag("hello");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 0u);
  auto last = agent_message_tag("system_explorer_action_result");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, 45u);
  auto bad = agent_message_tag("Hello");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().has_position());
  EXPECT_TRUE(
      bad.error().text().starts_with("unknown variant `Hello`, expected one of `hello`, `capabilities_update`"));
  EXPECT_EQ(agent_message_type(AgentMessage{agent::ScriptOutput{}}), "script_output");
}

TEST(AgentMessage, SessionIdOfSessionReports) {
  agent::TerminalClosed closed;
  closed.session_id = "t-1";
  const AgentMessage message{closed};
  const std::string* id = agent_message_session_id(message);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(*id, "t-1");
  EXPECT_EQ(agent_message_session_id(AgentMessage{agent::Heartbeat{}}), nullptr);
  EXPECT_EQ(agent_message_session_id(AgentMessage{agent::RemoteDesktopLogsResponse{}}), nullptr);
}

TEST(AgentMessage, SerializeAppendsToTheBuffer) {
  std::string buffer = "x";
  serialize_agent_message(AgentMessage{agent::ScriptOutput{"s", "stdout", "a", 3}}, buffer);
  EXPECT_EQ(buffer, R"(x{"type":"script_output","step_id":"s","stream":"stdout","chunk":"a","seq":3})");
  json::JsonWriter w;
  serialize_agent_message(AgentMessage{agent::ScriptOutput{"s", "stdout", "a", 3}}, w);
  EXPECT_EQ(w.view(), buffer.substr(1));
}

// A remote helper sends each report as one line: line breaks are escaped and invalid UTF-8 becomes
// U+FFFD, in the report's own strings and in those of its nested records.
TEST(AgentMessage, WrittenReportIsOneValidUtf8Line) {
  const std::string bad = std::string("a\r\nb\xff\xc3(\xed\xa0\x80") + "\n";
  agent::RemoteDesktopLogsResponse logs{"dev\n1", "req\r", {bad, "ok"}, bad, Envelope{fixed_time()}};
  std::string text = agent_message_to_string(AgentMessage{logs});
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(text));
  const std::string fixed = "a\r\nb\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n";
  auto back = parse_agent_message(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  const auto* read = std::get_if<agent::RemoteDesktopLogsResponse>(&*back);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->device_id, "dev\n1");
  EXPECT_EQ(read->lines, (std::vector<std::string>{fixed, "ok"}));
  EXPECT_EQ(read->archive_base64, fixed);

  ProcessInfo process{7, bad, bad, {bad}, 0.5F, 1, "R"};
  agent::SystemExplorerResult explorer{"d", "s", {process}, {}, true, "", Envelope{fixed_time()}};
  std::string nested = agent_message_to_string(AgentMessage{explorer});
  EXPECT_EQ(nested.find('\n'), std::string::npos);
  EXPECT_EQ(nested.find('\r'), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(nested));
  EXPECT_TRUE(parse_agent_message(nested).ok());
}

// A float that is not finite would be written as null, which no reader accepts: builders keep
// every float of a report finite.
TEST(AgentMessage, FloatsOfReportsAreKeptFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(finite_or_zero(nan), 0.0F);
  EXPECT_EQ(finite_or_zero(-inf), 0.0F);
  EXPECT_EQ(finite_or_zero(2.5F), 2.5F);

  agent::Telemetry telemetry;
  telemetry.device_id = "d";
  telemetry.snapshot.cpu_pct = nan;
  telemetry.snapshot.mem_pct = inf;
  telemetry.snapshot.disk_pct = 40.5F;
  telemetry.envelope = Envelope{fixed_time()};
  AgentMessage raw{telemetry};
  auto refused = parse_agent_message(agent_message_to_string(raw));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "invalid type: null, expected f32");

  AgentMessage kept{telemetry};
  keep_floats_finite(kept);
  std::string text = agent_message_to_string(kept);
  EXPECT_NE(text.find(R"("cpu_pct":0.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("mem_pct":0.0,"disk_pct":40.5,)"), std::string::npos) << text;
  auto back = parse_agent_message(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(*back == kept);

  agent::Inventory inventory;
  inventory.hardware.cpu.base_ghz = -inf;
  AgentMessage inv{inventory};
  keep_floats_finite(inv);
  EXPECT_EQ(std::get<agent::Inventory>(inv).hardware.cpu.base_ghz, 0.0F);
  EXPECT_TRUE(parse_agent_message(agent_message_to_string(inv)).ok());

  agent::SystemExplorerResult explorer;
  explorer.processes.push_back(ProcessInfo{1, "p", std::nullopt, {}, nan, 0, "R"});
  explorer.processes.push_back(ProcessInfo{2, "q", std::nullopt, {}, 3.25F, 0, "S"});
  AgentMessage ex{explorer};
  keep_floats_finite(ex);
  EXPECT_EQ(std::get<agent::SystemExplorerResult>(ex).processes[0].cpu_percent, 0.0F);
  EXPECT_EQ(std::get<agent::SystemExplorerResult>(ex).processes[1].cpu_percent, 3.25F);
  EXPECT_TRUE(parse_agent_message(agent_message_to_string(ex)).ok());
}

// The forwarder writes a report read from a helper again: one without an envelope leaves with
// the time at which it was read, and keeps it when forwarded once more.
TEST(AgentMessage, ForwardedReportKeepsTheTimeOfReading) {
  auto before = json::UtcTime::now();
  auto read =
      parse_agent_message(R"({"type":"terminal_output","device_id":"d","session_id":"s","data_base64":"eA=="})");
  auto after = json::UtcTime::now();
  ASSERT_TRUE(read.ok());
  const auto& out = std::get<agent::TerminalOutput>(*read);
  EXPECT_LE(before, out.envelope.ts);
  EXPECT_LE(out.envelope.ts, after);
  auto again = parse_agent_message(agent_message_to_string(*read));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::get<agent::TerminalOutput>(*again).envelope, out.envelope);
}

}  // namespace
}  // namespace vimo
