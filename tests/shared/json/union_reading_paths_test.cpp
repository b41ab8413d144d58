// The direct reading of a message whose tag comes first and the general (buffered) reading give
// the same value or the same error, on every case of the two message corpora.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "shared/json/describe.h"
#include "shared/messages/agent_message.h"
#include "shared/messages/server_message.h"
#include "tests/support/golden_corpus.h"

namespace vimo {
namespace {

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
  for (const auto& c : testing::load_golden_corpus(corpus)) {
    SCOPED_TRACE(::testing::Message() << corpus << " line " << c.line << ": " << c.input.substr(0, 160));
    auto general = catalogue_reader(c.input);
    auto direct = json::parse_union_text<U>(c.input);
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
