#include "src/net/https_client.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "src/net/http_url.h"

namespace vimo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool timed_out(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

// `deadline_passed`: a layer above the timed-out socket (TLS) may report the cancellation instead.
AgentError transport_error(std::string step, const boost::system::error_code& ec, bool deadline_passed,
                           std::vector<std::string> more = {}) {
  std::vector<std::string> sources;
  const bool timeout = timed_out(ec) || (deadline_passed && ec == asio::error::operation_aborted);
  sources.push_back(timeout ? std::string("operation timed out") : ec.message());
  for (auto& m : more) {
    if (!m.empty()) sources.push_back(std::move(m));
  }
  return AgentError::from_source(std::move(step), std::move(sources));
}

}  // namespace

// One connection carrying one request, kept by its Response until the body has been read.
struct Exchange {
  HttpUrl url;
  Clock::time_point deadline;
  tls::ClientContext tls;  // kept alive for the stream
  std::optional<beast::tcp_stream> plain;
  std::optional<asio::ssl::stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::uint64_t body_read = 0;  // body bytes handed out so far, over every read of this response

  beast::tcp_stream& lowest() { return secure ? secure->next_layer() : *plain; }
  bool deadline_passed() const { return Clock::now() >= deadline; }
  AgentError error(std::string step, const boost::system::error_code& ec, std::vector<std::string> more = {}) const {
    return transport_error(std::move(step), ec, deadline_passed(), std::move(more));
  }

  template <typename F>
  auto with_stream(F&& f) {
    lowest().expires_at(deadline);
    return secure ? f(*secure) : f(*plain);
  }
};

namespace {

Task<Status> connect(Exchange& x, const asio::any_io_executor& ex) {
  using namespace asio::experimental::awaitable_operators;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, x.deadline);
  auto outcome = co_await (
      resolver.async_resolve(x.url.host, std::to_string(x.url.port), tcp::resolver::numeric_service, kTuple) ||
      timer.async_wait(kTuple));
  if (outcome.index() == 1) {
    co_return x.error(fmt::format("resolving {}", x.url.host), beast::error::timeout);
  }
  auto [rec, endpoints] = std::get<0>(std::move(outcome));
  if (rec) co_return x.error(fmt::format("resolving {}", x.url.host), rec);

  auto& socket = x.lowest();
  socket.expires_at(x.deadline);
  auto [cec, endpoint] = co_await socket.async_connect(endpoints, kTuple);
  if (cec) co_return x.error(fmt::format("connecting to {}", x.url.authority()), cec);

  if (x.secure) {
    VIMO_CO_CHECK(tls::set_server_identity(x.secure->native_handle(), x.url.host));
    socket.expires_at(x.deadline);
    auto [hec] = co_await x.secure->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) {
      co_return x.error(fmt::format("TLS handshake with {} failed", x.url.authority()), hec,
                        {tls::verify_failure_text(x.secure->native_handle())});
    }
  }
  co_return Status();
}

Task<Status> body_loop(Exchange& x, const std::function<Status(std::string_view)>& sink, std::uint64_t max_bytes,
                       bool stop_at_limit) {
  std::uint64_t& total = x.body_read;
  char chunk[16384];
  while (!x.parser.is_done()) {
    if (stop_at_limit && total >= max_bytes) break;
    auto& body = x.parser.get().body();
    body.data = chunk;
    body.size = sizeof chunk;
    auto [ec, n] = co_await x.with_stream([&](auto& s) { return bhttp::async_read(s, x.buffer, x.parser, kTuple); });
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return x.error(fmt::format("reading response body from {}", x.url.authority()), ec);
    std::size_t got = sizeof chunk - x.parser.get().body().size;
    if (got == 0) continue;
    std::string_view piece(chunk, got);
    if (total + got > max_bytes) {
      if (!stop_at_limit) {
        co_return error_fmt("response body from {} exceeds {} bytes", x.url.authority(), max_bytes);
      }
      piece = piece.substr(0, static_cast<std::size_t>(max_bytes - total));
    }
    total += piece.size();
    VIMO_CO_CHECK(sink(piece));
  }
  co_return Status();
}

}  // namespace

Response::Response(std::unique_ptr<Exchange> exchange) : x_(std::move(exchange)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return x_->parser.get().result_int(); }

