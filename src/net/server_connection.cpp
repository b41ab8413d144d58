#include "src/net/server_connection.h"

#include <algorithm>
#include <cctype>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

#include "src/base/run_on.h"
#include "src/logging/logging.h"
#include "src/net/http_url.h"
#include "src/net/read_ahead_stream.h"
#include "src/net/server_transport.h"
#include "src/net/tls_trust.h"
#include "src/net/wiped_read_buffer.h"
#include "src/net/write_gather_stream.h"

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

namespace {

constexpr std::string_view kLogTarget = "vimo_agent::net";

// The request's own refusal texts, which differ from the HTTP client's.
constexpr std::string_view kNotAbsolute = "relative URL without a base";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadHostChar = "invalid domain character";
constexpr std::string_view kBadPort = "invalid port number";

bool scheme_syntax_ok(std::string_view scheme) {
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

AgentError refused(std::string_view why) { return error_from_message(std::string(why)); }

bool host_char_ok(char c) {
  return !(std::isspace(static_cast<unsigned char>(c)) || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' ||
           c == '`' || c == '{' || c == '|' || c == '}');
}

}  // namespace

Result<WsRequest> build_ws_request(std::string_view url) {
  const auto parts = http::split_url(url);
  if (!parts || !scheme_syntax_ok(parts->scheme)) return refused(kNotAbsolute);
  const std::string_view authority = parts->host_port;
  std::string_view host;
  std::string_view port;
  std::string_view host_as_written;
  if (authority.starts_with('[')) {
    const auto bracketed = http::split_bracketed(authority);
    if (!bracketed) return refused(kBadIpv6);
    if (!bracketed->rest.empty()) {
      if (bracketed->rest.front() != ':') return refused(kBadIpv6);
      port = bracketed->rest.substr(1);
    }
    if (!http::canonical_ipv6(bracketed->inner)) return refused(kBadIpv6);
    host = bracketed->inner;
    host_as_written = authority.substr(0, host.size() + 2);
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    host_as_written = host;
  }
  if (host.empty()) return refused(kEmptyHost);
  if (!std::all_of(host.begin(), host.end(), host_char_ok)) return refused(kBadHostChar);
  if (!port.empty() && !http::port_number(port)) return refused(kBadPort);

  WsRequest r;
  for (char c : parts->scheme) r.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.host = std::string(host);
  if (!port.empty())
    r.port = std::string(port);
  else if (r.scheme == "ws")
    r.port = "80";
  else if (r.scheme == "wss")
    r.port = "443";
  r.host_header = std::string(host_as_written);
  if (!port.empty()) r.host_header += ":" + std::string(port);
  const std::string_view target = parts->path_and_query;
  r.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return r;
}

Result<std::optional<TlsClientConfig>> build_ws_tls_config() { return tls::build_ws_tls_config(); }

namespace {

// The TLS layer under the server's WebSocket. It differs from its base only in its teardown, which
// the WebSocket layer runs after it has sent a close frame: when the server broke the protocol (a
// message over the size limit, a text that is not UTF-8) and keeps sending, the TLS shutdown fails
// ("application data after close notify"), and that failure would be reported instead of the
// violation. Here the shutdown's outcome is only logged, so the read reports what went wrong first.
// The TLS layer reads the socket through a read-ahead buffer, so that one read of the socket serves
// the several records of a large message, and writes it through a gathering buffer, so that the
// records of a message leave in one write of the socket.
using TlsBase = beast::ssl_stream<net_detail::WriteGatherStream<net_detail::ReadAheadStream<beast::tcp_stream>>>;

class ServerTlsStream : public TlsBase {
 public:
  using TlsBase::TlsBase;

  // The gathering layer between TLS and the socket, whose flush ends a write.
  net_detail::WriteGatherStream<net_detail::ReadAheadStream<beast::tcp_stream>>& write_gather() noexcept {
    return next_layer();
  }
};

template <typename TeardownHandler>
void async_teardown(beast::role_type role, ServerTlsStream& stream, TeardownHandler&& handler) {
  auto ex = net::get_associated_executor(handler, stream.get_executor());
  auto done = [h = std::forward<TeardownHandler>(handler)](beast::error_code ec) mutable {
    if (ec && ec != net::error::eof) {
      VIMO_DEBUG(kLogTarget, "closing the TLS layer of the server connection failed", log::disp("error", ec.message()));
    }
    std::move(h)(beast::error_code());
  };
  using beast::async_teardown;
  async_teardown(role, static_cast<TlsBase&>(stream), net::bind_executor(ex, std::move(done)));
}

AgentError client_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return AgentError::from_io(std::error_code(ec.value(), std::system_category()));
  }
  return AgentError::from_source(ec.message());
}

