// The golden corpora of tests/fixtures: one case per line, the input, a tab, then the expected
// text (a written-back JSON text starting with "{", or an exact error text). Lines that are empty
// or start with "#" are comments. An input starting with "~" is a JSON string literal, for inputs
// that a line cannot hold as they are (line breaks, invalid UTF-8, NUL bytes).
//
// Header-only, so that the tests of the shared library can use it without the agent's support
// library.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared/json/describe.h"
#include "shared/json/value.h"

namespace vimo::testing {

struct GoldenCase {
  int line = 0;
  std::string input;
  std::string expected;
  bool expects_success() const { return !expected.empty() && expected[0] == '{'; }
};

// Every case of the corpus file `name` in the fixtures directory; a malformed line fails the
// calling test and is skipped.
inline std::vector<GoldenCase> load_golden_corpus(const std::string& name) {
  std::ifstream in(std::string(VIMO_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open the corpus " << name;
  std::vector<GoldenCase> cases;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << name << " line " << n << " has no tab";
    if (tab == std::string::npos) continue;
    GoldenCase c{n, line.substr(0, tab), line.substr(tab + 1)};
    if (!c.input.empty() && c.input[0] == '~') {
      auto literal = json::parse_json_value_str(std::string_view(c.input).substr(1));
      EXPECT_TRUE(literal.ok() && literal->is_string()) << name << " line " << n << ": bad input literal";
      if (!literal.ok() || !literal->is_string()) continue;
      c.input = *literal->as_string();
    }
    cases.push_back(std::move(c));
  }
  EXPECT_FALSE(cases.empty()) << name;
  return cases;
}

// Per kind of a tagged union, in place order: its number of members, and the fewest member
// elements its array form accepts (the place after the last member the array form needs).
template <class Union>
auto array_form_counts() {
  constexpr std::size_t kKinds = std::variant_size_v<Union>;
  std::array<std::pair<std::size_t, std::size_t>, kKinds> counts;
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    ((counts[Is] =
          []<std::size_t I>(std::integral_constant<std::size_t, I>) {
            using Ops = json::detail::RecordOps<std::variant_alternative_t<I, Union>>;
            std::size_t fewest = 0;
            [&]<std::size_t... Ms>(std::index_sequence<Ms...>) {
              ((std::get<Ms>(Ops::table.members).absence == json::Absence::required ||
                        std::get<Ms>(Ops::table.members).absence == json::Absence::optional
                    ? void(fewest = Ms + 1)
                    : void()),
               ...);
            }(std::make_index_sequence<Ops::N>{});
            return std::pair<std::size_t, std::size_t>{Ops::N, fewest};
          }(std::integral_constant<std::size_t, Is>{})),
     ...);
  }(std::make_index_sequence<kKinds>{});
  return counts;
}

}  // namespace vimo::testing
