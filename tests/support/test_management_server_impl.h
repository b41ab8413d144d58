// The inside of the test management server, shared by its two halves: the plain half
// (test_management_server.cpp: the acceptor, the public calls, the upgrade and the WebSocket
// connections) and the TLS half (test_management_server_tls.cpp: the TLS handshake). Both hand
// their connection on as an ErasedStream, so the HTTP and WebSocket code is compiled once, in the
// plain half, for both kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/support/erased_stream.h"
#include "tests/support/test_management_server.h"

namespace vimo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One WebSocket connection as the public calls see it.
class ManagementLink {
 public:
  virtual ~ManagementLink() = default;
  virtual void send_text(std::string text) = 0;
  virtual std::size_t unsent() const = 0;
  virtual void send_ping() = 0;
  virtual void close() = 0;
  virtual void drop() = 0;
};

struct TestManagementServer::Impl {
  asio::io_context io;
  std::shared_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  HandshakeMode mode = HandshakeMode::Accept;
  bool silent = false;
  std::function<std::vector<std::string>(std::size_t)> open_script;
  std::function<std::vector<std::string>(std::size_t, const std::string&)> text_script;
  std::function<TestManagementServer::HttpReply(const std::string&, const std::string&, const std::string&)>
      http_handler;
  std::function<void(std::size_t, const RecordedFrame&)> observer;
  std::map<std::string, TestManagementServer::StaticFile> static_files;
  std::vector<RecordedConnection> connections;
  std::vector<std::shared_ptr<ManagementLink>> links;
  // Texts sent to a connection whose WebSocket handshake the server has not finished yet (the
  // client may already see it done); they go out first once it is.
  std::map<std::size_t, std::vector<std::string>> early_texts;
  std::vector<std::shared_ptr<void>> held;  // hanging connections
  std::size_t failed_handshakes = 0;
  bool keep_payloads = true;
  bool whole_frames = false;

  class WsLink;

  // Records a frame and shows it to the observer; gives the payload back.
  std::string record(std::size_t index, RecordedFrame::Kind kind, std::string payload);
  void start(std::uint16_t port);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  // A TLS connection, up to the end of its handshake (the TLS half).
  asio::awaitable<void> serve_tls(tcp::socket socket);
  // A connection of either kind from its upgrade request on.
  asio::awaitable<void> serve_stream(ErasedStream stream);
  // Reads the upgrade request; false when the connection is not to be upgraded (answered, or
  // gone).
  asio::awaitable<bool> read_upgrade(ErasedStream& stream, beast::flat_buffer& buffer,
                                     bhttp::request<bhttp::string_body>& req, std::size_t& index);
  // Writes the file as the body of a 200 answer, one piece at a time, so a large file never sits
  // in memory.
  asio::awaitable<void> stream_file(ErasedStream& stream, const TestManagementServer::StaticFile& file,
                                    unsigned version);
  asio::awaitable<void> run_link(std::shared_ptr<WsLink> link, std::size_t index,
                                 bhttp::request<bhttp::string_body> req);
  std::shared_ptr<ManagementLink> link(std::size_t i);
};

}  // namespace vimo::testing
