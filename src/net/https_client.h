// A client for single HTTP(S) requests over Boost.Beast: enrollment, and the update and package
// downloads.
//
// One request per connection, no connection reuse, no proxy, and no redirects: a 3xx answer is
// handed back like any other status, so nothing sent with a request ever reaches another origin
// (the downloads follow redirects themselves, under their own rules: download_url.h).
// A total deadline covers the whole exchange, from resolving the host to the last byte of the
// body. https servers are verified against the client's trust (the built-in roots plus the roots
// added on the builder) and against the URL's host name.
//
//   VIMO_CO_TRY(auto client, http::ClientBuilder().timeout(15s).build());
//   VIMO_CO_TRY(auto response, co_await client.post(url, "application/json", body));
//   VIMO_CO_TRY(auto text, co_await response.read_body(1 << 20));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/base/version.h"
#include "src/net/tls_trust.h"

namespace vimo::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // besides Host, User-Agent, Content-Length and Connection
  std::string body;
  // An end for the whole exchange earlier than the client's time limit gives (one limit over a
  // series of requests).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class Client;
struct Exchange;

// The answer of one request: its head is read; the body is still on the connection, which the
// response owns until it is destroyed.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const;
  bool success() const { return status() >= 200 && status() <= 299; }
  // The number, a space and the standard reason phrase ("401 Unauthorized"); the number alone for
  // a status without one.
  std::string status_text() const;
  // The first header of that name (compared without case), if any.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::uint64_t> content_length() const;

  // The whole body; fails once it exceeds `max_bytes`.
  Task<Result<std::string>> read_body(std::uint64_t max_bytes);
  // At most the first `max_bytes` of the body; the rest is left unread.
  Task<Result<std::string>> read_body_prefix(std::uint64_t max_bytes);
  // Hands the body to `sink` piece by piece; fails once it exceeds `max_bytes`, or with the
  // sink's error. It may be called again after the sink's error to go on with the rest; the
  // limit counts the body from its start.
  Task<Status> read_body_into(const std::function<Status(std::string_view)>& sink, std::uint64_t max_bytes);

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Exchange> exchange);
  std::unique_ptr<Exchange> x_;
};

class Client {
 public:
  // Sends the request and waits for the response head.
  Task<Result<Response>> send(Request request) const;
  Task<Result<Response>> post(std::string url, std::string content_type, std::string body) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  friend class ClientBuilder;
  Client() = default;
  tls::ClientContext tls_;
  std::chrono::milliseconds timeout_{0};
  std::uint32_t max_header_bytes_ = 0;
  std::string user_agent_;
};

class ClientBuilder {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};
  static constexpr std::uint32_t kDefaultMaxHeaderBytes = 64 * 1024;

  // A root trusted in addition to the built-in set; parsed only by `build`.
  ClientBuilder& add_root_certificate(tls::DerCertificate der);
  // The total time of one request, from resolving the host to the end of its body.
  ClientBuilder& timeout(std::chrono::milliseconds total);
  ClientBuilder& user_agent(std::string text);

  // Fails when a root certificate cannot be used.
  Result<Client> build() const;

 private:
  std::vector<tls::DerCertificate> roots_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  std::uint32_t max_header_bytes_ = kDefaultMaxHeaderBytes;
  std::string user_agent_ = std::string("vimo-agent/") + kAgentVersion;
};

// A builder with each certificate of VIMO_EXTRA_CA_CERT added as a root, in file order; the error
// of reading that file otherwise.
Result<ClientBuilder> build_enrollment_http_client();

}  // namespace vimo::http
