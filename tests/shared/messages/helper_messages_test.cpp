#include "shared/messages/helper_messages.h"

#include <gtest/gtest.h>

namespace vimo {
namespace {

TEST(HelperMessages, RequestsReadAndWriteBack) {
  struct Case {
    const char* line;
    HelperRequest want;
    const char* written;
  };
  const Case cases[] = {
      {R"({"type":"query_permissions"})", helper::QueryPermissions{}, R"({"type":"query_permissions"})"},
      {R"({"type":"shutdown","extra":[1,2]})", helper::Shutdown{}, R"({"type":"shutdown"})"},
      {R"({"session_id":"s1","type":"session_start"})", helper::SessionStart{"s1"},
       R"({"type":"session_start","session_id":"s1"})"},
      {R"({"type":"session_stop","session_id":"s1"})", helper::SessionStop{"s1"},
       R"({"type":"session_stop","session_id":"s1"})"},
      {R"({"type":"list_displays"})", helper::ListDisplays{}, R"({"type":"list_displays"})"},
      {R"({"type":"select_display","display_id":4294967295})", helper::SelectDisplay{4294967295u},
       R"({"type":"select_display","display_id":4294967295})"},
      {R"({"type":"input","events":[]})", helper::Input{}, R"({"type":"input","events":[]})"},
      {R"({"type":"clipboard_set","text":"a\nb"})", helper::ClipboardSet{SecretString("a\nb")},
       R"({"type":"clipboard_set","text":"a\nb"})"},
      {"{\"type\":\"clipboard_get\"} \r\n", helper::ClipboardGet{}, R"({"type":"clipboard_get"})"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_helper_request(c.line);
    ASSERT_TRUE(parsed.ok()) << c.line << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.want) << c.line;
    EXPECT_EQ(serialize_helper_request(*parsed), c.written);
  }
}

TEST(HelperMessages, RequestReadingErrors) {
  struct Case {
    const char* line;
    const char* error_starts;
  };
  const Case cases[] = {
      {R"({"type":"session_start"})", "missing field `session_id`"},
      {R"({"session_id":"s"})", "missing field `type`"},
      {R"({"type":"select_display","display_id":-1})", "invalid value: integer `-1`"},
      {R"({"type":"session_stop","session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
      {R"({"type":"shutdown"}{"type":"shutdown"})", "trailing characters"},
      {R"({"type":"reboot"})",
       "unknown variant `reboot`, expected one of `session_start`, `session_stop`, `list_displays`, "
       "`select_display`, `input`, `clipboard_set`, `clipboard_get`, `query_permissions`, `shutdown`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_helper_request(c.line);
    ASSERT_FALSE(parsed.ok()) << c.line;
    EXPECT_EQ(parsed.error().text().rfind(c.error_starts, 0), 0u) << c.line << " gave " << parsed.error().text();
  }
}

TEST(HelperMessages, Responses) {
  const HelperResponse permissions = helper::Permissions{PermissionState{true, false, false, 1}};
  EXPECT_EQ(serialize_helper_response(permissions),
            R"({"type":"permissions","state":{"screen_recording":true,"accessibility":false,)"
            R"("input_monitoring":false,"display_count":1}})");
  EXPECT_EQ(serialize_helper_response(helper::Displays{}), R"({"type":"displays","displays":[]})");
  EXPECT_EQ(serialize_helper_response(helper::Clipboard{}), R"({"type":"clipboard","text":null})");
  EXPECT_EQ(serialize_helper_response(helper::Ack{}), R"({"type":"ack"})");
  EXPECT_EQ(serialize_helper_response(helper::Error{"invalid request: x"}),
            R"({"type":"error","message":"invalid request: x"})");
  for (const char* no_text : {R"({"type":"clipboard"})", R"({"type":"clipboard","text":null})"}) {
    auto parsed = parse_helper_response(no_text);
    ASSERT_TRUE(parsed.ok()) << no_text;
    EXPECT_EQ(*parsed, HelperResponse(helper::Clipboard{})) << no_text;
  }
  auto read_back = parse_helper_response(serialize_helper_response(permissions));
  ASSERT_TRUE(read_back.ok());
  EXPECT_EQ(*read_back, permissions);
}

// Every response kind as its line, read back to the same value; the service reads them wherever
// "type" stands and whatever else the object holds.
TEST(HelperMessages, ResponseLinesReadBack) {
  struct Case {
    HelperResponse response;
    const char* line;
    const char* reordered;
  };
  const Case cases[] = {
      {helper::Ack{}, R"({"type":"ack"})", R"({"extra":[1,{"x":null}],"type":"ack"})"},
      {helper::Displays{{DisplayInfo{2, "Display 2", 1920, 1080, -1920, 0, true}}},
       R"({"type":"displays","displays":[{"id":2,"name":"Display 2","width":1920,"height":1080,"x":-1920,"y":0,)"
       R"("is_primary":true}]})",
       R"({"displays":[{"is_primary":true,"y":0,"x":-1920,"height":1080,"width":1920,"name":"Display 2","id":2}],)"
       R"("type":"displays"})"},
      {helper::Clipboard{SecretString("a\"b\n\xc3\xa9")}, R"({"type":"clipboard","text":"a\"b\né"})",
       R"({"text":"a\"b\n\u00e9","type":"clipboard"})"},
      {helper::Error{"denied"}, R"({"type":"error","message":"denied"})", R"({"message":"denied","type":"error"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_helper_response(c.response), c.line);
    for (const char* text : {c.line, c.reordered}) {
      auto parsed = parse_helper_response(text);
      ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().text();
      EXPECT_EQ(*parsed, c.response) << text;
    }
  }
}

TEST(HelperMessages, ResponseReadingErrors) {
  struct Case {
    const char* line;
    const char* error_starts;
  };
  const Case cases[] = {
      {R"({"message":"m"})", "missing field `type`"},
      {R"({"type":"error"})", "missing field `message`"},
      {R"({"type":"displays","displays":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"error","message":"a","message":"b"})", "duplicate field `message`"},
      {R"({"type":"ack"} x)", "trailing characters"},
      {R"({"type":"ok"})",
       "unknown variant `ok`, expected one of `ack`, `displays`, `clipboard`, `permissions`, `error`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_helper_response(c.line);
    ASSERT_FALSE(parsed.ok()) << c.line;
    EXPECT_EQ(parsed.error().text().rfind(c.error_starts, 0), 0u) << c.line << " gave " << parsed.error().text();
  }
}

}  // namespace
}  // namespace vimo
