// The TLS half of the test management server: a connection's TLS handshake, then the same
// upgrade and WebSocket handling as a plain one. The socket is read through a read-ahead layer,
// as the agent reads it, so that a client's stream of records costs the server a read of the
// socket per block rather than per record.
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tests/support/test_management_server_impl.h"

namespace vimo::testing {

asio::awaitable<void> TestManagementServer::Impl::serve_tls(tcp::socket socket) {
  ErasedStream::ReadAheadTls stream(boost::beast::tcp_stream(std::move(socket)), *tls);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) {
    std::lock_guard lock(mu);
    ++failed_handshakes;
    co_return;
  }
  co_await serve_stream(ErasedStream::owning(std::move(stream)));
}

}  // namespace vimo::testing
