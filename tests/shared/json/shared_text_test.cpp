#include "shared/json/shared_text.h"

#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "shared/json/describe.h"
#include "shared/messages/server_message.h"
#include "shared/messages/text_forms.h"

namespace vimo::sttest {

struct Chunk {
  std::string id;
  json::SharedText data;
};
constexpr auto json_record(const Chunk*) {
  using namespace json;
  return kind<Chunk>("chunk", required("id", &Chunk::id), required("data", &Chunk::data));
}
struct Named {
  std::string data;
};
constexpr auto json_record(const Named*) {
  using namespace json;
  return kind<Named>("named", required("data", &Named::data));
}
using Message = std::variant<Chunk, Named>;
constexpr auto json_union(const Message*) { return json::tagged_union<Message>("Message", "type"); }

}  // namespace vimo::sttest

namespace vimo::json {
namespace {

using sttest::Chunk;
using sttest::Message;

bool within(std::string_view slice, const std::string& text) {
  return slice.data() >= text.data() && slice.data() + slice.size() <= text.data() + text.size();
}

TEST(SharedTextTest, AStringOfASharedTextIsItsSliceAndKeepsItAlive) {
  struct Case {
    const char* name;
    const char* text;
    const char* data;
    bool borrowed;
  };
  const Case cases[] = {
      {"tag first", R"({"type":"chunk","id":"a","data":"QUJD"})", "QUJD", true},
      {"tag last", R"({"data":"QUJD","id":"a","type":"chunk"})", "QUJD", true},
      {"array form", R"(["chunk","a","QUJD"])", "QUJD", true},
      {"empty", R"({"type":"chunk","id":"a","data":""})", "", true},
      // A decoded escape is no slice of the text: the member holds the decoded copy.
      {"escaped", R"({"type":"chunk","id":"a","data":"QU\/JD\u0041"})", "QU/JDA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = std::make_shared<const std::string>(c.text);
    auto parsed = parse_union_text<Message>(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    Chunk chunk = std::get<Chunk>(std::move(*parsed));
    EXPECT_EQ(chunk.data.view(), c.data);
    if (c.borrowed && !chunk.data.empty()) {
      EXPECT_TRUE(within(chunk.data.view(), *text));
    }
    if (!c.borrowed) {
      EXPECT_FALSE(within(chunk.data.view(), *text));
    }
    // The member holds the text: it reads the same once the caller's hold is gone.
    const std::string copy(chunk.data.view());
    text.reset();
    EXPECT_EQ(chunk.data.view(), copy);
    EXPECT_EQ(chunk.data.view(), c.data);
  }
}

TEST(SharedTextTest, APlainTextOrAStringOutsideTheLentTextIsCopied) {
  const std::string text = R"({"type":"chunk","id":"a","data":"QUJD"})";
  auto parsed = parse_union_text<Message>(std::string_view(text));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const Chunk& chunk = std::get<Chunk>(*parsed);
  EXPECT_EQ(chunk.data.view(), "QUJD");
  EXPECT_FALSE(within(chunk.data.view(), text));

  // Another text lent meanwhile (a nested read) lends only itself, and the outer one is lent
  // again once it ends.
  auto outer = std::make_shared<const std::string>("outer text");
  auto inner = std::make_shared<const std::string>("inner text");
  EXPECT_EQ(LentText::owner_of(*outer), nullptr);
  LentText lent_outer(outer);
  {
    LentText lent_inner(inner);
    EXPECT_EQ(LentText::owner_of(*outer), nullptr);
    EXPECT_EQ(LentText::owner_of(std::string_view(*inner).substr(2, 4)), inner);
  }
  EXPECT_EQ(LentText::owner_of(std::string_view(*outer).substr(0, 5)), outer);
  EXPECT_EQ(LentText::owner_of(std::string_view(text)), nullptr);
}

TEST(SharedTextTest, ItsJsonAndTextFormAreThoseOfAString) {
  // Characters the writer escapes, so a borrowed slice is never written raw.
  const std::string data = "a\"b\\c\n\x01/\xc3\xa9";
  const Message shared = Chunk{"i", SharedText(data)};
  const Message plain = sttest::Named{data};
  std::string shared_json = to_json_string(shared);
  std::string plain_json = to_json_string(plain);
  EXPECT_EQ(shared_json.substr(shared_json.find(",\"id\"") + 9), plain_json.substr(plain_json.find(",\"data\"")));
  auto back = parse_union_text<Message>(std::make_shared<const std::string>(shared_json));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(std::get<Chunk>(*back).data.view(), data);

  server::FileTransferChunk chunk{.session_id = "s", .transfer_id = "t", .seq = 3, .data_base64 = SharedText("QUJD")};
  EXPECT_NE(server_message_text(ServerMessage(chunk)).find("data_base64: \"QUJD\""), std::string::npos)
      << server_message_text(ServerMessage(chunk));
}

}  // namespace
}  // namespace vimo::json
