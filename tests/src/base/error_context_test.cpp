#include "src/base/error_context.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace vimo {
namespace {

TEST(ErrorContext, ContextIsTheTextAndTheSourceItsCause) {
  auto e = context_connecting_to(boost::asio::error::connection_refused, "wss://a.example.test/ws");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().plain_text(), "connecting to wss://a.example.test/ws");
  EXPECT_EQ(e.error().chain().size(), 2u);
  EXPECT_TRUE(context_connecting_to({}, "x").ok());

  EXPECT_EQ(image_error_with_context("bad scanline").chain_text(), "JPEG-encoding relay frame: bad scanline");
  EXPECT_EQ(parse_int_error_with_context(ParseIntError::InvalidDigit, "parsing MAC byte 2 of aa:zz").chain_text(),
            "parsing MAC byte 2 of aa:zz: invalid digit found in string");
  EXPECT_EQ(ffmpeg_error_with_context(-22, "opening encoder").plain_text(), "opening encoder");
}

TEST(ErrorContext, MessageWithDetail) {
  EXPECT_EQ(message_error_with_detail("no displays available for capture", std::nullopt).chain_text(),
            "no displays available for capture");
  EXPECT_EQ(message_error_with_detail("no displays available for capture", "").chain_text(),
            "no displays available for capture: ");
  EXPECT_EQ(message_error_with_detail("m", "d").chain_text(), "m: d");
}

TEST(ErrorContext, StepsFormatOnlyOnFailure) {
  EXPECT_TRUE(context_install_copy_binary({}, "/a", "/b").ok());
  auto s = context_install_copy_binary(std::make_error_code(std::errc::permission_denied), "/a", "/b");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().chain_text(), "copying /a -> /b: Permission denied (os error 13)");
  auto p = context_parsing_server_message(Result<int>(error_from_message("EOF")), std::string("\xc3\xa9\xc3\xa9\xc3\xa9").size());
  EXPECT_EQ(p.error().plain_text(), "parsing server message (6 bytes)");
  EXPECT_EQ(*context_parsing_server_message(Result<int>(5), 0), 5);
}

}  // namespace
}  // namespace vimo
