// A stream layer over a TCP stream that reads it in large blocks and hands them out in the smaller
// reads its caller makes. Under TLS, whose layer asks for one record (16 KiB) per read, one read of
// the socket then serves several records, rather than a system call and a reactor round each.
//
// Unlike an Asio stream, a read that the buffer can serve completes inside the call that started
// it (up to `kInlineRun` in a row). Only callers that start a read from nowhere but their own
// completion, and hold nothing across the call that such a completion could disturb, may sit on it:
// Asio's TLS stream and Beast's WebSocket reader, which is how the server connection stacks it. A
// caller that starts reads while holding a lock, or counts on its handler running after the call
// returns, must not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vimo::net_detail {

template <typename NextLayer>
class ReadAheadStream {
 public:
  using next_layer_type = NextLayer;
  using lowest_layer_type = typename NextLayer::socket_type;
  using executor_type = typename NextLayer::executor_type;

  // The room read into at once.
  static constexpr std::size_t kRoomBytes = 256 * 1024;
  // Completions inside the call in a row (each nests the layers above once more on the stack).
  static constexpr int kInlineRun = 32;

  template <typename Arg>
  explicit ReadAheadStream(Arg&& arg) : next_(std::forward<Arg>(arg)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  // Bytes read from the next layer and not yet handed out.
  std::size_t buffered() const noexcept { return end_ - begin_; }

  // Hands out what is buffered; when nothing is, reads the next layer once into the room first.
  // A read that buffered bytes (or an empty buffer) can serve completes inside the call, at most
  // `kInlineRun` times in a row before one completes as if posted: the TLS and WebSocket layers
  // above take such a completion as the continuation of their own operation, so that a message
  // of many records is read without a trip through the scheduler per record. A read of the next
  // layer always completes as if posted.
  template <typename MutableBuffers, typename ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    return boost::asio::async_compose<ReadHandler, void(boost::beast::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, handler, next_);
  }

  template <typename ConstBuffers, typename WriteHandler>
  auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
    return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
  }

 private:
  template <typename MutableBuffers>
  struct ReadOp {
    ReadAheadStream& stream;
    MutableBuffers buffers;
    enum class Step { Start, Filled, Posted } step = Step::Start;

    template <typename Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
      ReadAheadStream& s = stream;
      if (step == Step::Start) {
        if (s.buffered() > 0 || boost::asio::buffer_size(buffers) == 0) {
          if (s.inline_run_ < kInlineRun) {
            ++s.inline_run_;
            hand_out(self);
            return;
          }
          s.inline_run_ = 0;
          step = Step::Posted;
          boost::asio::post(s.next_.get_executor(), std::move(self));
          return;
        }
        if (!s.room_) s.room_ = std::make_unique<char[]>(kRoomBytes);
        step = Step::Filled;
        s.next_.async_read_some(boost::asio::buffer(s.room_.get(), kRoomBytes), std::move(self));
        return;
      }
      if (step == Step::Filled) {
        s.inline_run_ = 0;
        s.begin_ = 0;
        s.end_ = n;
        if (ec && n == 0) {
          self.complete(ec, 0);
          return;
        }
      }
      hand_out(self);
    }

    // Copies what fits and completes; nothing of the stream is touched after the completion, which
    // may have ended it.
    template <typename Self>
    void hand_out(Self& self) {
      ReadAheadStream& s = stream;
      const std::size_t copied =
          boost::asio::buffer_copy(buffers, boost::asio::buffer(s.room_.get() + s.begin_, s.buffered()));
      s.begin_ += copied;
      self.complete({}, copied);
    }
  };

  // The room is declared before the next layer so that it outlives the next layer's read into it,
  // which ends when that layer is closed on its destruction.
  std::unique_ptr<char[]> room_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  int inline_run_ = 0;
  NextLayer next_;
};

// The WebSocket layer's closing of the transport: what is buffered is dropped with the stream.
template <typename NextLayer>
void teardown(boost::beast::role_type role, ReadAheadStream<NextLayer>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <typename NextLayer, typename TeardownHandler>
void async_teardown(boost::beast::role_type role, ReadAheadStream<NextLayer>& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace vimo::net_detail
