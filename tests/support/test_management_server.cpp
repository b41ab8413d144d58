// The plain half of the test management server: the acceptor, the public calls, and every
// connection from its upgrade request on (the TLS half, test_management_server_tls.cpp, does TLS
// handshakes).
#include "tests/support/test_management_server.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tests/support/test_management_server_impl.h"

namespace vimo::testing {

namespace websocket = beast::websocket;

class TestManagementServer::Impl::WsLink : public ManagementLink, public std::enable_shared_from_this<WsLink> {
 public:
  using Ws = websocket::stream<ErasedStream>;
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
    asio::post(impl_->io, [self = this->shared_from_this()] { self->ws_.next_layer().close_socket(); });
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
      // The record takes the text and gives it back.
      text = impl_->record(index_, is_text ? RecordedFrame::Kind::Text : RecordedFrame::Kind::Binary, std::move(text));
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

std::string TestManagementServer::Impl::record(std::size_t index, RecordedFrame::Kind kind, std::string payload) {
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
  return std::move(f.payload);
}

void TestManagementServer::Impl::start(std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  asio::co_spawn(io, accept_loop(), asio::detached);
  thread = std::thread([this] { io.run(); });
}

asio::awaitable<void> TestManagementServer::Impl::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TestManagementServer::Impl::stream_file(ErasedStream& stream,
                                                              const TestManagementServer::StaticFile& file,
                                                              unsigned version) {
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

asio::awaitable<bool> TestManagementServer::Impl::read_upgrade(ErasedStream& stream, beast::flat_buffer& buffer,
                                                               bhttp::request<bhttp::string_body>& req,
                                                               std::size_t& index) {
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
    std::function<TestManagementServer::HttpReply(const std::string&, const std::string&, const std::string&)> handler;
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

asio::awaitable<void> TestManagementServer::Impl::run_link(std::shared_ptr<WsLink> link, std::size_t index,
                                                           bhttp::request<bhttp::string_body> req) {
  link->ws().auto_fragment(!whole_frames);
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

asio::awaitable<void> TestManagementServer::Impl::serve(tcp::socket socket) {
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
    co_await serve_stream(ErasedStream::owning(beast::tcp_stream(std::move(socket))));
  }
}

asio::awaitable<void> TestManagementServer::Impl::serve_stream(ErasedStream stream) {
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req;
  std::size_t index = 0;
  if (!co_await read_upgrade(stream, buffer, req, index)) co_return;
  auto link = std::make_shared<WsLink>(this, index, WsLink::Ws(std::move(stream)));
  co_await run_link(link, index, std::move(req));
}

std::shared_ptr<ManagementLink> TestManagementServer::Impl::link(std::size_t i) {
  std::lock_guard lock(mu);
  return i < links.size() ? links[i] : nullptr;
}

TestManagementServer::TestManagementServer() : TestManagementServer(Options{}) {}

TestManagementServer::TestManagementServer(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.tls) impl_->tls = server_tls_context(*options.tls, options.chain_pem);
  impl_->keep_payloads = options.keep_payloads;
  impl_->whole_frames = options.whole_frames;
  impl_->start(options.port);
}

TestManagementServer::~TestManagementServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    std::lock_guard lock(impl->mu);
    for (auto& l : impl->links) {
      if (l) l->drop();
    }
  });
  // Give the drops a moment to run, then stop the loop.
  asio::post(impl_->io, [impl = impl_.get()] { asio::post(impl->io, [impl] { impl->io.stop(); }); });
  impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  impl_->links.clear();
  impl_->held.clear();
}

std::uint16_t TestManagementServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestManagementServer::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void TestManagementServer::set_handshake_mode(HandshakeMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
}
void TestManagementServer::set_silent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}
void TestManagementServer::on_open(std::function<std::vector<std::string>(std::size_t)> script) {
  std::lock_guard lock(impl_->mu);
  impl_->open_script = std::move(script);
}
void TestManagementServer::on_http(
    std::function<HttpReply(const std::string&, const std::string&, const std::string&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->http_handler = std::move(handler);
}
void TestManagementServer::on_text(std::function<std::vector<std::string>(std::size_t, const std::string&)> script) {
  std::lock_guard lock(impl_->mu);
  impl_->text_script = std::move(script);
}
void TestManagementServer::serve_file(std::string target, StaticFile file) {
  std::lock_guard lock(impl_->mu);
  impl_->static_files[std::move(target)] = std::move(file);
}
void TestManagementServer::on_frame(std::function<void(std::size_t, const RecordedFrame&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

void TestManagementServer::send_text(std::size_t c, std::string text) {
  std::shared_ptr<ManagementLink> l;
  {
    std::lock_guard lock(impl_->mu);
    if (c < impl_->links.size()) l = impl_->links[c];
    if (!l && c < impl_->connections.size() && !impl_->connections[c].ended) {
      impl_->early_texts[c].push_back(std::move(text));
      return;
    }
  }
  if (l) l->send_text(std::move(text));
}
std::size_t TestManagementServer::unsent_texts(std::size_t c) const {
  auto l = impl_->link(c);
  return l ? l->unsent() : 0;
}
void TestManagementServer::send_ping(std::size_t c) {
  if (auto l = impl_->link(c)) l->send_ping();
}
void TestManagementServer::close(std::size_t c) {
  if (auto l = impl_->link(c)) l->close();
}
void TestManagementServer::drop(std::size_t c) {
  if (auto l = impl_->link(c)) l->drop();
}

std::size_t TestManagementServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

RecordedConnection TestManagementServer::connection(std::size_t index) const {
  std::lock_guard lock(impl_->mu);
  return index < impl_->connections.size() ? impl_->connections[index] : RecordedConnection{};
}

std::vector<std::string> TestManagementServer::texts(std::size_t index) const {
  std::vector<std::string> out;
  for (const auto& f : connection(index).frames) {
    if (f.kind == RecordedFrame::Kind::Text) out.push_back(f.payload);
  }
  return out;
}

std::size_t TestManagementServer::report_count(std::size_t index, std::string_view type) const {
  std::lock_guard lock(impl_->mu);
  if (index >= impl_->connections.size()) return 0;
  std::size_t n = 0;
  for (const auto& f : impl_->connections[index].frames) {
    n += f.kind == RecordedFrame::Kind::Text && report_type(f.payload) == type;
  }
  return n;
}

std::size_t TestManagementServer::failed_handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failed_handshakes;
}

double TestManagementServer::thread_cpu_seconds() const {
  clockid_t clock{};
  timespec ts{};
  if (::pthread_getcpuclockid(impl_->thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool TestManagementServer::wait_until(const std::function<bool()>& done,
                                      std::chrono::steady_clock::duration limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

std::string report_type(const std::string& json) {
  const std::string key = "\"type\":\"";
  auto at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  auto end = json.find('"', at);
  return end == std::string::npos ? "" : json.substr(at, end - at);
}

}  // namespace vimo::testing
