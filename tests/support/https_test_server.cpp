#include "tests/support/https_test_server.h"

#include <strings.h>

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tests/support/erased_stream.h"

namespace vimo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

struct HttpsTestServer::Impl {
  asio::io_context io;
  std::shared_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  Script script = [](const RecordedRequest&) { return ScriptedReply{404, ""}; };
  std::vector<RecordedRequest> requests;
  std::size_t failed_handshakes = 0;

  void start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // The requests of one connection, over either kind of stream.
  asio::awaitable<void> exchange(ErasedStream& stream) {
    beast::tcp_stream& lowest = stream.lowest();
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      lowest.expires_after(std::chrono::seconds(30));
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      if (ec) co_return;
      auto& req = parser.get();
      RecordedRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      for (const auto& f : req) recorded.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      recorded.body = req.body();
      Script current;
      {
        std::lock_guard lock(mu);
        requests.push_back(recorded);
        current = script;
      }
      ScriptedReply reply = current(recorded);
      if (reply.close_without_reply) co_return;
      if (reply.hang) {
        lowest.expires_never();
        asio::steady_timer timer(io, std::chrono::hours(1));
        co_await timer.async_wait(kTuple);
        co_return;
      }
      bhttp::response<bhttp::string_body> res;
      res.version(11);
      res.result(reply.status);
      for (const auto& [k, v] : reply.headers) res.insert(k, v);
      res.body() = reply.body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive() && !reply.truncate_body_at);
      if (reply.truncate_body_at) {
        bhttp::response_serializer<bhttp::string_body> sr(res);
        auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, kTuple);
        if (hec) co_return;
        std::size_t cut = std::min(*reply.truncate_body_at, reply.body.size());
        co_await asio::async_write(stream, asio::buffer(reply.body.data(), cut), kTuple);
        co_return;
      }
      // Writing a large body (a copy of the agent) to a sanitizer build can take long; the client
      // keeps its own deadline.
      lowest.expires_after(std::chrono::seconds(300));
      auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
      if (wec || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      ErasedStream erased = ErasedStream::over(stream);
      co_await exchange(erased);
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    stream.next_layer().expires_after(std::chrono::seconds(30));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) {
      std::lock_guard lock(mu);
      ++failed_handshakes;
      co_return;
    }
    ErasedStream erased = ErasedStream::over(stream);
    co_await exchange(erased);
    stream.next_layer().expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(kTuple);
  }
};

HttpsTestServer::HttpsTestServer() : impl_(std::make_unique<Impl>()) {}

HttpsTestServer::HttpsTestServer(const TestIdentity& identity, const std::string& chain_pem)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls = server_tls_context(identity, chain_pem);
  impl_->start();
}

std::unique_ptr<HttpsTestServer> HttpsTestServer::plain() {
  std::unique_ptr<HttpsTestServer> server(new HttpsTestServer());
  server->impl_->start();
  return server;
}

HttpsTestServer::~HttpsTestServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HttpsTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpsTestServer::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void HttpsTestServer::respond(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

void HttpsTestServer::respond_with(ScriptedReply reply) {
  respond([reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpsTestServer::failed_handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failed_handshakes;
}

}  // namespace vimo::testing
