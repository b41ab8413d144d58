#include "src/net/server_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "src/net/tls_trust.h"

#include <algorithm>
#include <cctype>

namespace vimo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::string build_agent_connect_url(std::string_view base_url) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out;
  if (base.substr(0, 8) == "https://") {
    out = "wss://";
    out += base.substr(8);
  } else if (base.substr(0, 7) == "http://") {
    out = "ws://";
    out += base.substr(7);
  } else {
    out = std::string(base);
  }
  out += "/api/agents/connect";
  return out;
}

Result<WsRequest> build_ws_request(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return error_from_message("relative URL without a base");
  WsRequest r;
  for (char c : url.substr(0, sep)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return error_from_message("relative URL without a base");
    }
    r.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!std::isalpha(static_cast<unsigned char>(r.scheme[0]))) return error_from_message("relative URL without a base");
  std::string_view rest = url.substr(sep + 3);
  const auto end_of_authority = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end_of_authority);
  std::string_view tail = end_of_authority == std::string_view::npos ? std::string_view() : rest.substr(end_of_authority);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return error_from_message("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return error_from_message("invalid IPv6 address");
      port = after.substr(1);
    }
    boost::system::error_code ec;
    net::ip::make_address_v6(std::string(host), ec);
    if (ec) return error_from_message("invalid IPv6 address");
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return error_from_message("empty host");
  for (char c : host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return error_from_message("invalid domain character");
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535) {
      return error_from_message("invalid port number");
    }
  }
  r.host = std::string(host);
  const bool explicit_port = !port.empty();
  if (explicit_port) r.port = std::string(port);
  else if (r.scheme == "ws") r.port = "80";
  else if (r.scheme == "wss") r.port = "443";
  r.host_header = std::string(authority.front() == '[' ? authority.substr(0, authority.find(']') + 1) : host);
  if (explicit_port) r.host_header += ":" + std::string(port);
  r.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return r;
}

Result<std::optional<TlsClientConfig>> build_ws_tls_config() { return tls::build_ws_tls_config(); }

namespace {

AgentError client_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return AgentError::from_io(std::error_code(ec.value(), std::system_category()));
  }
  return AgentError::from_source(ec.message());
}

using Strand = net::strand<net::any_io_executor>;

template <typename Ws>
class BeastConnection final : public ServerConnection, public std::enable_shared_from_this<BeastConnection<Ws>> {
 public:
  template <typename... Args>
  explicit BeastConnection(Strand strand, Args&&... args) : strand_(strand), ws_(strand, std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }
  Strand strand() const override { return strand_; }

  void on_control_frame(std::function<void(ServerFrame)> handler) override {
    ws_.control_callback([h = std::move(handler)](websocket::frame_type kind, beast::string_view payload) {
      ServerFrame f;
      f.kind = kind == websocket::frame_type::ping   ? ServerFrame::Kind::Ping
               : kind == websocket::frame_type::pong ? ServerFrame::Kind::Pong
                                                     : ServerFrame::Kind::Close;
      f.payload = std::string(payload);
      h(std::move(f));
    });
  }

