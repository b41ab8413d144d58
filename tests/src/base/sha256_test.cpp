#include "src/base/sha256.h"

#include <gtest/gtest.h>

namespace vimo {
namespace {

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  const std::string text(100'000, 'x');
  Sha256Stream stream;
  for (std::size_t at = 0; at < text.size(); at += 7'777) stream.update(std::string_view(text).substr(at, 7'777));
  EXPECT_EQ(stream.finish_hex(), sha256_hex(text));
  Sha256Stream empty;
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vimo
