// A scriptable HTTP(S) server on 127.0.0.1 for tests: it answers each request with the reply its
// script gives, records every request it read, and runs on a thread of its own until destroyed.
//
//   auto ca = TestCa::create();
//   HttpsTestServer server(ca.issue_server());
//   server.respond([](const RecordedRequest& r) { return ScriptedReply{200, R"({"ok":true})"}; });
//   ... client posts to server.url("/api/enrollment/redeem") ...
//   EXPECT_EQ(server.requests().at(0).body, "...");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_tls.h"

namespace vimo::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name, compared without case.
  std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedReply {
  ScriptedReply() = default;
  ScriptedReply(unsigned status_code, std::string body_text = {},
                std::vector<std::pair<std::string, std::string>> extra_headers = {})
      : status(status_code), body(std::move(body_text)), headers(std::move(extra_headers)) {}
  // A reply that never comes.
  static ScriptedReply hanging() {
    ScriptedReply r;
    r.hang = true;
    return r;
  }

  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  // Never answer: hold the connection until the client gives up or the server stops.
  bool hang = false;
  // Close the connection without answering.
  bool close_without_reply = false;
  // Answer with the head and only this much of the body, then close (a truncated body).
  std::optional<std::size_t> truncate_body_at;
};

class HttpsTestServer {
 public:
  using Script = std::function<ScriptedReply(const RecordedRequest&)>;

  // An https server presenting `identity` (followed by `chain_pem`, if any).
  explicit HttpsTestServer(const TestIdentity& identity, const std::string& chain_pem = {});
  // A plain http server.
  static std::unique_ptr<HttpsTestServer> plain();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:PORT" (or http).
  std::string base_url() const;
  std::string url(const std::string& target) const { return base_url() + target; }

  // Answers every request with `script`; the default answers 404 with an empty body.
  void respond(Script script);
  // Answers every request with the same reply.
  void respond_with(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  // Connections whose TLS handshake failed (for example, the client refused the certificate).
  std::size_t failed_handshakes() const;

 private:
  struct Impl;
  HttpsTestServer();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vimo::testing