using Strand = net::strand<net::any_io_executor>;

// A frame of more than this does not leave its room behind in the read buffer.
constexpr std::size_t kKeptReadRoom = 1 << 20;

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

  // Every operation of the stream runs on the connection's strand, where the gathering layer
  // under TLS also passes its bytes on: a caller elsewhere is moved there (the session and its
  // tasks already run on it, so they pay nothing for this).
  Task<Result<std::optional<ServerFrame>>> read() override {
    if (!strand_.running_in_this_thread()) co_return co_await run_on(strand_, read());
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, net::as_tuple(net::use_awaitable));
    if (ec == websocket::error::closed) co_return std::optional<ServerFrame>();
    if (ec) co_return client_error(ec);
    ServerFrame f;
    f.kind = ws_.got_text() ? ServerFrame::Kind::Text : ServerFrame::Kind::Binary;
    const net::const_buffer data = buffer_.data();
    f.payload.assign(static_cast<const char*>(data.data()), data.size());
    // The room of a large frame is not kept for the next one.
    net_detail::wipe_read_bytes(buffer_);
    if (buffer_.capacity() > kKeptReadRoom) buffer_.shrink_to_fit();
    co_return std::optional<ServerFrame>(std::move(f));
  }

  Task<Status> write_text(std::string_view payload) override {
    if (!strand_.running_in_this_thread()) co_return co_await run_on(strand_, write_text(payload));
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(payload), net::as_tuple(net::use_awaitable));
    if (!ec) ec = co_await sent();
    if (ec) co_return client_error(ec);
    co_return Status();
  }

  Task<Status> ping() override {
    if (!strand_.running_in_this_thread()) co_return co_await run_on(strand_, ping());
    auto [ec] = co_await ws_.async_ping({}, net::as_tuple(net::use_awaitable));
    if (!ec) ec = co_await sent();
    if (ec) co_return client_error(ec);
    co_return Status();
  }

  // A write is done when its bytes are with the socket (or failed to get there): under TLS it waits
  // for the gathering layer to pass on what the WebSocket layer wrote.
  net::awaitable<beast::error_code> sent() {
    if constexpr (std::is_same_v<typename Ws::next_layer_type, ServerTlsStream>) {
      auto [ec] = co_await ws_.next_layer().write_gather().async_flush(net::as_tuple(net::use_awaitable));
      co_return ec;
    } else {
      // A plain socket has nothing of a write held back.
      static_assert(std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>);
      co_return beast::error_code();
    }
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
  net_detail::WipedReadBuffer buffer_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ServerTlsStream>;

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

// The room in which an outgoing message is masked before it goes to the TLS layer: a message of
// up to this size (a file chunk's report) goes out as one frame in a few large writes rather than
// as a frame per 4 KiB, the library's default.
constexpr std::size_t kWriteFrameBytes = 64 * 1024;

template <typename Ws>
void decorate(Ws& ws) {
  // The standard upgrade request and nothing more: no user agent, credential or sub-protocol.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws.write_buffer_bytes(kWriteFrameBytes);
}

// The TLS layer's steps on either side of the TCP connect; a plain stream has none.
Status before_tcp_connect(PlainWs&, const WsRequest&) { return Status(); }

Status before_tcp_connect(TlsWs& ws, const WsRequest& request) {
  return tls::set_server_identity(ws.next_layer().native_handle(), request.host);
}

Task<Status> after_tcp_connect(PlainWs&) { co_return Status(); }

Task<Status> after_tcp_connect(TlsWs& ws) {
  auto& tls_stream = ws.next_layer();
  auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
  if (!ec) co_return Status();
  auto why = tls::verify_failure_error(tls_stream.native_handle());
  co_return why ? std::move(*why) : client_error(ec);
}

// TCP, the TLS handshake for wss, then the WebSocket handshake, written once for both streams. The
// time-out's handler may close the socket during any of them.
template <typename Ws>
Task<Result<std::shared_ptr<ServerConnection>>> connect_stream(Attempt& attempt,
                                                               std::shared_ptr<BeastConnection<Ws>> conn,
                                                               const tcp::resolver::results_type& endpoints,
                                                               const WsRequest& request) {
  attempt.close_socket = [conn] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(conn->ws()).socket().close(ignored);
  };
  if (auto prepared = before_tcp_connect(conn->ws(), request); !prepared.ok()) co_return std::move(prepared).error();
  auto [cec, ep] =
      co_await beast::get_lowest_layer(conn->ws()).async_connect(endpoints, net::as_tuple(net::use_awaitable));
  if (cec) co_return client_error(cec);
  // The connection's writes are whole messages (under TLS the gathering layer joins the records of
  // one), so the socket sends each at once. Held back until the server acknowledges what went
  // before, as a socket does by default, the small report that follows a large one (a download's
  // end after its last chunk) would wait for the server's delayed acknowledgement, tens of
  // milliseconds.
  boost::system::error_code nodelay_ec;
  beast::get_lowest_layer(conn->ws()).socket().set_option(tcp::no_delay(true), nodelay_ec);
  if (nodelay_ec) {
    VIMO_DEBUG(kLogTarget, "turning off the send delay of the server connection failed",
               log::disp("error", nodelay_ec.message()));
  }
  if (auto secured = co_await after_tcp_connect(conn->ws()); !secured.ok()) co_return std::move(secured).error();
  decorate(conn->ws());
  auto [hec] =
      co_await conn->ws().async_handshake(request.host_header, request.target, net::as_tuple(net::use_awaitable));
  if (hec) co_return client_error(hec);
  co_return std::shared_ptr<ServerConnection>(std::move(conn));
}

