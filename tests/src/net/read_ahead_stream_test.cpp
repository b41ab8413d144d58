#include "src/net/read_ahead_stream.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace vimo::net_detail {
namespace {

namespace net = boost::asio;
using boost::beast::error_code;

// The layer under the read-ahead one: it hands out what the test fed it, at most `max_per_read`
// bytes a read, holds a read back until there is something to read, and completes each read as if
// posted, as a socket does.
struct SocketStandIn {
  using executor_type = net::io_context::executor_type;
  using socket_type = SocketStandIn;

  explicit SocketStandIn(net::io_context& io) : io(io) {}

  executor_type get_executor() { return io.get_executor(); }
  SocketStandIn& socket() { return *this; }
  const SocketStandIn& socket() const { return *this; }

  template <typename MutableBuffers, typename Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    ++reads;
    // The operation moves only; the pending read holds it where a copyable function can share it.
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    pending = [this, buffers, h](error_code ec) {
      std::size_t n = 0;
      if (!ec) {
        n = net::buffer_copy(buffers, net::buffer(wire.data(), std::min(wire.size(), max_per_read)));
        wire.erase(0, n);
      }
      net::post(io, [h, ec, n]() { std::move (*h)(ec, n); });
    };
    serve();
  }

  void feed(std::string_view bytes) {
    wire += bytes;
    serve();
  }
  // As a socket's cancel: a read waiting for bytes completes with "operation aborted".
  void cancel() {
    if (pending) std::exchange(pending, nullptr)(net::error::operation_aborted);
  }
  void serve() {
    if (pending && !wire.empty()) std::exchange(pending, nullptr)(error_code());
  }

  net::io_context& io;
  std::string wire;
  std::size_t reads = 0;
  std::size_t max_per_read = std::size_t(-1);
  std::function<void(error_code)> pending;
};

using ReadAhead = ReadAheadStream<SocketStandIn>;

// One read's outcome, and whether it came inside the call that started it.
struct Outcome {
  bool done = false;
  bool inside_call = false;
  error_code ec;
  std::string bytes;
};

void read(ReadAhead& stream, std::size_t size, Outcome& out) {
  auto room = std::make_shared<std::string>(size, '\0');
  auto in_call = std::make_shared<bool>(true);
  stream.async_read_some(net::buffer(room->data(), room->size()), [&out, room, in_call](error_code ec, std::size_t n) {
    out.done = true;
    out.inside_call = *in_call;
    out.ec = ec;
    out.bytes = room->substr(0, n);
  });
  *in_call = false;
}

TEST(ReadAheadStream, AnEmptyBufferReadsTheSocketOnceAndServesLaterReadsFromWhatItRead) {
  net::io_context io;
  ReadAhead stream(io);
  Outcome first;
  read(stream, 4, first);
  EXPECT_FALSE(first.done);
  stream.next_layer().feed("0123456789");
  io.run();
  ASSERT_TRUE(first.done);
  EXPECT_FALSE(first.inside_call);  // a read of the socket completes as if posted
  EXPECT_EQ(first.bytes, "0123");
  EXPECT_EQ(stream.buffered(), 6u);
  EXPECT_EQ(stream.next_layer().reads, 1u);

  // Served from the buffer: inside the call, the socket not asked again, and no more than is there.
  Outcome second;
  read(stream, 4, second);
  ASSERT_TRUE(second.done);
  EXPECT_TRUE(second.inside_call);
  EXPECT_EQ(second.bytes, "4567");
  Outcome third;
  read(stream, 16, third);
  ASSERT_TRUE(third.done);
  EXPECT_EQ(third.bytes, "89");
  EXPECT_EQ(stream.next_layer().reads, 1u);
  EXPECT_EQ(stream.buffered(), 0u);

  // Drained, it asks the socket again.
  Outcome fourth;
  read(stream, 4, fourth);
  EXPECT_FALSE(fourth.done);
  stream.next_layer().feed("ab");
  io.restart();
  io.run();
  EXPECT_EQ(fourth.bytes, "ab");
  EXPECT_EQ(stream.next_layer().reads, 2u);
}

// Reads served from the buffer complete inside their call at most kInlineRun times in a row; the
// next is posted, and the run starts again after it.
TEST(ReadAheadStream, ARunOfInlineCompletionsIsCappedByAPostedOne) {
  net::io_context io;
  ReadAhead stream(io);
  const std::size_t total = 3 * ReadAhead::kInlineRun + 5;
  std::string fed;
  for (std::size_t i = 0; i < total; ++i) fed.push_back(static_cast<char>('a' + i % 26));
  Outcome filling;
  read(stream, 1, filling);
  stream.next_layer().feed(fed);
  io.run();
  ASSERT_EQ(filling.bytes, fed.substr(0, 1));

  std::vector<bool> inside;
  std::string got = filling.bytes;
  while (got.size() < total) {
    Outcome o;
    read(stream, 1, o);
    if (!o.done) {
      io.restart();
      io.run();
    }
    ASSERT_TRUE(o.done);
    ASSERT_FALSE(o.ec);
    inside.push_back(o.inside_call);
    got += o.bytes;
  }
  EXPECT_EQ(got, fed);
  EXPECT_EQ(stream.next_layer().reads, 1u);
  // After the socket's read the run starts at zero: kInlineRun inline, then one posted, and again.
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const bool posted = (i + 1) % (ReadAhead::kInlineRun + 1) == 0;
    EXPECT_EQ(inside[i], !posted) << "read " << i;
  }
}

// A read waiting on the socket that is cancelled completes with the socket's error and nothing;
// the stream reads on afterwards, nothing lost.
TEST(ReadAheadStream, ACancelledReadEndsWithItsErrorAndTheStreamGoesOn) {
  net::io_context io;
  ReadAhead stream(io);
  Outcome cancelled;
  read(stream, 8, cancelled);
  stream.next_layer().cancel();
  io.run();
  ASSERT_TRUE(cancelled.done);
  EXPECT_EQ(cancelled.ec, net::error::operation_aborted);
  EXPECT_EQ(cancelled.bytes, "");
  EXPECT_EQ(stream.buffered(), 0u);

  Outcome next;
  read(stream, 8, next);
  stream.next_layer().feed("after");
  io.restart();
  io.run();
  ASSERT_TRUE(next.done);
  EXPECT_FALSE(next.ec);
  EXPECT_EQ(next.bytes, "after");
}

// A read posted at the end of a run still hands out the bytes that were buffered when it started,
// whatever else the caller does before it runs.
TEST(ReadAheadStream, APostedReadHandsOutWhatIsBuffered) {
  net::io_context io;
  ReadAhead stream(io);
  Outcome filling;
  read(stream, 1, filling);
  stream.next_layer().feed(std::string(ReadAhead::kInlineRun + 4, 'x'));
  io.run();
  for (int i = 0; i < ReadAhead::kInlineRun; ++i) {
    Outcome o;
    read(stream, 1, o);
    ASSERT_TRUE(o.inside_call);
  }
  Outcome posted;
  read(stream, 8, posted);
  EXPECT_FALSE(posted.done);
  io.restart();
  io.run();
  ASSERT_TRUE(posted.done);
  EXPECT_EQ(posted.bytes, "xxx");
  EXPECT_EQ(stream.next_layer().reads, 1u);
}

}  // namespace
}  // namespace vimo::net_detail
