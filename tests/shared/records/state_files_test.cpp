#include <gtest/gtest.h>

#include "shared/json/key_matchers.h"
#include "shared/records/adhoc_session_info.h"
#include "shared/records/patch_queue_record.h"

namespace vimo {
namespace {

Job job(std::string id, std::vector<std::string> kbs, bool reboot_until_done = false) {
  return Job{std::move(id), "p-" + std::string("1"), std::move(kbs), "Title \"quoted\"", false, reboot_until_done};
}

TEST(PatchQueueFileTest, PrettyLayout) {
  Persisted state;
  state.jobs.push_back(job("a1", {}));
  state.jobs.push_back(job("a2", {"KB1", "KB2"}, true));
  state.fruitless_reboots = 4294967295u;
  EXPECT_EQ(patch_queue_file_text(state),
            "{\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"attempt_id\": \"a1\",\n"
            "      \"patch_id\": \"p-1\",\n"
            "      \"kb_article_ids\": [],\n"
            "      \"title\": \"Title \\\"quoted\\\"\",\n"
            "      \"awaiting_reboot\": false,\n"
            "      \"reboot_until_done\": false\n"
            "    },\n"
            "    {\n"
            "      \"attempt_id\": \"a2\",\n"
            "      \"patch_id\": \"p-1\",\n"
            "      \"kb_article_ids\": [\n"
            "        \"KB1\",\n"
            "        \"KB2\"\n"
            "      ],\n"
            "      \"title\": \"Title \\\"quoted\\\"\",\n"
            "      \"awaiting_reboot\": false,\n"
            "      \"reboot_until_done\": true\n"
            "    }\n"
            "  ],\n"
            "  \"fruitless_reboots\": 4294967295\n"
            "}");
  EXPECT_EQ(patch_queue_file_text(Persisted{}), "{\n  \"jobs\": [],\n  \"fruitless_reboots\": 0\n}");
  auto back = parse_patch_queue_file(patch_queue_file_text(state));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, state);
}

TEST(PatchQueueFileTest, EmptyObjectHasNoInnerLine) {
  std::string out;
  json::PrettyObject o = json::begin_pretty_object(out, 1);
  json::end_pretty_object(o);
  EXPECT_EQ(out, "{}");
}

TEST(PatchQueueFileTest, ReadingDefaultsAndArrayForm) {
  auto r = parse_patch_queue_file(R"({"jobs":[]})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->jobs.empty());
  EXPECT_EQ(r->fruitless_reboots, 0u);

  r = parse_patch_queue_file(R"({"jobs":[{"attempt_id":"a","patch_id":"p","extra":{"x":[1,2]}}],"more":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->jobs[0], (Job{"a", "p", {}, "", false, false}));

  r = parse_patch_queue_file(R"([[["a1","p1",[],"t",false,true]],2])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->jobs[0], (Job{"a1", "p1", {}, "t", false, true}));
  EXPECT_EQ(r->fruitless_reboots, 2u);

  EXPECT_TRUE(parse_patch_queue_file("{\"jobs\":[]}\n  \n").ok());
}

TEST(PatchQueueFileTest, UnknownMembersAreSkippedWithoutDepthLimit) {
  std::string deep = R"({"jobs":[],"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_TRUE(parse_patch_queue_file(deep).ok());
}

TEST(PatchQueueFileTest, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `jobs` at line 1 column 2"},
      {R"({"jobs":[{"patch_id":"p"}]})", "missing field `attempt_id` at line 1 column 25"},
      {R"({"jobs":[],"fruitless_reboots":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 33"},
      {R"({"jobs":[],"fruitless_reboots":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"jobs":[],"fruitless_reboots":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 34"},
      {R"({"jobs":[],"jobs":[]})", "duplicate field `jobs` at line 1 column 17"},
      {R"({"jobs":[]}x)", "trailing characters at line 1 column 12"},
      {R"({"jobs":[{"attempt_id":"a","patch_id":"p","title":null}]})",
       "invalid type: null, expected a string at line 1 column 54"},
      {R"({"jobs":[{"attempt_id":"a","patch_id":"p","kb_article_ids":[1]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 61"},
      {R"({"jobs":[{"attempt_id":"a","patch_id":"p","awaiting_reboot":"no"}]})",
       "invalid type: string \"no\", expected a boolean at line 1 column 64"},
      {R"({"jobs":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"jobs":[],"x":{"a":[1,{"b":"c\"d"}],)", "EOF while parsing a value at line 1 column 37"},
      {R"({"jobs":[],"x":tru})", "expected ident at line 1 column 19"},
      {R"({"jobs":[],"x":[1e400]})", "number out of range at line 1 column 21"},
      {R"({"jobs":[{"attempt_id":"a","patch_id":"p","x":-1e999}]})", "number out of range at line 1 column 52"},
      {R"([[]])", "<ok>"},
      {R"([[],1,2])", "trailing characters at line 1 column 7"},
      {R"([])", "invalid length 0, expected struct Persisted with 2 elements at line 1 column 2"},
      {R"({"jobs":[["a"]]})", "invalid length 1, expected struct Job with 6 elements at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_patch_queue_file(c.text);
    EXPECT_EQ(r.ok() ? std::string("<ok>") : r.error().text(), c.error) << c.text;
  }
}

TEST(AdHocSessionInfoTest, ReadsAndWrites) {
  auto r = parse_adhoc_session_info(R"({"operator_name":"Ann","session_id":null,"other":[1]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (AdHocSessionInfo{std::nullopt, "Ann"}));
  EXPECT_EQ(adhoc_session_info_text(*r), R"({"session_id":null,"operator_name":"Ann"})");
  EXPECT_EQ(*parse_adhoc_session_info("{}"), AdHocSessionInfo{});
  EXPECT_EQ(*parse_adhoc_session_info(R"(["s1"])"), (AdHocSessionInfo{"s1", std::nullopt}));
  EXPECT_EQ(*parse_adhoc_session_info(R"([])"), AdHocSessionInfo{});
  EXPECT_EQ(*parse_adhoc_session_info(R"(["s1","op"])"), (AdHocSessionInfo{"s1", "op"}));
  EXPECT_EQ(parse_adhoc_session_info(R"(["s1","op",3])").error().text(), "trailing characters at line 1 column 12");
  EXPECT_EQ(parse_adhoc_session_info(R"({"session_id":7})").error().text(),
            "invalid type: integer `7`, expected a string at line 1 column 15");
  EXPECT_EQ(parse_adhoc_session_info("{\n\"session_id\":\"a\",\n\"session_id\":\"b\"}").error().text(),
            "duplicate field `session_id` at line 3 column 12");
  EXPECT_EQ(parse_adhoc_session_info(R"({"x":{"y":1e400},"operator_name":"Ann"})").error().text(),
            "number out of range at line 1 column 15");
  AdHocSessionInfo both{"id \"1\"", "Bob"};
  EXPECT_EQ(*parse_adhoc_session_info(adhoc_session_info_text(both)), both);
}

TEST(JsonParseObjectValueTest, SkipsOneValueAndStandsAfterIt) {
  json::TextReader r(R"(  : {"a":[{"b":"x\"y"},[]]} , "next")");
  ASSERT_TRUE(json::json_parse_object_value(r));
  EXPECT_EQ(r.text().substr(r.pos()), R"( , "next")");
  json::TextReader cut(R"(:[1,{"a":)");
  EXPECT_FALSE(json::json_parse_object_value(cut));
  EXPECT_EQ(cut.error().message(), "EOF while parsing a value");
  json::TextReader no_colon(R"( 1)");
  EXPECT_FALSE(json::json_parse_object_value(no_colon));
  EXPECT_EQ(no_colon.error().text(), "expected `:` at line 1 column 2");
  json::TextReader huge(R"(:[1e400])");
  EXPECT_FALSE(json::json_parse_object_value(huge));
  EXPECT_EQ(huge.error().text(), "number out of range at line 1 column 7");
  json::TextReader end(R"(  )");
  EXPECT_FALSE(json::json_parse_object_value(end));
  EXPECT_EQ(end.error().message(), "EOF while parsing an object");
}

TEST(KeyMatchersTest, ExactPositions) {
  EXPECT_EQ(json::agent_remote_desktop_frame_field("width"), 2u);
  EXPECT_EQ(json::agent_remote_desktop_frame_field("Width"), std::nullopt);
  EXPECT_EQ(json::agent_remote_desktop_frame_field("envelope"), 7u);
  EXPECT_EQ(json::agent_remote_desktop_video_chunk_field("is_keyframe"), 5u);
  EXPECT_EQ(json::agent_remote_desktop_video_chunk_field("captured_at"), 7u);
  EXPECT_EQ(json::install_package_field("args"), 3u);
  EXPECT_EQ(json::install_package_field("sha"), std::nullopt);
}

}  // namespace
}  // namespace vimo
