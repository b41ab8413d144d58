#include "src/net/wiped_read_buffer.h"

#include <cstring>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

namespace vimo::net_detail {
namespace {

// A frame's bytes, read in several pieces (so the room grew on the way), are gone from the room
// once the frame is taken out; the room is kept for the next frame.
TEST(WipedReadBuffer, AFramesBytesAreZeroedWhereTheyWere) {
  for (const std::size_t pieces : {std::size_t{1}, std::size_t{40}}) {
    WipedReadBuffer buffer;
    const std::string_view piece = R"({"community":"s3cret-community","auth_secret":"k3y"})";
    for (std::size_t i = 0; i < pieces; ++i) {
      auto room = buffer.prepare(piece.size());
      boost::asio::buffer_copy(room, boost::asio::buffer(piece.data(), piece.size()));
      buffer.commit(piece.size());
    }
    const char* bytes = static_cast<const char*>(buffer.data().data());
    const std::size_t size = buffer.size();
    wipe_read_bytes(buffer);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_GE(buffer.capacity(), size);
    const std::vector<char> zeros(size, '\0');
    EXPECT_EQ(std::memcmp(bytes, zeros.data(), size), 0) << pieces;
  }
}

}  // namespace
}  // namespace vimo::net_detail
