// The agent's one connection to the management server: from a candidate base URL to an open
// WebSocket (over TLS for wss), carrying no credential of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "src/base/error.h"
#include "src/base/runtime.h"

namespace vimo {

// The connect limit: name resolution, TCP, TLS and the WebSocket handshake together.
inline constexpr std::chrono::seconds kConnectTimeout{30};

// "{base without trailing slashes, https→wss, http→ws}/api/agents/connect"
std::string build_agent_connect_url(std::string_view base_url);

// The parts of a WebSocket URL that the handshake needs.
struct WsRequest {
  std::string scheme;       // lower case
  std::string host;         // without brackets
  std::string port;         // explicit, or the scheme's default ("" for an unknown scheme)
  std::string host_header;  // host as written, with ":port" when the URL names one
  std::string target;       // path and query, "/" at least
};

// Read through http::split_url, more leniently than the HTTP client: any well-formed scheme passes
// (connecting refuses all but ws and wss), user information is dropped, and host, port and Host
// header stay as written. Fails for a URL without a scheme ("relative URL without a base"), an empty
// host, a bad IPv6 literal, a forbidden host character or a bad port, each with its own text.
Result<WsRequest> build_ws_request(std::string_view url);

// TLS client settings for server connections; none means the client's default settings.
using TlsClientConfig = std::shared_ptr<boost::asio::ssl::context>;

// One frame read from the server.
struct ServerFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;
};

// An open WebSocket to the server. Reads and writes run on the connection's strand; one read
// and one write may be in progress at the same time.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  virtual boost::asio::strand<boost::asio::any_io_executor> strand() const = 0;

  // Called during a read for every control frame (ping, pong, close) the server sends.
  virtual void on_control_frame(std::function<void(ServerFrame)> handler) = 0;
  // The next data frame; none when the server ended the stream with a close handshake.
  virtual Task<Result<std::optional<ServerFrame>>> read() = 0;
  // One text frame with the payload as given (kept alive by the caller until done).
  virtual Task<Status> write_text(std::string_view payload) = 0;
  // One ping frame with an empty payload.
  virtual Task<Status> ping() = 0;
  // Drops the transport at once (no close frame).
  virtual void close_transport() = 0;
};

struct ConnectOptions {
  // The limit in seconds (also the number the time-out message names), and the length of one
  // second (shorter in tests).
  std::uint64_t timeout_secs = kConnectTimeout.count();
  std::chrono::steady_clock::duration time_unit = std::chrono::seconds(1);
  // The TLS settings; when unset they are built afresh by the trust module for every attempt.
  std::function<Result<std::optional<TlsClientConfig>>()> tls_config;
};

// Steps of a connection attempt: connect URL, request, TLS settings, then DNS, TCP, TLS and the
// WebSocket handshake under the time-out. Errors: "building WS request", the trust module's
// errors, "connecting to {} timed out after {}s", "connecting to {}" over the client's error.
Task<Result<std::shared_ptr<ServerConnection>>> open_server_connection(std::string server_url,
                                                                       ConnectOptions options = {});

// The trust of server connections: none when no extra certificate authority is configured (the
// client then trusts the built-in roots alone).
Result<std::optional<TlsClientConfig>> build_ws_tls_config();

}  // namespace vimo
