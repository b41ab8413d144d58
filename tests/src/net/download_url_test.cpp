#include "src/net/download_url.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/runtime.h"
#include "src/base/sha256.h"
#include "src/config/server_urls.h"

#include "tests/support/block.h"
#include "tests/support/https_test_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using ::testing::HasSubstr;
using vimo::testing::TempDir;
using vimo::testing::write_file;

struct RebaseCase {
  const char* name;
  std::vector<std::string> candidates;
  std::string server_url;
  std::string url;
  std::string expected;
};

TEST(RebaseDownloadUrl, MovesUrlsOfOtherKnownServersOntoTheConnectedOne) {
  const std::vector<RebaseCase> cases = {
      {"fallback prefix, slashes ignored on both sides",
       {"https://a.example", "https://b.example/"},
       "https://c.example//",
       "https://b.example/dl/agent?x=1",
       "https://c.example/dl/agent?x=1"},
      {"whole URL equals a candidate",
       {"https://a.example", "https://b.example"},
       "https://c.example",
       "https://b.example",
       "https://c.example"},
      {"base path of a candidate kept in the match",
       {"https://a.example/vimo/"},
       "https://c.example/other",
       "https://a.example/vimo/dl/pkg",
       "https://c.example/other/dl/pkg"},
      {"longer host name is not the candidate",
       {"https://b.example"},
       "https://c.example",
       "https://b.example.org/dl",
       "https://b.example.org/dl"},
      {"candidate followed by a port is not the candidate",
       {"https://b.example"},
       "https://c.example",
       "https://b.example:8443/dl",
       "https://b.example:8443/dl"},
      {"URL on the connected server itself",
       {"https://c.example", "https://b.example"},
       "https://c.example/",
       "https://c.example/dl",
       "https://c.example/dl"},
      {"URL on no known server",
       {"https://a.example"},
       "https://c.example",
       "https://files.example/dl",
       "https://files.example/dl"},
      {"first of two matching candidates counts",
       {"https://a.example", "https://b.example", "https://b.example/sub"},
       "https://c.example",
       "https://b.example/sub/x",
       "https://c.example/sub/x"},
      {"comparison is case-sensitive",
       {"https://B.example"},
       "https://c.example",
       "https://b.example/dl",
       "https://b.example/dl"},
      {"the scheme is part of the text",
       {"http://b.example"},
       "https://c.example",
       "https://b.example/dl",
       "https://b.example/dl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rebase_download_url(c.url, c.candidates, c.server_url), c.expected) << c.name;
  }
}

TEST(RebaseDownloadUrl, CandidatesComeFromTheConfigurationAndTheOverrideFile) {
  TempDir dir;
  const auto config_path = dir / "agent.toml";
  write_file(dir / "server-urls.override", "# spare\n  https://spare.example/  \n");
  AgentConfig config;
  config.server_url = "https://primary.example";
  config.fallback_server_urls = {"https://fallback.example"};

  EXPECT_EQ(rebase_download_url("https://primary.example/a", connect_candidates(config, config_path),
                                "https://spare.example"),
            "https://spare.example/a");
  EXPECT_EQ(rebase_download_url("https://spare.example/b", connect_candidates(config, config_path),
                                "https://fallback.example/"),
            "https://fallback.example/b");
  EXPECT_EQ(rebase_download_url("https://fallback.example/c", connect_candidates(config, config_path),
                                "https://fallback.example"),
            "https://fallback.example/c");
}

TEST(CheckDownloadUrl, HttpsOrALoopbackHost) {
  for (const char* ok : {"https://files.example/a", "http://127.0.0.1:8080/a", "http://127.1.2.3/a",
                         "http://localhost/a", "http://[::1]:9/a"}) {
    EXPECT_TRUE(check_download_url(ok, "a package").ok()) << ok;
  }
  auto plain = check_download_url("http://files.example/a", "a package");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().chain_text(),
            "a package is only downloaded over https unless its host is a loopback address");
  EXPECT_FALSE(check_download_url("http://10.0.0.1/a", "a package").ok());
  EXPECT_FALSE(check_download_url("ftp://files.example/a", "a package").ok());
}

