// A byte stream of any kind (plain TCP or TLS over TCP) behind one type, for the test servers and
// the test agent connection. The HTTP and WebSocket code written over it is compiled once for
// both kinds, and each kind's own operations are compiled once, in erased_stream.cpp, for one
// type-erased handler, instead of once per operation of the protocol above.
//
//   beast::tcp_stream tcp(std::move(socket));
//   ErasedStream stream = ErasedStream::over(tcp);          // or ErasedStream::owning(...)
//   co_await bhttp::async_read(stream, buffer, req, token);
//
// A read or write moves the bytes of the first non-empty buffer of its sequence only (a partial
// read or write, as the stream operations allow); the composed operations over it loop as they
// do over a socket. A write whose first buffer is small (a WebSocket frame's header) takes the
// start of the buffers after it along, copied into one piece: the frame then leaves in one TLS
// record and one send, rather than its header alone in a packet that the socket's send delay may
// hold back until the peer acknowledges the one before.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include "src/net/read_ahead_stream.h"

namespace vimo::testing {

class ErasedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // What each kind of stream does.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual executor_type get_executor() = 0;
    virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(boost::asio::const_buffer buffer, IoHandler handler) = 0;
    // The WebSocket closing handshake's end: TLS shutdown where there is TLS, then the TCP one.
    virtual void teardown(boost::beast::role_type role, DoneHandler handler) = 0;
    // Shuts the TCP connection down and closes it at once.
    virtual void close_socket() = 0;
    // The TCP stream at the bottom (its timeouts bound every operation above).
    virtual boost::beast::tcp_stream& lowest() = 0;
  };

  // Streams that this one owns.
  static ErasedStream owning(boost::beast::tcp_stream stream);
  // TLS read through a read-ahead layer: one read of the socket serves several records.
  using ReadAheadTls = boost::beast::ssl_stream<net_detail::ReadAheadStream<boost::beast::tcp_stream>>;
  static ErasedStream owning(ReadAheadTls stream);
  // Streams that outlive this one.
  static ErasedStream over(boost::beast::tcp_stream& stream);
  static ErasedStream over(boost::asio::ssl::stream<boost::beast::tcp_stream>& stream);

  explicit ErasedStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  executor_type get_executor() { return impl_->get_executor(); }
  boost::beast::tcp_stream& lowest() { return impl_->lowest(); }
  void close_socket() { impl_->close_socket(); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Impl* impl, boost::asio::mutable_buffer buffer) {
          impl->read_some(buffer, std::move(handler));
        },
        token, impl_.get(), first_buffer<boost::asio::mutable_buffer>(buffers));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Impl* impl, boost::asio::const_buffer buffer) {
          impl->write_some(buffer, std::move(handler));
        },
        token, impl_.get(), write_piece(buffers));
  }

  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, ErasedStream& stream, Handler&& handler) {
    stream.impl_->teardown(role, DoneHandler(std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(ErasedStream& stream) { stream.close_socket(); }

 private:
  template <typename Buffer, typename Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // A first buffer below this takes the buffers after it along, up to this many bytes in all.
  static constexpr std::size_t kJoinedBytes = 16 * 1024;

  // What one write moves: the first non-empty buffer, or, when it is small and more follows, the
  // start of the sequence copied into `joined_` (which the caller's one write at a time keeps
  // alive until the write completes).
  template <typename Sequence>
  boost::asio::const_buffer write_piece(const Sequence& buffers) {
    const auto first = first_buffer<boost::asio::const_buffer>(buffers);
    const std::size_t total = boost::asio::buffer_size(buffers);
    if (first.size() >= kJoinedBytes || first.size() == total) return first;
    joined_.resize(std::min(total, kJoinedBytes));
    const std::size_t copied = boost::asio::buffer_copy(boost::asio::buffer(joined_), buffers);
    return boost::asio::buffer(joined_.data(), copied);
  }

  std::unique_ptr<Impl> impl_;
  std::string joined_;
};

}  // namespace vimo::testing
