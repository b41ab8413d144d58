#include "src/net/write_gather_stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace vimo::net_detail {
namespace {

namespace net = boost::asio;
using boost::beast::error_code;

// The layer under the gathering one: it records what reaches it, in order, takes at most
// `max_per_write` bytes a write (as a socket under pressure does), fails its writes once a write
// starts past `fail_from` bytes, and completes each operation as if posted.
struct WireStandIn {
  using executor_type = net::io_context::executor_type;
  using lowest_layer_type = WireStandIn;

  explicit WireStandIn(net::io_context& io) : io(io) {}

  executor_type get_executor() { return io.get_executor(); }
  WireStandIn& lowest_layer() { return *this; }
  const WireStandIn& lowest_layer() const { return *this; }

  template <typename ConstBuffers, typename Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    ++writes;
    error_code ec;
    std::size_t n = 0;
    if (wire.size() >= fail_from) {
      ec = net::error::connection_reset;
    } else {
      n = std::min(net::buffer_size(buffers), max_per_write);
      const std::size_t at = wire.size();
      wire.resize(at + n);
      net::buffer_copy(net::buffer(wire.data() + at, n), buffers, n);
    }
    net::post(io, [h = std::forward<Handler>(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  template <typename MutableBuffers, typename Handler>
  void async_read_some(const MutableBuffers&, Handler&& handler) {
    net::post(io, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(net::error::eof, 0); });
  }

  net::io_context& io;
  std::string wire;
  std::size_t writes = 0;
  std::size_t max_per_write = std::numeric_limits<std::size_t>::max();
  std::size_t fail_from = std::numeric_limits<std::size_t>::max();
  std::optional<std::size_t> wire_at_teardown;
};

template <typename Handler>
void async_teardown(boost::beast::role_type, WireStandIn& s, Handler&& handler) {
  s.wire_at_teardown = s.wire.size();
  net::post(s.io, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code()); });
}

using Gather = WriteGatherStream<WireStandIn>;

std::string pattern(std::size_t size, std::size_t seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

// Writes `parts` one after the other as the TLS layer does (the next when the last completed, a
// part taken in pieces when the room is short), then flushes; records what the caller was told.
struct Writer {
  explicit Writer(Gather& stream, std::vector<std::string> parts = {}) : stream(stream), parts(std::move(parts)) {}

  Gather& stream;
  std::vector<std::string> parts;
  std::size_t part = 0;
  std::size_t offset = 0;
  std::size_t told_written = 0;
  std::optional<error_code> write_error;
  std::optional<error_code> flushed;
  std::size_t wire_when_flushed = 0;

  void next() {
    if (part == parts.size()) {
      stream.async_flush([this](error_code ec) {
        flushed = ec;
        wire_when_flushed = stream.next_layer().wire.size();
      });
      return;
    }
    const std::string& p = parts[part];
    stream.async_write_some(net::buffer(p.data() + offset, p.size() - offset), [this](error_code ec, std::size_t n) {
      if (ec) {
        write_error = ec;
        return;
      }
      told_written += n;
      offset += n;
      if (offset == parts[part].size()) {
        ++part;
        offset = 0;
      }
      next();
    });
  }
};

TEST(WriteGatherStream, BytesLeaveWholeAndInOrderInFewerWrites) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t max_per_write;
    // At most this many writes below (0: not checked).
    std::size_t max_writes;
  } cases[] = {
      // A 64 KiB message as TLS records, several times over.
      {"records", {16'406, 16'406, 16'406, 16'406, 93, 16'406, 16'406, 16'406, 16'406, 93}, SIZE_MAX, 2},
      // Many tiny writes: more than the completions made inside the call in a row.
      {"tiny writes", std::vector<std::size_t>(200, 5), SIZE_MAX, 12},
      // Writes larger than the room, taken in pieces.
      {"larger than the room", {300'000, 1, Gather::kRoomBytes, Gather::kRoomBytes + 1, 2}, SIZE_MAX, 8},
      // A next layer that takes a little at a time.
      {"partial writes below", {16'406, 16'406, 70'000, 3, 200'000}, 7'001, 0},
      {"one byte at a time below", {1'000, 2'000, 3}, 1, 0},
  };
  for (const auto& c : cases) {
    net::io_context io;
    Gather stream(io);
    stream.next_layer().max_per_write = c.max_per_write;
    Writer writer{stream};
    std::string expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      writer.parts.push_back(pattern(c.sizes[i], i));
      expected += writer.parts.back();
    }
    writer.next();
    io.run();
    const auto& wire = stream.next_layer();
    ASSERT_TRUE(writer.flushed.has_value()) << c.name;
    EXPECT_FALSE(*writer.flushed) << c.name;
    EXPECT_FALSE(writer.write_error.has_value()) << c.name;
    EXPECT_EQ(writer.told_written, expected.size()) << c.name;
    // The flush completes only once everything written before it is below.
    EXPECT_EQ(writer.wire_when_flushed, expected.size()) << c.name;
    EXPECT_EQ(wire.wire.size(), expected.size()) << c.name;
    EXPECT_TRUE(wire.wire == expected) << c.name;
    EXPECT_EQ(stream.held(), 0u) << c.name;
    // Each pass of the executor gathers what was written meanwhile.
    if (c.max_writes > 0) {
      EXPECT_LE(wire.writes, c.max_writes) << c.name;
    }
  }
}

TEST(WriteGatherStream, AFailedWriteBelowIsTheErrorOfWhatFollows) {
  // The failure comes with the first write below, after the caller was told its bytes were taken;
  // then the flush reports it, and so does every write after it.
  net::io_context io;
  Gather stream(io);
  stream.next_layer().fail_from = 0;
  Writer writer{stream, {pattern(1'000, 1), pattern(2'000, 2)}};
  writer.next();
  io.run();
  ASSERT_TRUE(writer.flushed.has_value());
  EXPECT_EQ(*writer.flushed, net::error::connection_reset);
  EXPECT_EQ(writer.told_written, 3'000u);

  std::optional<error_code> later;
  std::size_t later_n = 99;
  const std::string more = pattern(10, 3);
  stream.async_write_some(net::buffer(more), [&](error_code ec, std::size_t n) {
    later = ec;
    later_n = n;
  });
  io.restart();
  io.run();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, net::error::connection_reset);
  EXPECT_EQ(later_n, 0u);
  EXPECT_TRUE(stream.next_layer().wire.empty());

  // A failure part-way: what went before it is below, whole and in order, and the writer that
  // waits for room hears of the failure instead of waiting for ever.
  net::io_context io2;
  Gather cut(io2);
  cut.next_layer().fail_from = 50'000;
  cut.next_layer().max_per_write = 20'000;
  Writer big{cut, {pattern(Gather::kRoomBytes, 4), pattern(Gather::kRoomBytes, 5), pattern(Gather::kRoomBytes, 6)}};
  big.next();
  io2.run();
  const bool told = big.write_error.has_value() || big.flushed.has_value();
  ASSERT_TRUE(told);
  EXPECT_EQ(big.write_error.value_or(big.flushed.value_or(error_code())), net::error::connection_reset);
  EXPECT_EQ(cut.next_layer().wire, pattern(Gather::kRoomBytes, 4).substr(0, 60'000));
}

TEST(WriteGatherStream, TheTeardownWritesWhatIsHeldBeforeClosingBelow) {
  net::io_context io;
  Gather stream(io);
  const std::string held = pattern(40'000, 7);
  bool taken = false;
  stream.async_write_some(net::buffer(held), [&](error_code ec, std::size_t n) {
    taken = !ec && n == held.size();
    // Straight after the write, before a pass of the executor could have passed it on.
    async_teardown(boost::beast::role_type::client, stream, [](error_code) {});
  });
  std::optional<error_code> closed;
  io.run();
  EXPECT_TRUE(taken);
  ASSERT_TRUE(stream.next_layer().wire_at_teardown.has_value());
  EXPECT_EQ(*stream.next_layer().wire_at_teardown, held.size());
  EXPECT_TRUE(stream.next_layer().wire == held);

  // A write below that failed is the teardown's error, and the layer below is closed all the same.
  net::io_context io2;
  Gather failing(io2);
  failing.next_layer().fail_from = 0;
  failing.async_write_some(net::buffer(held), [&](error_code, std::size_t) {
    async_teardown(boost::beast::role_type::client, failing, [&](error_code ec) { closed = ec; });
  });
  io2.run();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, net::error::connection_reset);
  EXPECT_TRUE(failing.next_layer().wire_at_teardown.has_value());
}

TEST(WriteGatherStream, DroppingTheLayerWithAWriteBelowRunningTouchesNothingOfIt) {
  // The write below completes after the layer is gone (as a socket's does once it is closed):
  // its completion must not reach into the freed layer (the sanitizer build catches it if it does).
  net::io_context io;
  auto stream = std::make_unique<Gather>(io);
  const std::string bytes = pattern(30'000, 8);
  stream->async_write_some(net::buffer(bytes), [](error_code, std::size_t) {});
  // The completion of the write above, then the pass that starts the write below.
  while (stream->next_layer().writes == 0 && io.run_one() > 0) {
  }
  ASSERT_EQ(stream->next_layer().writes, 1u);
  // The write below is in flight (its completion posted); a second write waits to be gathered.
  stream->async_write_some(net::buffer(bytes), [](error_code, std::size_t) {});
  stream.reset();
  io.run();
  SUCCEED();
}

}  // namespace
}  // namespace vimo::net_detail
