// The inside of the test management server, shared by its two halves: the plain half
// (test_management_server.cpp: the acceptor, the public calls and plain connections) and the TLS
// half (test_management_server_tls.cpp). The connection code is written once over the stream type
// and each half instantiates it for its own stream only, so neither compiles the other's.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/test_management_server.h"

namespace vimo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One WebSocket connection as the public calls see it, whatever its stream.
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

  void record(std::size_t index, RecordedFrame::Kind kind, std::string payload) {
    RecordedFrame f{kind, std::move(payload), std::chrono::steady_clock::now()};
    std::function<void(std::size_t, const RecordedFrame&)> obs;
    {
      std::lock_guard lock(mu);
      if (keep_payloads) {
        connections[index].frames.push_back(f);
      } else {
        connections[index].frames.push_back(RecordedFrame{f.kind, {}, f.at});
      }
      obs = observer;
    }
    if (obs) obs(index, f);
  }

  template <typename Ws>
  class WsLink : public ManagementLink, public std::enable_shared_from_this<WsLink<Ws>> {
   public:
    WsLink(Impl* impl, std::size_t index, Ws ws) : impl_(impl), index_(index), ws_(std::move(ws)) {}
    Ws& ws() { return ws_; }

    std::size_t unsent() const override { return unsent_; }
    void send_text(std::string text) override {
      ++unsent_;
      asio::post(impl_->io, [self = this->shared_from_this(), text = std::move(text)]() mutable {
        self->queue_.push_back(Out{Out::Text, std::move(text)});
        self->pump();
      });
    }
    void send_ping() override {
      asio::post(impl_->io, [self = this->shared_from_this()] {
        self->queue_.push_back(Out{Out::Ping, {}});
        self->pump();
      });
    }
    void close() override {
      asio::post(impl_->io, [self = this->shared_from_this()] {
        self->queue_.push_back(Out{Out::Close, {}});
        self->pump();
      });
    }
    void drop() override {
      asio::post(impl_->io, [self = this->shared_from_this()] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      });
    }

    asio::awaitable<void> read_loop() {
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        impl_->record(index_,
                      kind == websocket::frame_type::ping   ? RecordedFrame::Kind::Ping
                      : kind == websocket::frame_type::pong ? RecordedFrame::Kind::Pong
                                                            : RecordedFrame::Kind::Close,
                      std::string(payload));
      });
      beast::flat_buffer buffer;
      while (true) {
        auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
        if (ec) break;
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        const bool is_text = ws_.got_text();
        impl_->record(index_, is_text ? RecordedFrame::Kind::Text : RecordedFrame::Kind::Binary, text);
        if (is_text) {
          std::function<std::vector<std::string>(std::size_t, const std::string&)> script;
          {
            std::lock_guard lock(impl_->mu);
            script = impl_->text_script;
          }
          if (script) {
            for (auto& reply : script(index_, text)) send_text(std::move(reply));
          }
        }
      }
      ws_.control_callback();
      std::lock_guard lock(impl_->mu);
      impl_->connections[index_].ended = true;
    }

   private:
    struct Out {
      enum Kind { Text, Ping, Close } kind;
      std::string text;
    };

    void pump() {
      if (writing_ || queue_.empty()) return;
      writing_ = true;
      asio::co_spawn(impl_->io, write_all(), asio::detached);
    }

    asio::awaitable<void> write_all() {
      auto self = this->shared_from_this();
      while (!queue_.empty()) {
        Out out = std::move(queue_.front());
        queue_.pop_front();
        boost::system::error_code ec;
        if (out.kind == Out::Text) {
          ws_.text(true);
          std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(out.text), kTuple);
          --unsent_;
        } else if (out.kind == Out::Ping) {
          std::tie(ec) = co_await ws_.async_ping({}, kTuple);
        } else {
          std::tie(ec) = co_await ws_.async_close(websocket::close_code::normal, kTuple);
        }
        if (ec) break;
      }
      writing_ = false;
    }

    Impl* impl_;
    std::size_t index_;
    Ws ws_;
    std::deque<Out> queue_;
    bool writing_ = false;
    std::atomic<std::size_t> unsent_{0};
  };

  void start(std::uint16_t port) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Writes the file as the body of a 200 answer, one piece at a time, so a large file never sits
  // in memory.
  template <typename Stream>
  asio::awaitable<void> stream_file(Stream& stream, const TestManagementServer::StaticFile& file, unsigned version) {
    std::FILE* in = std::fopen(file.path.c_str(), "rb");
    if (in == nullptr) {
      bhttp::response<bhttp::string_body> res{bhttp::status::not_found, version};
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, kTuple);
      co_return;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, &std::fclose);
    std::error_code size_error;
    const auto size = std::filesystem::file_size(file.path, size_error);
    bhttp::response<bhttp::buffer_body> res{bhttp::status::ok, version};
    res.set(bhttp::field::content_type, "application/octet-stream");
    res.content_length(size_error ? 0 : size);
    res.keep_alive(false);
    res.body().data = nullptr;
    res.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> serializer{res};
    auto [hec, hn] = co_await bhttp::async_write_header(stream, serializer, kTuple);
    if (hec) co_return;
    std::vector<char> piece(file.piece_bytes);
    asio::steady_timer pause(io);
    while (true) {
      const std::size_t n = std::fread(piece.data(), 1, piece.size(), in);
      res.body().data = n > 0 ? piece.data() : nullptr;
      res.body().size = n;
      res.body().more = n > 0;
      auto [ec, written] = co_await bhttp::async_write(stream, serializer, kTuple);
      if (ec && ec != bhttp::error::need_buffer) co_return;
      if (n == 0) co_return;
      if (file.pause_per_piece.count() > 0) {
        pause.expires_after(file.pause_per_piece);
        co_await pause.async_wait(kTuple);
      }
    }
  }

  // Reads the upgrade request; returns false when the connection is not to be upgraded.
  template <typename Stream>
  asio::awaitable<bool> read_upgrade(Stream& stream, beast::flat_buffer& buffer,
                                     bhttp::request<bhttp::string_body>& req, std::size_t& index) {
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, kTuple);
    if (ec) co_return false;
    HandshakeMode m;
    {
      std::lock_guard lock(mu);
      m = mode;
    }
    if (m == HandshakeMode::Unauthorized) {
      bhttp::response<bhttp::string_body> res{bhttp::status::unauthorized, req.version()};
      res.body() = "unauthorized";
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, kTuple);
      co_return false;
    }
    if (!websocket::is_upgrade(req)) {
      std::optional<TestManagementServer::StaticFile> file;
      {
        std::lock_guard lock(mu);
        auto it = static_files.find(std::string(req.target()));
        if (it != static_files.end() && req.method() == bhttp::verb::get) file = it->second;
      }
      if (file) {
        co_await stream_file(stream, *file, req.version());
        co_return false;
      }
      std::function<TestManagementServer::HttpReply(const std::string&, const std::string&, const std::string&)>
          handler;
      {
        std::lock_guard lock(mu);
        handler = http_handler;
      }
      TestManagementServer::HttpReply reply{404, "not found"};
      if (handler) reply = handler(std::string(req.method_string()), std::string(req.target()), req.body());
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), req.version()};
      res.set(bhttp::field::content_type, "application/json");
      res.keep_alive(false);
      res.body() = std::move(reply.body);
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, kTuple);
      co_return false;
    }
    RecordedConnection rc;
    rc.opened = std::chrono::steady_clock::now();
    rc.target = std::string(req.target());
    for (const auto& field : req)
      rc.request_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    std::lock_guard lock(mu);
    index = connections.size();
    connections.push_back(std::move(rc));
    links.push_back(nullptr);
    co_return true;
  }

  template <typename Ws>
  asio::awaitable<void> run_link(std::shared_ptr<WsLink<Ws>> link, std::size_t index,
                                 bhttp::request<bhttp::string_body> req) {
    auto [ec] = co_await link->ws().async_accept(req, kTuple);
    if (ec) co_return;
    bool quiet;
    std::function<std::vector<std::string>(std::size_t)> script;
    {
      std::lock_guard lock(mu);
      links[index] = link;
      if (auto early = early_texts.find(index); early != early_texts.end()) {
        for (auto& t : early->second) link->send_text(std::move(t));
        early_texts.erase(early);
      }
      quiet = silent;
      script = open_script;
    }
    if (script) {
      for (auto& t : script(index)) link->send_text(std::move(t));
    }
    if (quiet) co_return;  // the link stays open, held by `links`, and is never read
    co_await link->read_loop();
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    HandshakeMode m;
    {
      std::lock_guard lock(mu);
      m = mode;
    }
    if (m == HandshakeMode::Hang) {
      std::lock_guard lock(mu);
      held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      co_return;
    }
    if (tls) {
      co_await serve_tls(std::move(socket));
    } else {
      co_await serve_plain(std::move(socket));
    }
  }
  // One connection of each kind, from the upgrade request on; each is defined in its own half.
  asio::awaitable<void> serve_plain(tcp::socket socket);
  asio::awaitable<void> serve_tls(tcp::socket socket);

  std::shared_ptr<ManagementLink> link(std::size_t i) {
    std::lock_guard lock(mu);
    return i < links.size() ? links[i] : nullptr;
  }
};

}  // namespace vimo::testing
