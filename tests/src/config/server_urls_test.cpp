// The candidate server URLs and the local override file, in temporary directories (the tests run
// as root here).
#include "src/config/server_urls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/logging/logging.h"

#include "tests/support/config_test_util.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using testing::write_file_mode;

constexpr uid_t kNobody = 65534;

class ServerUrlOverrides : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  fs::path config_ = tmp_ / "agent.toml";
  fs::path file_ = tmp_ / "server-urls.override";
};

TEST_F(ServerUrlOverrides, LinesAreTrimmedAndCommentsSkipped) {
  write_file_mode(file_, "\n   # a comment\n  wss://a.example.test/ws  \r\n\xc2\xa0wss://b\xe3\x80\x80\nlast", 0600);
  EXPECT_EQ(load_server_url_overrides(config_),
            (std::vector<std::string>{"wss://a.example.test/ws", "wss://b", "last"}));
}

TEST_F(ServerUrlOverrides, UnusableFilesCountAsEmpty) {
  EXPECT_TRUE(load_server_url_overrides(config_).empty());  // missing
  write_file_mode(file_, "wss://ok\n\xff\n", 0600);
  EXPECT_TRUE(load_server_url_overrides(config_).empty());  // not UTF-8
  write_file_mode(file_, "wss://ok\n", 0666);
  {
    log::CapturedLog log("warn");
    EXPECT_TRUE(load_server_url_overrides(config_).empty());  // writable by others
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("ignoring server URL override file"), std::string::npos);
  }
  ::chmod(file_.c_str(), 0620);
  EXPECT_TRUE(load_server_url_overrides(config_).empty());  // writable by the group
  ::chmod(file_.c_str(), 0644);
  ::chown(file_.c_str(), kNobody, 0);
  EXPECT_TRUE(load_server_url_overrides(config_).empty());  // not root's
  ::chown(file_.c_str(), 0, 0);
  EXPECT_EQ(load_server_url_overrides(config_), std::vector<std::string>{"wss://ok"});
  fs::path real = tmp_ / "real";
  fs::rename(file_, real);
  fs::create_symlink(real, file_);
  EXPECT_TRUE(load_server_url_overrides(config_).empty());  // a link
  fs::remove(file_);
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_TRUE(load_server_url_overrides(config_).empty());  // a FIFO, without blocking
}

TEST(ServerUrls, CandidatesInOrderTrimmedWithoutRepeats) {
  testing::TempDir dir;
  testing::write_file(dir / "server-urls.override",
                      "# comment\r\n  https://c.example  \r\n\r\n   \n  # indented comment\nhttps://a.example\n"
                      "https://c.example\nhttps://d.example");
  AgentConfig c;
  c.server_url = "https://a.example ";  // as stored: not trimmed
  c.fallback_server_urls = {"https://a.example", " https://b.example\t", "", "https://b.example",
                            "\xc2\xa0https://c.example"};
  EXPECT_EQ(connect_candidates(c, dir / "agent.toml"),
            (std::vector<std::string>{"https://a.example ", "https://a.example", "https://b.example",
                                      "https://c.example", "https://d.example"}));
  // No override file, no fallbacks: only the server URL, even when empty.
  AgentConfig only;
  EXPECT_EQ(connect_candidates(only, dir / "missing" / "agent.toml"), std::vector<std::string>{""});
  EXPECT_EQ(candidate_list_text({"https://a", "https://b"}), R"(["https://a", "https://b"])");
}

}  // namespace
}  // namespace vimo
