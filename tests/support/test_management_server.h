// A management server for tests and the demo: a WebSocket server on 127.0.0.1 (plain or TLS) at
// /api/agents/connect that records every frame each agent connection sends, answers with what
// its script says, and can be driven from the test (send a text, a ping, a close, drop the
// connection). Runs on a thread of its own until destroyed.
//
//   TestManagementServer server;
//   server.on_text([](std::size_t, const std::string& text) { return std::vector<std::string>{}; });
//   ... agent connects to server.base_url() ...
//   server.wait_until([&] { return server.texts(0).size() >= 4; }, 5s);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_tls.h"

namespace vimo::testing {

struct RecordedFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

struct RecordedConnection {
  std::chrono::steady_clock::time_point opened;
  std::string target;
  std::vector<std::pair<std::string, std::string>> request_headers;
  std::vector<RecordedFrame> frames;
  bool ended = false;
};

// How the server treats a new connection's upgrade request.
enum class HandshakeMode {
  Accept,
  Hang,         // accept the TCP connection and never answer
  Unauthorized  // answer the upgrade with 401
};

class TestManagementServer {
 public:
  struct Options {
    // TLS with this identity; plain when unset.
    std::optional<TestIdentity> tls;
    std::string chain_pem;
    // 0: an ephemeral port.
    std::uint16_t port = 0;
    // False: frames are recorded without their payloads (the observer still sees them whole), so
    // long transfers do not pile up in memory.
    bool keep_payloads = true;
    // True: each text goes out as one WebSocket frame, as a management server's WebSocket layer
    // commonly sends it. False: texts are cut into frames of 4 KiB (the library's default), which
    // has every client reassemble them.
    bool whole_frames = false;
  };
  TestManagementServer();
  explicit TestManagementServer(Options options);
  ~TestManagementServer();
  TestManagementServer(const TestManagementServer&) = delete;
  TestManagementServer& operator=(const TestManagementServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (https with TLS).
  std::string base_url() const;

  // The treatment of connections accepted from now on.
  void set_handshake_mode(HandshakeMode mode);
  // Connections accepted from now on are never read from (so the server neither records nor
  // answers anything, pongs included), as a server that stopped responding.
  void set_silent(bool silent);
  // Texts sent right after a connection's upgrade (argument: the connection's index).
  void on_open(std::function<std::vector<std::string>(std::size_t)> script);
  // Texts sent in answer to a text frame (arguments: the connection's index and the text).
  void on_text(std::function<std::vector<std::string>(std::size_t, const std::string&)> script);
  // Answers requests that are not WebSocket upgrades (one per connection), e.g. the enrollment
  // endpoint: arguments are the method, target and body; the result the status and JSON body.
  // Without it such requests get 404.
  struct HttpReply {
    unsigned status = 200;
    std::string body;
  };
  void on_http(std::function<HttpReply(const std::string&, const std::string&, const std::string&)> handler);
  // A file served to GET requests for `target` (ahead of `on_http`), streamed from disk piece by
  // piece with its Content-Length, optionally paced to stand for a slow link.
  struct StaticFile {
    std::filesystem::path path;
    std::size_t piece_bytes = 64 * 1024;
    std::chrono::milliseconds pause_per_piece{0};
  };
  void serve_file(std::string target, StaticFile file);
  // Called for every recorded frame, on the server's thread.
  void on_frame(std::function<void(std::size_t, const RecordedFrame&)> observer);

  // Texts for a connection whose handshake the server is still finishing wait for it.
  void send_text(std::size_t connection, std::string text);
  // Texts handed to `send_text` for the connection that are not yet written to it.
  std::size_t unsent_texts(std::size_t connection) const;
  void send_ping(std::size_t connection);
  // A close frame with the normal status.
  void close(std::size_t connection);
  // Drops the TCP connection without a close frame.
  void drop(std::size_t connection);

  std::size_t connection_count() const;
  RecordedConnection connection(std::size_t index) const;
  // The text frames of a connection, in order.
  std::vector<std::string> texts(std::size_t index) const;
  // How many of a connection's reports have the type, counted in place: a poll of this costs no
  // copy of frames that may be megabytes each.
  std::size_t report_count(std::size_t index, std::string_view type) const;
  std::size_t failed_handshakes() const;
  // CPU seconds the server's thread has used so far (for benches: the server's share of a transfer).
  double thread_cpu_seconds() const;

  // Polls `done` until it holds or `limit` passes; true when it held.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The value of the "type" member of a report's JSON text ("" when there is none).
std::string report_type(const std::string& json);

}  // namespace vimo::testing
