// A stream layer that gathers the small writes its caller makes into larger writes of the next
// layer. Under TLS, whose layer writes each record (at most 16 KiB) on its own, a message of many
// records then leaves in one write of the socket rather than a system call and a reactor round
// per record.
//
// A write is taken into the layer's room and completes at once; the room goes to the next layer
// when the writer stops (one pass of the executor after the first byte is taken) or when it is
// full, and the bytes leave in the order they were written. `async_flush` completes once every
// byte taken before it has been written to the next layer (or that write failed), so a caller
// that needs to know a message left (or why it did not) waits for it. A failed write of the
// next layer fails every write and flush after it with the same error. The teardown writes
// what is held before it closes the next layer; dropping the layer (or closing the socket under
// it) drops what it holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vimo::net_detail {

template <typename NextLayer>
class WriteGatherStream {
 public:
  using next_layer_type = NextLayer;
  using lowest_layer_type = typename NextLayer::lowest_layer_type;
  using executor_type = typename NextLayer::executor_type;

  // The room of each of the two buffers: the one being filled and the one being written.
  static constexpr std::size_t kRoomBytes = 128 * 1024;
  // Completions inside the call in a row (each nests the layers above once more on the stack).
  static constexpr int kInlineRun = 32;

  template <typename Arg>
  explicit WriteGatherStream(Arg&& arg) : next_(std::forward<Arg>(arg)), progress_(next_.get_executor()) {
    // The timer never expires: it only wakes its waiters when it is cancelled, after a write of the
    // next layer ended.
    progress_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  WriteGatherStream(const WriteGatherStream&) = delete;
  WriteGatherStream& operator=(const WriteGatherStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.lowest_layer(); }

  // Bytes taken and not yet written to the next layer (held or being written).
  std::size_t held() const noexcept { return static_cast<std::size_t>(taken_ - written_); }

  template <typename MutableBuffers, typename ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  // Takes what fits of `buffers` into the room and completes with that count; waits for room
  // when there is none. A write that is taken completes inside the call, at most `kInlineRun`
  // times in a row before one completes as if posted (the TLS layer above takes it as the
  // continuation of its own operation).
  template <typename ConstBuffers, typename WriteHandler>
  auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
    return boost::asio::async_compose<WriteHandler, void(boost::beast::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers, true}, handler, next_);
  }

  // Completes when every byte taken before the call has been written to the next layer, with the
  // error of the write that failed if one did.
  template <typename FlushHandler>
  auto async_flush(FlushHandler&& handler) {
    return boost::asio::async_compose<FlushHandler, void(boost::beast::error_code)>(FlushOp{*this, taken_, true},
                                                                                    handler, next_);
  }

 private:
  // Waits for the end of the next write of the next layer (or a cancellation of the caller).
  template <typename Self>
  void wait_for_progress(Self& self) {
    progress_.async_wait(std::move(self));
  }

  template <typename ConstBuffers>
  struct WriteOp {
    WriteGatherStream& stream;
    ConstBuffers buffers;
    bool first = true;

    template <typename Self>
    void operator()(Self& self, boost::beast::error_code = {}, std::size_t = 0) {
      WriteGatherStream& s = stream;
      const bool initiating = std::exchange(first, false);
      if (!initiating && self.cancelled() != boost::asio::cancellation_type::none) {
        self.complete(boost::asio::error::operation_aborted, 0);
        return;
      }
      std::size_t taken = 0;
      if (!s.error_ && boost::asio::buffer_size(buffers) > 0) {
        if (!s.fill_) s.fill_ = std::make_unique_for_overwrite<char[]>(kRoomBytes);
        taken = boost::asio::buffer_copy(boost::asio::buffer(s.fill_.get() + s.fill_size_, kRoomBytes - s.fill_size_),
                                         buffers);
        if (taken == 0) {
          // Full: the write of the next layer that is running (or about to start) makes room.
          s.wait_for_progress(self);
          return;
        }
        s.fill_size_ += taken;
        s.taken_ += taken;
        s.schedule_write();
      }
      const boost::beast::error_code ec = taken == 0 ? s.error_ : boost::beast::error_code();
      if (initiating && s.inline_run_ >= kInlineRun) {
        s.inline_run_ = 0;
        boost::asio::post(s.next_.get_executor(),
                          [self = std::move(self), ec, taken]() mutable { self.complete(ec, taken); });
        return;
      }
      if (initiating) ++s.inline_run_;
      self.complete(ec, taken);
    }
  };

  struct FlushOp {
    WriteGatherStream& stream;
    std::uint64_t until;
    bool first = true;

    template <typename Self>
    void operator()(Self& self, boost::beast::error_code = {}) {
      WriteGatherStream& s = stream;
      const bool initiating = std::exchange(first, false);
      if (s.written_ >= until || s.error_) {
        if (initiating) {
          boost::asio::post(s.next_.get_executor(), std::move(self));
          return;
        }
        self.complete(s.written_ >= until ? boost::beast::error_code() : s.error_);
        return;
      }
      if (!initiating && self.cancelled() != boost::asio::cancellation_type::none) {
        self.complete(boost::asio::error::operation_aborted);
        return;
      }
      s.wait_for_progress(self);
    }
  };

  // After the first byte taken while nothing is being written: one pass of the executor later, so
  // that the writes the caller makes meanwhile leave with it.
  void schedule_write() {
    if (writing_ || scheduled_) return;
    scheduled_ = true;
    boost::asio::post(next_.get_executor(), [this, alive = std::weak_ptr<char>(alive_)] {
      if (alive.expired()) return;
      scheduled_ = false;
      inline_run_ = 0;
      if (!writing_) start_write();
    });
  }

  // Hands the filled buffer to the next layer, once it holds anything and no write is running.
  void start_write() {
    if (fill_size_ == 0 || error_) return;
    std::swap(fill_, out_);
    out_size_ = std::exchange(fill_size_, 0);
    out_begin_ = 0;
    writing_ = true;
    write_out();
  }

  void write_out() {
    next_.async_write_some(boost::asio::buffer(out_.get() + out_begin_, out_size_ - out_begin_),
                           [this, alive = std::weak_ptr<char>(alive_)](boost::beast::error_code ec, std::size_t n) {
                             // Dropping the layer closes the next one, whose write then ends here with nothing to do.
                             if (alive.expired()) return;
                             out_begin_ += n;
                             written_ += n;
                             if (!ec && n == 0) ec = boost::asio::error::broken_pipe;
                             if (ec) {
                               error_ = ec;
                               writing_ = false;
                               fill_size_ = 0;
                               progress_.cancel();
                               return;
                             }
                             if (out_begin_ < out_size_) {
                               write_out();
                               return;
                             }
                             writing_ = false;
                             start_write();
                             progress_.cancel();
                           });
  }

  // The buffers are declared before the next layer so that they outlive its operations, which
  // end when it is closed on its destruction.
  std::unique_ptr<char[]> fill_;
  std::size_t fill_size_ = 0;
  std::unique_ptr<char[]> out_;
  std::size_t out_size_ = 0;
  std::size_t out_begin_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t written_ = 0;
  boost::beast::error_code error_;
  bool writing_ = false;
  bool scheduled_ = false;
  int inline_run_ = 0;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  NextLayer next_;
  boost::asio::steady_timer progress_;
};

// The steps of `async_teardown`: write what is held, then close the next layer.
template <typename NextLayer>
struct WriteGatherTeardownOp {
  WriteGatherStream<NextLayer>& stream;
  boost::beast::role_type role;
  enum class Step { Flush, Close, Done } step = Step::Flush;
  boost::beast::error_code flushed;

  template <typename Self>
  void operator()(Self& self, boost::beast::error_code ec = {}) {
    switch (step) {
      case Step::Flush:
        step = Step::Close;
        stream.async_flush(std::move(self));
        return;
      case Step::Close: {
        flushed = ec;
        step = Step::Done;
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(self));
        return;
      }
      case Step::Done:
        self.complete(flushed ? flushed : ec);
        return;
    }
  }
};

// The WebSocket layer's closing of the transport: what is held is written first, then the next
// layer is closed. A failed write is the teardown's error; the next layer is closed all the same.
// (Only the asynchronous form exists: a blocking write would stall the connection's thread.)
template <typename NextLayer, typename TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteGatherStream<NextLayer>& stream, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::beast::error_code)>(
      WriteGatherTeardownOp<NextLayer>{stream, role, WriteGatherTeardownOp<NextLayer>::Step::Flush, {}}, handler,
      stream);
}

}  // namespace vimo::net_detail