TEST(CheckDownloadUrl, EightKibibytesAtMost) {
  std::string url = "https://files.example/";
  url.append(kMaxDownloadUrlBytes - url.size(), 'a');
  EXPECT_TRUE(check_download_url_length(url, "a package").ok());
  EXPECT_TRUE(check_download_url(url, "a package").ok());
  url += 'a';
  for (const Status& refused : {check_download_url_length(url, "a package"), check_download_url(url, "a package")}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain_text(),
              "the URL of a package is 8193 bytes long, more than the 8192 bytes accepted");
  }
}

struct Collected {
  std::vector<std::size_t> batches;
  std::string bytes;
};

Task<Status> keep_batch(Collected& into, std::string batch) {
  into.batches.push_back(batch.size());
  into.bytes += batch;
  co_return Status();
}

TEST(StreamVerifiedDownload, BatchesHoldTheWholeBodyAndTheLimitCountsItFromTheStart) {
  auto rt = std::move(*Runtime::create({2, 2}));
  auto server = testing::HttpsTestServer::plain();
  std::string body(2 * kDownloadBatchBytes + 12345, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  server->respond_with(testing::ScriptedReply{200, body});
  auto fetch = [&](std::uint64_t limit, Collected& into) {
    const VerifiedDownload what{"update", "an update", std::chrono::seconds(60), limit};
    DownloadSink sink = [&into](std::string batch) { return keep_batch(into, std::move(batch)); };
    return testing::block(*rt, stream_verified_download(server->url("/u"), sha256_hex(body), what, sink));
  };

  Collected whole;
  Status fits = fetch(body.size(), whole);
  ASSERT_TRUE(fits.ok()) << fits.error().report_text();
  EXPECT_EQ(whole.bytes, body);
  EXPECT_GE(whole.batches.size(), 3u);
  for (std::size_t size : whole.batches) EXPECT_LE(size, kDownloadBatchBytes);

  // Past the first batches the error still names the download's own limit.
  Collected cut;
  Status over = fetch(body.size() - 1, cut);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().chain_text(),
            fmt::format("reading update body: response body from 127.0.0.1:{} exceeds {} bytes", server->port(),
                        body.size() - 1));
  EXPECT_LT(cut.bytes.size(), body.size());
}

TEST(StreamVerifiedDownload, LogsEveryTenthOfTheBody) {
  auto rt = std::move(*Runtime::create({2, 2}));
  auto server = testing::HttpsTestServer::plain();
  const std::string body(10 * kDownloadBatchBytes, 'u');
  server->respond_with(testing::ScriptedReply{200, body});
  log::CapturedLog log("info");
  const VerifiedDownload what{"update", "an update", std::chrono::seconds(60), body.size(), "vimo_agent::update"};
  Collected into;
  DownloadSink sink = [&into](std::string batch) { return keep_batch(into, std::move(batch)); };
  Status done = testing::block(*rt, stream_verified_download(server->url("/u"), sha256_hex(body), what, sink));
  ASSERT_TRUE(done.ok()) << done.error().report_text();
  std::vector<std::string> percents;
  for (const auto& line : testing::matching(log, "download progress")) {
    EXPECT_THAT(line, HasSubstr(" INFO download progress what=update percent="));
    EXPECT_THAT(line, HasSubstr(fmt::format("total_bytes={}", body.size())));
    const auto at = line.find("percent=") + 8;
    percents.push_back(line.substr(at, line.find(' ', at) - at));
  }
  EXPECT_EQ(percents, (std::vector<std::string>{"10", "20", "30", "40", "50", "60", "70", "80", "90", "100"}));
  // The lines carry the download's own target.
  std::size_t targeted = 0;
  for (const auto& line : log.buffer_lines()) {
    if (line.find("download progress") == std::string::npos) continue;
    EXPECT_THAT(line, HasSubstr("vimo_agent::update"));
    ++targeted;
  }
  EXPECT_EQ(targeted, percents.size());
}

// A server whose answers are scripted per path; every other path is a 404.
struct Hop {
  std::string target;
  testing::ScriptedReply reply;
};

