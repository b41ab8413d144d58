#include "src/net/pieced_buffer.h"

#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <gtest/gtest.h>

namespace vimo::net_detail {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The pieces are the text, in order, none empty and none above the piece size, whether copied
// whole or after a part of it was taken as the WebSocket layer takes what it has written.
TEST(PiecedBufferTest, ThePiecesAreTheTextInOrder) {
  const std::size_t sizes[] = {0, 1, 2047, 2048, 2049, 4096, 65'536 + 123};
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, kCopyPieceBytes}) {
    for (const std::size_t size : sizes) {
      if (piece == 1 && size > 5000) continue;
      SCOPED_TRACE("size " + std::to_string(size) + ", piece " + std::to_string(piece));
      const std::string text = pattern(size);
      const PiecedBuffer pieces(text, piece);
      std::string joined;
      std::size_t count = 0;
      for (auto it = pieces.begin(); it != pieces.end(); ++it) {
        const boost::asio::const_buffer b = *it;
        ASSERT_GT(b.size(), 0u);
        ASSERT_LE(b.size(), piece);
        joined.append(static_cast<const char*>(b.data()), b.size());
        ++count;
      }
      EXPECT_EQ(joined, text);
      EXPECT_EQ(count, (size + piece - 1) / piece);
      EXPECT_EQ(boost::asio::buffer_size(pieces), size);

      std::string copied(size, '\0');
      EXPECT_EQ(boost::asio::buffer_copy(boost::asio::buffer(copied), pieces), size);
      EXPECT_EQ(copied, text);

      // Taken in steps that end inside pieces, by a copy of the sequence.
      boost::beast::buffers_suffix<PiecedBuffer> rest(pieces);
      std::string taken;
      while (boost::asio::buffer_size(rest) > 0) {
        const auto copy = rest;
        std::string step(std::min<std::size_t>(3001, boost::asio::buffer_size(copy)), '\0');
        boost::asio::buffer_copy(boost::asio::buffer(step), copy);
        taken += step;
        rest.consume(step.size());
      }
      EXPECT_EQ(taken, text);
    }
  }
}

TEST(PiecedBufferTest, AppendingInPiecesKeepsWhatWasThere) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{2048}, std::size_t{70'001}}) {
    std::string out = "head:";
    const std::string text = pattern(size);
    append_pieced(out, text);
    EXPECT_EQ(out, "head:" + text);
  }
}

}  // namespace
}  // namespace vimo::net_detail