Task<Result<std::shared_ptr<ServerConnection>>> connect_server_websocket(Attempt& attempt, const WsRequest& request,
                                                                         std::optional<TlsClientConfig> tls) {
  if (request.scheme != "ws" && request.scheme != "wss") {
    co_return error_fmt("URL error: unsupported URL scheme `{}`", request.scheme);
  }
  auto [rec, endpoints] =
      co_await attempt.resolver.async_resolve(request.host, request.port, net::as_tuple(net::use_awaitable));
  if (rec) co_return client_error(rec);
  if (endpoints.empty()) co_return error_from_message("failed to lookup address information: no address found");
  if (attempt.timed_out) co_return error_from_message("timed out");
  if (request.scheme == "ws") {
    co_return co_await connect_stream(attempt, std::make_shared<BeastConnection<PlainWs>>(attempt.strand), endpoints,
                                      request);
  }
  TlsClientConfig ctx;
  if (tls) {
    ctx = *tls;
  } else {
    auto made = tls::make_client_context();
    if (!made.ok()) co_return std::move(made).error();
    ctx = *made;
  }
  co_return co_await connect_stream(attempt, std::make_shared<BeastConnection<TlsWs>>(attempt.strand, *ctx), endpoints,
                                    request);
}

// Runs on the attempt's strand, like the time-out's handler.
Task<void> run_attempt(std::shared_ptr<Attempt> attempt, WsRequest request, std::optional<TlsClientConfig> tls) {
  auto connected = co_await connect_server_websocket(*attempt, request, std::move(tls));
  if (connected.ok()) {
    attempt->connection = std::move(*connected);
  } else {
    attempt->error = std::move(connected).error();
  }
  attempt->finished = true;
  attempt->timer.cancel();
}

}  // namespace

Task<Result<std::shared_ptr<ServerConnection>>> open_server_connection(std::string server_url, ConnectOptions options) {
  const std::string url = build_agent_connect_url(server_url);
  auto request = build_ws_request(url);
  if (!request.ok()) co_return std::move(request).error().context("building WS request");
  VIMO_CO_CHECK(check_connect_candidate(server_url));
  auto tls = options.tls_config ? options.tls_config() : build_ws_tls_config();
  if (!tls.ok()) co_return std::move(tls).error();

  auto ex = co_await net::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(net::make_strand(ex));
  attempt->timer.expires_after(options.time_unit * static_cast<std::int64_t>(options.timeout_secs));
  attempt->timer.async_wait([attempt](const boost::system::error_code& ec) {
    if (ec || attempt->finished) return;
    attempt->timed_out = true;
    attempt->resolver.cancel();
    if (attempt->close_socket) attempt->close_socket();
  });
  co_await run_on(attempt->strand, run_attempt(attempt, std::move(*request), std::move(*tls)));
  if (attempt->timed_out) {
    co_return error_fmt("connecting to {} timed out after {}s", server_url, options.timeout_secs);
  }
  if (attempt->error) co_return std::move(*attempt->error).context(fmt::format("connecting to {}", server_url));
  co_return attempt->connection;
}

}  // namespace vimo
