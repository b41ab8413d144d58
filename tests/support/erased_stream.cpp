#include "tests/support/erased_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vimo::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// `Stream` is the stream itself when the erased stream owns it, a reference to it otherwise.
template <typename Stream>
class StreamImpl final : public ErasedStream::Impl {
 public:
  explicit StreamImpl(Stream stream) : stream_(std::forward<Stream>(stream)) {}

  ErasedStream::executor_type get_executor() override { return stream_.get_executor(); }

  void read_some(asio::mutable_buffer buffer, ErasedStream::IoHandler handler) override {
    stream_.async_read_some(buffer, on_stream(std::move(handler)));
  }

  void write_some(asio::const_buffer buffer, ErasedStream::IoHandler handler) override {
    stream_.async_write_some(buffer, on_stream(std::move(handler)));
  }

  void teardown(beast::role_type role, ErasedStream::DoneHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, on_stream(std::move(handler)));
  }

  void close_socket() override {
    boost::system::error_code ignored;
    lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  beast::tcp_stream& lowest() override { return beast::get_lowest_layer(stream_); }

 private:
  // The stream's operations post their completions, which an erased handler's own executor cannot
  // be asked for: they complete on the stream's executor, where the operation waiting for them
  // runs.
  template <typename Handler>
  auto on_stream(Handler handler) {
    return asio::bind_executor(stream_.get_executor(), std::move(handler));
  }

  Stream stream_;
};

template <typename Stream>
ErasedStream erase(Stream&& stream) {
  return ErasedStream(std::make_unique<StreamImpl<Stream>>(std::forward<Stream>(stream)));
}

}  // namespace

ErasedStream ErasedStream::owning(beast::tcp_stream stream) { return erase(std::move(stream)); }

ErasedStream ErasedStream::owning(ReadAheadTls stream) { return erase(std::move(stream)); }

ErasedStream ErasedStream::over(beast::tcp_stream& stream) { return erase(stream); }

ErasedStream ErasedStream::over(asio::ssl::stream<beast::tcp_stream>& stream) { return erase(stream); }

}  // namespace vimo::testing
