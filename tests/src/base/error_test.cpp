#include "src/base/error.h"

#include <gtest/gtest.h>

namespace vimo {
namespace {

TEST(AgentError, MessageErrorHasOneLink) {
  auto e = error_from_message("jiggler-helper is only supported on Windows");
  EXPECT_EQ(e.report_text(), "jiggler-helper is only supported on Windows");
  EXPECT_EQ(e.chain_text(), e.plain_text());
}

TEST(AgentError, ReportTextOverNestedContexts) {
  struct Case {
    std::vector<std::string> layers;  // outermost last added
    std::string inner;
    std::vector<std::string> sources;
    std::string report;
    std::string chain;
  };
  const Case cases[] = {
      {{"writing /x"},
       io_error_text(std::error_code(13, std::generic_category())),
       {},
       "writing /x\n\nCaused by:\n    Permission denied (os error 13)",
       "writing /x: Permission denied (os error 13)"},
      {{"reading update body"},
       "error decoding response body",
       {"connection reset"},
       "reading update body\n\nCaused by:\n    0: error decoding response body\n    1: connection reset",
       "reading update body: error decoding response body: connection reset"},
      {{"inner", "outer"},
       "line one\nline two",
       {},
       "outer\n\nCaused by:\n    0: inner\n    1: line one\n       line two",
       "outer: inner: line one\nline two"},
      {{"ctx"}, "a\n\nb", {}, "ctx\n\nCaused by:\n    a\n    \n    b", "ctx: a\n\nb"},
  };
  for (const auto& c : cases) {
    auto e = AgentError::from_source(c.inner, c.sources);
    for (const auto& l : c.layers) e = std::move(e).context(l);
    e.set_backtrace_for_test(std::nullopt);
    EXPECT_EQ(e.report_text(), c.report);
    EXPECT_EQ(e.chain_text(), c.chain);
    EXPECT_EQ(e.plain_text(), c.layers.back());
  }
}

TEST(AgentError, CauseNumbersAreRightAligned) {
  auto e = AgentError::from_source("s0");
  for (int i = 1; i <= 12; ++i) e = std::move(e).context("s" + std::to_string(i));
  e = std::move(e).context("top");
  e.set_backtrace_for_test(std::nullopt);
  auto report = e.report_text();
  EXPECT_NE(report.find("\n   12: s0"), std::string::npos);
  EXPECT_NE(report.find("\n    0: s12"), std::string::npos);
}

TEST(AgentError, BacktraceSection) {
  auto e = error_from_message("inner").context("outer");
  e.set_backtrace_for_test("   0: frame\n  \n");
  EXPECT_EQ(e.report_text(), "outer\n\nCaused by:\n    inner\n\nStack backtrace:\n   0: frame");
  e.set_backtrace_for_test("stack backtrace:\n   0: frame");
  EXPECT_EQ(e.report_text(), "outer\n\nCaused by:\n    inner\n\nStack backtrace:\n   0: frame");
}

TEST(Result, ContextIsLazyAndOnlyOnFailure) {
  int calls = 0;
  Result<int> good = 5;
  auto g = std::move(good).with_context([&] {
    ++calls;
    return std::string("x");
  });
  EXPECT_TRUE(g.ok());
  EXPECT_EQ(calls, 0);
  Result<int> bad = error_from_message("boom");
  auto b = std::move(bad).with_context([&] {
    ++calls;
    return std::string("doing it");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b.error().chain_text(), "doing it: boom");

  Status failed = error_from_message("disk full");
  EXPECT_EQ(std::move(failed).context("saving").error().chain_text(), "saving: disk full");
  Status fine;
  EXPECT_TRUE(std::move(fine).context("saving").ok());
}

}  // namespace
}  // namespace vimo
