#include "tests/support/agent_connection.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "shared/messages/agent_message.h"
#include "src/logging/logging.h"

#include "tests/support/erased_stream.h"
#include "tests/support/test_management_server.h"

namespace vimo::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Over the erased stream, whose TCP operations are compiled once for every test server and client.
using Ws = beast::websocket::stream<ErasedStream>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Task<void> write_reports(std::shared_ptr<Ws> ws, AgentReceiver reports, std::string log_target) {
  while (auto message = co_await reports.receive()) {
    const std::string text = agent_message_to_string(*message);
    VIMO_INFO(log_target, "report", log::disp("type", report_type(text)));
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), kTuple);
    if (ec) co_return;
  }
}

// Reads and writes both run on the connection's strand.
Task<void> run_connection(std::shared_ptr<Ws> ws, std::uint16_t port, AgentReceiver reports, TextFrameHandler on_frame,
                          std::string log_target) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto [cec] = co_await ws->next_layer().lowest().async_connect(endpoint, kTuple);
  if (cec) co_return;
  auto [hec] = co_await ws->async_handshake("127.0.0.1", "/api/agents/connect", kTuple);
  if (hec) co_return;
  Task<void> writer = write_reports(ws, std::move(reports), log_target);
  asio::co_spawn(ws->get_executor(), std::move(writer), asio::detached);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, kTuple);
    if (ec) co_return;
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    Task<void> handled = on_frame(std::move(text));
    co_await std::move(handled);
  }
}

}  // namespace

Task<void> serve_agent_connection(std::uint16_t port, AgentReceiver reports, TextFrameHandler on_frame,
                                  std::string log_target) {
  auto ex = co_await asio::this_coro::executor;
  // The writer outlives the read loop when the connection ends.
  auto ws = std::make_shared<Ws>(ErasedStream::owning(beast::tcp_stream(asio::make_strand(ex))));
  auto strand = ws->get_executor();
  Task<void> connection =
      run_connection(std::move(ws), port, std::move(reports), std::move(on_frame), std::move(log_target));
  co_await asio::co_spawn(strand, std::move(connection), asio::use_awaitable);
}

}  // namespace vimo::testing