  Task<Result<std::optional<ServerFrame>>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, net::as_tuple(net::use_awaitable));
    if (ec == websocket::error::closed) co_return std::optional<ServerFrame>();
    if (ec) co_return client_error(ec);
    ServerFrame f;
    f.kind = ws_.got_text() ? ServerFrame::Kind::Text : ServerFrame::Kind::Binary;
    f.payload = beast::buffers_to_string(buffer_.data());
    co_return std::optional<ServerFrame>(std::move(f));
  }

  Task<Status> write_text(std::string_view payload) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(payload.data(), payload.size()),
                                            net::as_tuple(net::use_awaitable));
    if (ec) co_return client_error(ec);
    co_return Status();
  }

  Task<Status> ping() override {
    auto [ec] = co_await ws_.async_ping({}, net::as_tuple(net::use_awaitable));
    if (ec) co_return client_error(ec);
    co_return Status();
  }

  void close_transport() override {
    net::post(strand_, [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  Strand strand_;
  Ws ws_;
  beast::flat_buffer buffer_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One attempt: resolver and stream, closed from outside when the time-out passes.
struct Attempt {
  explicit Attempt(Strand s) : strand(s), resolver(s), timer(s) {}
  Strand strand;
  tcp::resolver resolver;
  net::steady_timer timer;
  bool finished = false;
  std::shared_ptr<ServerConnection> connection;
  std::function<void()> close_socket;
  bool timed_out = false;
  std::optional<AgentError> error;
};

template <typename Ws>
void decorate(Ws& ws) {
  // The standard upgrade request and nothing more: no user agent, credential or sub-protocol.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
}

Task<void> connect_steps(std::shared_ptr<Attempt> attempt, WsRequest request, std::optional<TlsClientConfig> tls);

// Runs on the attempt's strand, like the time-out's handler.
Task<void> run_attempt(std::shared_ptr<Attempt> attempt, WsRequest request, std::optional<TlsClientConfig> tls) {
  co_await connect_steps(attempt, std::move(request), std::move(tls));
  attempt->finished = true;
  attempt->timer.cancel();
}

Task<void> connect_steps(std::shared_ptr<Attempt> attempt, WsRequest request, std::optional<TlsClientConfig> tls) {
  if (request.scheme != "ws" && request.scheme != "wss") {
    attempt->error = error_fmt("URL error: unsupported URL scheme `{}`", request.scheme);
    co_return;
  }
  auto [rec, results] =
      co_await attempt->resolver.async_resolve(request.host, request.port, net::as_tuple(net::use_awaitable));
  if (rec) {
    attempt->error = client_error(rec);
    co_return;
  }
  if (results.empty()) {
    attempt->error = error_from_message("failed to lookup address information: no address found");
    co_return;
  }
  if (attempt->timed_out) {
    attempt->error = error_from_message("timed out");
    co_return;
  }
  if (request.scheme == "ws") {
    auto conn = std::make_shared<BeastConnection<PlainWs>>(attempt->strand);
    attempt->close_socket = [conn] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(conn->ws()).socket().close(ignored);
    };
    auto [cec, ep] = co_await beast::get_lowest_layer(conn->ws()).async_connect(results, net::as_tuple(net::use_awaitable));
    if (cec) {
      attempt->error = client_error(cec);
      co_return;
    }
    decorate(conn->ws());
    auto [hec] = co_await conn->ws().async_handshake(request.host_header, request.target,
                                                      net::as_tuple(net::use_awaitable));
    if (hec) {
      attempt->error = client_error(hec);
      co_return;
    }
    attempt->connection = conn;
    co_return;
  }
  TlsClientConfig ctx;
  if (tls) {
    ctx = *tls;
  } else {
    auto d = tls::make_client_context();
    if (!d.ok()) {
      attempt->error = std::move(d).error();
      co_return;
    }
    ctx = *d;
  }
  auto conn = std::make_shared<BeastConnection<TlsWs>>(attempt->strand, *ctx);
  attempt->close_socket = [conn] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(conn->ws()).socket().close(ignored);
  };
  auto& tls_stream = conn->ws().next_layer();
  if (auto bound = tls::set_server_identity(tls_stream.native_handle(), request.host); !bound.ok()) {
    attempt->error = std::move(bound).error();
    co_return;
  }
  auto [cec, ep] = co_await beast::get_lowest_layer(conn->ws()).async_connect(results, net::as_tuple(net::use_awaitable));
  if (cec) {
    attempt->error = client_error(cec);
    co_return;
  }
  auto [tec] = co_await tls_stream.async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
  if (tec) {
    const std::string why = tls::verify_failure_text(tls_stream.native_handle());
    attempt->error = why.empty() ? client_error(tec) : AgentError::from_source(why);
    co_return;
  }
  decorate(conn->ws());
  auto [hec] = co_await conn->ws().async_handshake(request.host_header, request.target,
                                                    net::as_tuple(net::use_awaitable));
  if (hec) {
    attempt->error = client_error(hec);
    co_return;
  }
  attempt->connection = conn;
}

}  // namespace

Task<Result<std::shared_ptr<ServerConnection>>> open_server_connection(std::string server_url, ConnectOptions options) {
  const std::string url = build_agent_connect_url(server_url);
  auto request = build_ws_request(url);
  if (!request.ok()) co_return std::move(request).error().context("building WS request");
  auto tls = options.tls_config ? options.tls_config() : build_ws_tls_config();
  if (!tls.ok()) co_return std::move(tls).error();

  auto ex = co_await net::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(net::make_strand(ex));
  attempt->timer.expires_after(options.second * static_cast<std::int64_t>(options.timeout_secs));
  attempt->timer.async_wait([attempt](const boost::system::error_code& ec) {
    if (ec || attempt->finished) return;
    attempt->timed_out = true;
    attempt->resolver.cancel();
    if (attempt->close_socket) attempt->close_socket();
  });
  co_await net::co_spawn(attempt->strand, run_attempt(attempt, std::move(*request), std::move(*tls)),
                         net::use_awaitable);
  if (attempt->timed_out) {
    co_return error_fmt("connecting to {} timed out after {}s", server_url, options.timeout_secs);
  }
  if (attempt->error) co_return std::move(*attempt->error).context(fmt::format("connecting to {}", server_url));
  co_return attempt->connection;
}

}  // namespace vimo
