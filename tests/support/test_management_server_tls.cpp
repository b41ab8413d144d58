// The TLS half of the test management server: a connection's TLS handshake, then the same
// upgrade and WebSocket handling as a plain one.
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/support/test_management_server_impl.h"

namespace vimo::testing {

asio::awaitable<void> TestManagementServer::Impl::serve_tls(tcp::socket socket) {
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req;
  std::size_t index = 0;
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) {
    std::lock_guard lock(mu);
    ++failed_handshakes;
    co_return;
  }
  if (!co_await read_upgrade(stream, buffer, req, index)) co_return;
  using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  auto link = std::make_shared<WsLink<Ws>>(this, index, Ws(std::move(stream)));
  co_await run_link(link, index, std::move(req));
}

}  // namespace vimo::testing
