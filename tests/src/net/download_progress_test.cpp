#include "src/net/download_progress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vimo {
namespace {

// Each batch's step, written "40%@400" (percent and bytes received), "@10485760" for an unsized
// step, "-" for none.
std::vector<std::string> steps(std::optional<std::uint64_t> total, const std::vector<std::uint64_t>& batches) {
  DownloadProgress progress(total);
  std::vector<std::string> out;
  for (auto b : batches) {
    auto step = progress.advance(b);
    if (!step) {
      out.push_back("-");
    } else {
      out.push_back((step->percent ? std::to_string(*step->percent) + "%" : std::string()) + "@" +
                    std::to_string(step->received));
    }
  }
  return out;
}

TEST(DownloadProgress, MarksEveryTenthPassed) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> batches;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one tenth per batch",
       100,
       {10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
       {"10%@10", "20%@20", "30%@30", "40%@40", "50%@50", "60%@60", "70%@70", "80%@80", "90%@90", "100%@100"}},
      {"below the first tenth, then across it", 100, {5, 4, 1}, {"-", "-", "10%@10"}},
      {"a batch across several tenths gives the highest", 100, {5, 50, 45}, {"-", "50%@55", "100%@100"}},
      {"a whole body in one batch", 3 * MiB, {3 * MiB}, {"100%@3145728"}},
      {"uneven length: 99.9 % is not yet 100", 1000, {999, 1}, {"90%@999", "100%@1000"}},
      {"longer than announced stops at 100", 10, {20, 5}, {"100%@20", "-"}},
      {"an announced empty body gives none", 0, {3}, {"-"}},
      {"a length near the limit does not overflow",
       ~0ull / 2,
       {~0ull / 20 + 1, ~0ull / 2},
       {"10%@922337203685477581", "100%@10145709240540253388"}},
      {"unknown length: every 10 MiB",
       std::nullopt,
       {6 * MiB, 6 * MiB, 6 * MiB, 25 * MiB},
       {"-", "@12582912", "-", "@45088768"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steps(c.total, c.batches), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vimo