std::string Response::status_text() const {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status()));
  if (reason == "<unknown-status>") return std::to_string(status());
  return fmt::format("{} {}", status(), std::string_view(reason.data(), reason.size()));
}

std::optional<std::string> Response::header(std::string_view name) const {
  const auto& fields = x_->parser.get();
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

std::optional<std::uint64_t> Response::content_length() const {
  auto len = x_->parser.content_length();
  if (!len) return std::nullopt;
  return *len;
}

Task<Result<std::string>> Response::read_body(std::uint64_t max_bytes) {
  std::string out;
  VIMO_CO_CHECK(co_await body_loop(
      *x_,
      [&](std::string_view p) {
        out.append(p);
        return Status();
      },
      max_bytes, false));
  co_return out;
}

Task<Result<std::string>> Response::read_body_prefix(std::uint64_t max_bytes) {
  std::string out;
  VIMO_CO_CHECK(co_await body_loop(
      *x_,
      [&](std::string_view p) {
        out.append(p);
        return Status();
      },
      max_bytes, true));
  co_return out;
}

Task<Status> Response::read_body_into(const std::function<Status(std::string_view)>& sink, std::uint64_t max_bytes) {
  co_return co_await body_loop(*x_, sink, max_bytes, false);
}

Task<Result<Response>> Client::send(Request request) const {
  auto ex = co_await asio::this_coro::executor;
  VIMO_CO_TRY(auto url, parse_url(request.url));
  auto x = std::make_unique<Exchange>();
  x->deadline = Clock::now() + timeout_;
  if (request.deadline && *request.deadline < x->deadline) x->deadline = *request.deadline;
  x->url = std::move(url);
  if (x->url.secure) {
    x->tls = tls_;
    x->secure.emplace(beast::tcp_stream(ex), *tls_);
  } else {
    x->plain.emplace(ex);
  }
  VIMO_CO_CHECK(co_await connect(*x, ex));

  bhttp::verb verb = bhttp::string_to_verb(request.method);
  bhttp::request<bhttp::string_body> req;
  if (verb == bhttp::verb::unknown) {
    req.method_string(request.method);
  } else {
    req.method(verb);
  }
  req.target(x->url.target);
  req.version(11);
  req.set(bhttp::field::host, x->url.host_header());
  req.set(bhttp::field::user_agent, user_agent_);
  req.set(bhttp::field::accept, "*/*");
  req.set(bhttp::field::connection, "close");
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  req.body() = std::move(request.body);
  req.prepare_payload();

  auto [wec, written] = co_await x->with_stream([&](auto& s) { return bhttp::async_write(s, req, kTuple); });
  if (wec) co_return x->error(fmt::format("sending request to {}", x->url.authority()), wec);

  x->parser.header_limit(max_header_bytes_);
  x->parser.body_limit(boost::none);  // the readers enforce their own caps
  auto [rec, n] =
      co_await x->with_stream([&](auto& s) { return bhttp::async_read_header(s, x->buffer, x->parser, kTuple); });
  if (rec) co_return x->error(fmt::format("reading response from {}", x->url.authority()), rec);
  co_return Response(std::move(x));
}

Task<Result<Response>> Client::post(std::string url, std::string content_type, std::string body) const {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", std::move(content_type)});
  request.body = std::move(body);
  co_return co_await send(std::move(request));
}

ClientBuilder& ClientBuilder::add_root_certificate(tls::DerCertificate der) {
  roots_.push_back(std::move(der));
  return *this;
}
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds total) {
  timeout_ = total;
  return *this;
}
ClientBuilder& ClientBuilder::user_agent(std::string text) {
  user_agent_ = std::move(text);
  return *this;
}

Result<Client> ClientBuilder::build() const {
  auto ctx = tls::make_client_context(roots_);
  if (!ctx.ok()) return std::move(ctx).error().context("building HTTP client");
  Client client;
  client.tls_ = std::move(*ctx);
  client.timeout_ = timeout_;
  client.max_header_bytes_ = max_header_bytes_;
  client.user_agent_ = user_agent_;
  return client;
}

Result<ClientBuilder> build_enrollment_http_client() {
  ClientBuilder builder;
  VIMO_TRY(auto extra, tls::load_extra_ca_pem());
  if (extra) {
    for (auto& der : *extra) builder.add_root_certificate(std::move(der));
  }
  return builder;
}

}  // namespace vimo::http
