// The plain half of the test management server: the acceptor, the public calls and plain
// connections (the TLS half is test_management_server_tls.cpp).
#include "tests/support/test_management_server.h"

#include "tests/support/test_management_server_impl.h"

namespace vimo::testing {

asio::awaitable<void> TestManagementServer::Impl::serve_plain(tcp::socket socket) {
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req;
  std::size_t index = 0;
  beast::tcp_stream stream(std::move(socket));
  if (!co_await read_upgrade(stream, buffer, req, index)) co_return;
  using Ws = websocket::stream<beast::tcp_stream>;
  auto link = std::make_shared<WsLink<Ws>>(this, index, Ws(std::move(stream)));
  co_await run_link(link, index, std::move(req));
}

TestManagementServer::TestManagementServer() : TestManagementServer(Options{}) {}

TestManagementServer::TestManagementServer(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.tls) impl_->tls = server_tls_context(*options.tls, options.chain_pem);
  impl_->keep_payloads = options.keep_payloads;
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