class DownloadRedirects : public ::testing::Test {
 protected:
  void serve(std::vector<Hop> hops) {
    server_->respond([hops = std::move(hops)](const testing::RecordedRequest& r) {
      for (const auto& hop : hops) {
        if (hop.target == r.target) return hop.reply;
      }
      return testing::ScriptedReply{404, "not found"};
    });
  }
  static testing::ScriptedReply redirect(unsigned status, std::string location) {
    return testing::ScriptedReply{status, "moved", {{"Location", std::move(location)}}};
  }
  Status fetch(const std::string& target, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    got_ = Collected{};
    const VerifiedDownload what{"update", "an update", limit, 1 << 20};
    DownloadSink sink = [this](std::string batch) { return keep_batch(got_, std::move(batch)); };
    return testing::block(*rt_, stream_verified_download(server_->url(target), sha256_hex(body_), what, sink));
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.target);
    return out;
  }

  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
  std::unique_ptr<testing::HttpsTestServer> server_ = testing::HttpsTestServer::plain();
  std::string body_ = "the final body";
  Collected got_;
};

TEST_F(DownloadRedirects, EachRedirectKindIsFollowedAndTheDigestIsOfTheFinalBody) {
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    serve({{"/first", redirect(status, "second?x=1")},
           {"/second?x=1", redirect(302, server_->url("/final"))},
           {"/final", testing::ScriptedReply{200, body_}}});
    Status done = fetch("/first");
    ASSERT_TRUE(done.ok()) << status << ": " << done.error().chain_text();
    EXPECT_EQ(got_.bytes, body_) << status;
  }
  const std::vector<std::string> asked = targets();
  ASSERT_EQ(asked.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(asked.end() - 3, asked.end()),
            (std::vector<std::string>{"/first", "/second?x=1", "/final"}));
}

TEST_F(DownloadRedirects, TenRedirectsAreFollowedAndAnEleventhIsRefused) {
  std::vector<Hop> hops;
  for (int i = 0; i < 11; ++i) hops.push_back({"/" + std::to_string(i), redirect(302, "/" + std::to_string(i + 1))});
  hops.push_back({"/11", testing::ScriptedReply{200, body_}});
  serve(hops);
  EXPECT_TRUE(fetch("/1").ok());
  Status refused = fetch("/0");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain_text(), "downloading update from " + server_->url("/0") + ": more than 10 redirects");
  EXPECT_TRUE(got_.bytes.empty());
}

TEST_F(DownloadRedirects, EveryHopIsHeldToTheRulesOfTheFirst) {
  struct Case {
    const char* name;
    testing::ScriptedReply first;
    std::string error;  // after "downloading update from <first URL>: "
  };
  const Case cases[] = {
      {"plain http to a remote host", redirect(302, "http://files.example/agent"),
       "redirected to http://files.example/agent: an update is only downloaded over https unless its host is a "
       "loopback address"},
      {"another scheme", redirect(307, "ftp://files.example/agent"),
       "redirected to ftp://files.example/agent: invalid URL \"ftp://files.example/agent\": unsupported scheme "
       "\"ftp\""},
      {"no Location", testing::ScriptedReply{302, "moved"}, "HTTP status 302 Found without a Location header"},
  };
  for (const auto& c : cases) {
    serve({{"/first", c.first}});
    Status refused = fetch("/first");
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().plain_text(), "downloading update from " + server_->url("/first")) << c.name;
    EXPECT_THAT(refused.error().chain_text(), HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(got_.bytes.empty()) << c.name;
  }
  // A hop that answers with an error status is named by its own URL.
  serve({{"/first", redirect(302, "/gone")}});
  Status gone = fetch("/first");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().plain_text(), "update download returned an error status for " + server_->url("/gone"));
}

TEST_F(DownloadRedirects, OneTimeLimitCoversEveryHop) {
  // Each hop alone is well inside the limit; the three together are not.
  auto slow = [](testing::ScriptedReply reply) {
    return [reply](const testing::RecordedRequest&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return reply;
    };
  };
  auto hop_a = slow(redirect(302, "/b"));
  auto hop_b = slow(redirect(302, "/c"));
  auto hop_c = slow(testing::ScriptedReply{200, body_});
  server_->respond([hop_a, hop_b, hop_c](const testing::RecordedRequest& r) {
    if (r.target == "/a") return hop_a(r);
    if (r.target == "/b") return hop_b(r);
    return hop_c(r);
  });
  Status late = fetch("/a", std::chrono::milliseconds(1000));
  ASSERT_FALSE(late.ok());
  EXPECT_THAT(late.error().chain_text(), HasSubstr("timed out"));
  EXPECT_TRUE(got_.bytes.empty());
}

}  // namespace
}  // namespace vimo
