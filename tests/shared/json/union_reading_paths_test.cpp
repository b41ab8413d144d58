// The direct reading of a message whose tag comes first and the general (buffered) reading give
// the same value or the same error, on every case of the two message corpora.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "shared/json/describe.h"
#include "shared/messages/agent_message.h"
#include "shared/messages/server_message.h"

namespace vimo {
namespace {

struct CorpusInput {
  int line = 0;
  std::string text;
};

// The inputs of a golden corpus: the text before the tab of every case line ("~" starts a JSON
// string literal).
std::vector<CorpusInput> corpus_inputs(const std::string& name) {
  std::ifstream in(std::string(VIMO_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << name;
  std::vector<CorpusInput> inputs;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    CorpusInput c{n, line.substr(0, line.find('\t'))};
    if (!c.text.empty() && c.text[0] == '~') {
      auto literal = json::parse_json_value_str(std::string_view(c.text).substr(1));
      EXPECT_TRUE(literal.ok() && literal->is_string()) << name << " line " << n;
      if (!literal.ok() || !literal->is_string()) continue;
      c.text = *literal->as_string();
    }
    inputs.push_back(std::move(c));
  }
  EXPECT_FALSE(inputs.empty()) << name;
  return inputs;
}

// Reports that took the time of reading hold two different times; give `to` the time of `from`.
void align_envelopes(const AgentMessage& from, AgentMessage& to) {
  if (from.index() != to.index()) return;
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (requires { k.envelope; }) k.envelope = std::get<K>(from).envelope;
      },
      to);
}
void align_envelopes(const ServerMessage&, ServerMessage&) {}

std::string written(const AgentMessage& m) { return agent_message_to_string(m); }
std::string written(const ServerMessage& m) { return serialize_server_message(m); }

template <class U, class Reader>
void expect_same_reading(const std::string& corpus, Reader catalogue_reader) {
  for (const auto& c : corpus_inputs(corpus)) {
    SCOPED_TRACE(::testing::Message() << corpus << " line " << c.line << ": " << c.text.substr(0, 160));
    auto general = catalogue_reader(c.text);
    auto direct = json::parse_union_text<U>(c.text);
    ASSERT_EQ(direct.ok(), general.ok()) << (direct.ok() ? "direct reading took " + written(*direct)
                                                        : "direct reading refused: " + direct.error().text());
    if (general.ok()) {
      align_envelopes(*general, *direct);
      EXPECT_EQ(written(*direct), written(*general));
    } else {
      EXPECT_EQ(direct.error().text(), general.error().text());
    }
  }
}

TEST(UnionReadingPaths, AgentReportsReadAlikeOnBothPaths) {
  expect_same_reading<AgentMessage>("agent_messages.txt", parse_agent_message);
}

TEST(UnionReadingPaths, ServerCommandsReadAlikeOnBothPaths) {
  expect_same_reading<ServerMessage>("server_messages.txt", parse_server_message);
}

}  // namespace
}  // namespace vimo
