#include "src/base/error_context.h"

#include <gtest/gtest.h>

namespace vimo {
namespace {

TEST(ErrorContext, IoErrorUnderContextKeepsTheCodeAsItsCause) {
  auto e = io_error_with_context(std::make_error_code(std::errc::permission_denied), "copying /a -> /b");
  EXPECT_EQ(e.plain_text(), "copying /a -> /b");
  EXPECT_EQ(e.chain_text(), "copying /a -> /b: Permission denied (os error 13)");
  EXPECT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.code(), std::errc::permission_denied);
}

}  // namespace
}  // namespace vimo
