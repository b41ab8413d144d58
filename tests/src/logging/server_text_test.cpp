#include "src/logging/server_text.h"

#include <string>

#include <gtest/gtest.h>

namespace vimo::log {
namespace {

TEST(ServerText, ClipsAtACharacterStartAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string clipped;
  };
  const Case cases[] = {
      {"short", 512, "short"},
      {std::string(600, 'a'), 512, std::string(512, 'a') + "..."},
      {"ab\xc3\xa9z", 3, "ab..."},  // the limit falls inside "é"
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9..."},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.text, c.limit), c.clipped) << c.text.substr(0, 20);
}

// A message that quotes a long path the line logs in a field of its own carries it once, cut,
// and keeps its cause; a short quote or none is left as it is.
TEST(ServerText, AQuotedLongTextIsCutInsideTheMessage) {
  const std::string path = "/" + std::string(8 * 1'048'576, 'p');
  const std::string message = "creating directory " + path + ": File name too long (os error 36)";
  const Field f = server_dbg_quoting("message", message, path);
  EXPECT_EQ(f.value, debug_quote("creating directory " + path.substr(0, 64) + "...: File name too long (os error 36)"));

  EXPECT_EQ(server_dbg_quoting("message", "Created /tmp/x", "/tmp/x").value, debug_quote("Created /tmp/x"));
  const std::string other(600, 'm');
  EXPECT_EQ(server_dbg_quoting("message", other, path).value, server_dbg("message", other).value);
}

}  // namespace
}  // namespace vimo::log
