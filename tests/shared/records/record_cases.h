// Table-driven checks of records and enumerations: each case reads one JSON text as a type and
// states the outcome, either the text the value is written back as, or the error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shared/json/buffered.h"
#include "shared/json/describe.h"

namespace vimo::rtest {

// What reading `text` as T gives: "error: {message}", or the value written back as compact JSON.
template <class T>
std::string outcome(std::string_view text) {
  json::TextReader r(text);
  json::BufferedDocument doc;
  if (!json::buffer_json_value(r, doc)) return "syntax: " + r.error().text();
  auto v = json::read_buffered<T>(doc.root);
  if (!v) return "error: " + v.error().text();
  return json::to_json_string(*v);
}

// Reads `text` as T; the test fails when it does not read.
template <class T>
T read(std::string_view text) {
  json::TextReader r(text);
  json::BufferedDocument doc;
  EXPECT_TRUE(json::buffer_json_value(r, doc)) << text;
  auto v = json::read_buffered<T>(doc.root);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().text());
  return v.ok() ? *v : T{};
}

struct Case {
  std::string what;
  std::function<std::string(std::string_view)> read;
  std::string text;
  std::string expected;  // the written-back text, or "error: ..."
};

template <class T>
Case as(std::string what, std::string text, std::string expected) {
  return Case{std::move(what), &outcome<T>, std::move(text), std::move(expected)};
}

inline void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.text), c.expected) << c.what << "\n  input: " << c.text;
  }
}

// A value is written as `golden` exactly and reads back from it as the same value.
template <class T>
void expect_golden(const T& value, std::string_view golden) {
  EXPECT_EQ(json::to_json_string(value), golden);
  EXPECT_TRUE(read<T>(golden) == value) << "does not read back: " << golden;
}

}  // namespace vimo::rtest
