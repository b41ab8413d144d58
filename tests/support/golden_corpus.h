// The golden corpora of tests/fixtures: one case per line, the input, a tab, then the expected
// text (a written-back JSON text starting with "{", or an exact error text). Lines that are empty
// or start with "#" are comments. An input starting with "~" is a JSON string literal, for inputs
// that a line cannot hold as they are (line breaks, invalid UTF-8, NUL bytes).
//
// Header-only, so that the tests of the shared library can use it without the agent's support
// library.
#pragma once

#include <array>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "shared/json/describe.h"
#include "shared/json/value.h"

#include "tests/support/build_paths.h"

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
  std::ifstream in(std::string(vimo::testing::fixtures_dir()) + "/" + name, std::ios::binary);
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

// A case's input read as a message of a tagged union: the place of its kind, whether it is the
// object form, and for the array form its number of member elements after the tag. None when the
// input is no JSON text, has no string tag, or names no kind.
struct MessageForm {
  std::size_t kind = 0;
  bool object = false;
  std::size_t members = 0;
};
template <class Union>
std::optional<MessageForm> message_form(const GoldenCase& c) {
  auto tree = json::parse_json_value_str(c.input);
  if (!tree.ok()) return std::nullopt;
  MessageForm form;
  const json::JsonValue* tag = nullptr;
  if (tree->is_object()) {
    form.object = true;
    tag = tree->get(json::tables::union_table<Union>.tag_key);
  } else if (tree->is_array() && !tree->as_array()->empty()) {
    tag = &tree->as_array()->front();
    form.members = tree->as_array()->size() - 1;
  }
  if (tag == nullptr || !tag->is_string()) return std::nullopt;
  int kind = json::tables::union_tag_index<Union>(*tag->as_string());
  if (kind < 0) return std::nullopt;
  form.kind = static_cast<std::size_t>(kind);
  return form;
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
            constexpr auto& table = json::tables::record_table<std::variant_alternative_t<I, Union>>;
            constexpr std::size_t n = std::remove_cvref_t<decltype(table)>::size;
            std::size_t fewest = 0;
            [&]<std::size_t... Ms>(std::index_sequence<Ms...>) {
              ((std::get<Ms>(table.members).absence == json::Absence::required ||
                        std::get<Ms>(table.members).absence == json::Absence::optional
                    ? void(fewest = Ms + 1)
                    : void()),
               ...);
            }
            (std::make_index_sequence<n>{});
            return std::pair<std::size_t, std::size_t>{n, fewest};
          }(std::integral_constant<std::size_t, Is>{})),
     ...);
  }
  (std::make_index_sequence<kKinds>{});
  return counts;
}

}  // namespace vimo::testing
