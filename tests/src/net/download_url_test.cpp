#include "src/net/download_url.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/runtime.h"
#include "src/base/sha256.h"
#include "src/config/server_urls.h"

#include "tests/support/block.h"
#include "tests/support/https_test_server.h"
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

}  // namespace
}  // namespace vimo
