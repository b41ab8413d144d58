#include "src/admin/package_install.h"

#include <filesystem>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/sha256.h"
#include "src/logging/logging.h"

#include "tests/support/https_test_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vimo::package {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using vimo::testing::HttpsTestServer;
using vimo::testing::read_file;
using vimo::testing::ScopedEnv;
using vimo::testing::ScriptedReply;
using vimo::testing::TempDir;
using vimo::testing::TestCa;
using vimo::testing::write_file;

// The sanitised name after the "vimo-package-{uuid}-" prefix.
std::string name_part(const std::string& local) {
  static const std::regex pattern(
      "vimo-package-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-(.*)");
  std::smatch m;
  if (!std::regex_match(local, m, pattern)) return "<no match: " + local + ">";
  return m[1];
}

TEST(PackageLocalName, LastPathSegmentCleanedOrTheFallback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/dl/My%20App.pkg?token=1#x", "My_20App.pkg"},
      {"https://h.example/", "package.bin"},
      {"https://h.example", "package.bin"},
      {"https://h.example/dl/", "package.bin"},
      {"https://h.example/dl/%20", "_20"},
      {"https://h.example/dl/   ", "package.bin"},
      {"https://h.example/dl/..", "package.bin"},
      {"https://h.example/dl/.", "package.bin"},
      {"https://h.example/dl/ tool-1.2_b.dmg ", "tool-1.2_b.dmg"},
      {"https://h.example/dl/\xc3\xa9t\xc3\xa9.pkg", "_t_.pkg"},
      {"https://h.example/dl/a\\b$c.pkg", "a_b_c.pkg"},
      {"not a url", "package.bin"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(name_part(package_local_name(url)), expected) << url;
  EXPECT_NE(package_local_name("https://h.example/a.pkg"), package_local_name("https://h.example/a.pkg"));
}

class PackageDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "ca.pem", ca_.cert_pem());
    server_.respond([this](const vimo::testing::RecordedRequest& r) {
      if (r.target == "/dl/tool.pkg") return ScriptedReply{200, body_};
      return ScriptedReply{404, "not found"};
    });
  }
  Status install(const std::string& url, const std::string& sha256) {
    PackageOptions options;
    options.directory = store_.path();
    options.timeout = std::chrono::milliseconds(5000);
    return runtime_->block_on(install_package(runtime_->blocking_pool(), url, sha256, {"--quiet"}, options));
  }
  std::vector<fs::path> stored() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(store_.path())) out.push_back(e.path());
    return out;
  }

  TempDir dir_;
  TempDir store_;
  TestCa ca_ = TestCa::create();
  HttpsTestServer server_{ca_.issue_server()};
  ScopedEnv extra_ca_{"VIMO_EXTRA_CA_CERT", (dir_ / "ca.pem").string()};
  std::string body_ = "package bytes";
  std::unique_ptr<Runtime> runtime_ = std::move(*Runtime::create({2, 2}));
};

TEST_F(PackageDownload, VerifiedPackageIsStoredAndDeploymentIsRefused) {
  std::string upper = sha256_hex(body_);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  log::CapturedLog log;
  for (int i = 0; i < 2; ++i) {
    auto done = install(server_.url("/dl/tool.pkg"), upper);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().chain_text(), "package deployment is only implemented for the Windows agent today");
  }
  const auto files = stored();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(name_part(f.filename().string()), "tool.pkg");
    EXPECT_EQ(read_file(f), body_);
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  bool logged = false;
  for (const auto& line : log.lines())
    logged = logged || line.find("downloaded and verified package") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(PackageDownload, WithoutADirectoryThePackageGoesToTmpdir) {
  ScopedEnv tmpdir("TMPDIR", store_.path().string());
  PackageOptions options;
  options.timeout = std::chrono::milliseconds(5000);
  auto done = runtime_->block_on(
      install_package(runtime_->blocking_pool(), server_.url("/dl/tool.pkg"), sha256_hex(body_), {}, options));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().chain_text(), std::string(kDeploymentUnsupported));
  const auto files = stored();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(name_part(files[0].filename().string()), "tool.pkg");
  EXPECT_EQ(read_file(files[0]), body_);
}

TEST_F(PackageDownload, ABodyOfManyPiecesIsStoredWhole) {
  body_.clear();
  for (int i = 0; body_.size() < 3 * 1'048'576 + 5; ++i) body_ += std::to_string(i);
  auto done = install(server_.url("/dl/tool.pkg"), sha256_hex(body_));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().chain_text(), std::string(kDeploymentUnsupported));
  const auto files = stored();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]), body_);
}

TEST_F(PackageDownload, FailuresKeepTheirTextsAndStoreNothing) {
  const std::string good = sha256_hex(body_);
  const std::string url = server_.url("/dl/tool.pkg");

  auto blank = install(url, good + "\n");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().chain_text(), "package sha256 mismatch: expected " + good + "\n, got " + good);

  auto wrong = install(url, std::string(64, '0'));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().chain_text(), "package sha256 mismatch: expected " + std::string(64, '0') + ", got " + good);

  const std::string missing_url = server_.url("/dl/missing.pkg");
  auto missing = install(missing_url, good);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain_text(),
            "package download returned an error status for " + missing_url + ": HTTP status 404 Not Found");

  EXPECT_TRUE(stored().empty());
}

TEST_F(PackageDownload, PlainHttpOnlyFromALoopbackHost) {
  auto plain = install("http://files.example/dl/tool.pkg", sha256_hex(body_));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().chain_text(),
            "downloading package from http://files.example/dl/tool.pkg: a package is only downloaded over https "
            "unless its host is a loopback address");

  auto local = HttpsTestServer::plain();
  local->respond_with(ScriptedReply{200, body_});
  auto done = install(local->url("/p.pkg"), sha256_hex(body_));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().chain_text(), std::string(kDeploymentUnsupported));
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(PackageDownload, UnreachableAndTruncatedDownloads) {
  auto refused = install("https://127.0.0.1:1/dl/tool.pkg", sha256_hex(body_));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().chain_text(),
              ::testing::StartsWith("downloading package from https://127.0.0.1:1/dl/tool.pkg: "));

  ScriptedReply cut{200, body_};
  cut.truncate_body_at = 3;
  server_.respond_with(cut);
  auto truncated = install(server_.url("/dl/tool.pkg"), sha256_hex(body_));
  ASSERT_FALSE(truncated.ok());
  EXPECT_THAT(truncated.error().chain_text(), ::testing::StartsWith("reading package body: "));
  EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace vimo::package
