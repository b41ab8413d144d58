#include "src/logging/log_bridge.h"

#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vimo::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct LibraryLineCase {
  std::string_view name;
  Level level;
  std::string_view text;
  std::optional<std::string_view> logged;  // the line's end, or none when nothing is logged
};

TEST(LibraryLine, LineEndsAreCutAndEmptyOrFilteredLinesDropped) {
  const LibraryLineCase cases[] = {
      {"line feed", Level::Warn, "stalled\n", " WARN stalled"},
      {"carriage return and line feed", Level::Error, "broken\r\n", "ERROR broken"},
      {"several line ends", Level::Info, "done\n\r\n", " INFO done"},
      {"no line end", Level::Info, "as is", " INFO as is"},
      {"inner line feed kept, one line", Level::Info, "one\ntwo\n", "two"},
      {"only line ends", Level::Error, "\r\n\n", std::nullopt},
      {"empty", Level::Error, "", std::nullopt},
      {"below the filter", Level::Debug, "chatter\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    CapturedLog log("info");
    emit_library_line(c.level, "lib::part", c.text);
    if (c.logged) {
      EXPECT_THAT(log.lines(), ElementsAre(::testing::EndsWith(std::string(*c.logged))));
    } else {
      EXPECT_THAT(log.lines(), IsEmpty());
    }
  }
}

TEST(LibraryLine, TheTargetIsTheLibrarysAndItsFilterApplies) {
  CapturedLog log("info,lib::quiet=error");
  emit_library_line(Level::Warn, "lib::quiet", "not shown\n");
  emit_library_line(Level::Warn, "lib::loud", "shown\n");
  EXPECT_THAT(log.lines(), ElementsAre(::testing::EndsWith(" WARN shown")));
  EXPECT_THAT(log.buffer_lines(), ElementsAre(::testing::HasSubstr(" WARN lib::loud: shown")));
}

}  // namespace
}  // namespace vimo::log
