// The operator's log request: the lines after `since`, the bundle, and the response without an
// archive when the bundle fails.
#include "src/admin/log_bundle.h"

#include <gtest/gtest.h>

#include "src/admin/terminal_input.h"
#include "src/logging/logging.h"
#include "src/platform/process.h"

#include "tests/support/admin_test_util.h"
#include "tests/support/session_control_test_util.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using testing::block;

using testing::events;

class LogRequestTest : public ::testing::Test {
 protected:
  LogRequestTest() : buffer_([this] { return next_time_; }) {
    for (int i = 0; i < 3; ++i) {
      next_time_ = LogTime(std::chrono::seconds(1'700'000'000 + i));
      buffer_.append(fmt::format("line {}\n", i));
    }
    testing::write_file(dir_ / "vimo-agent.log", "from the file\n");
  }

  agent::RemoteDesktopLogsResponse request(std::optional<json::UtcTime> since, LogRequestOptions options) {
    testing::ReportCollector reports(*rt_);
    options.buffer = &buffer_;
    server::RemoteDesktopLogsRequest command{.request_id = "r-1", .since = since};
    EXPECT_TRUE(
        block(*rt_, handle_logs_request(command, "dev-1", reports.sender(), rt_->blocking_pool(), options)).ok());
    reports.drain();
    EXPECT_EQ(reports.reports().size(), 1u);
    return std::get<agent::RemoteDesktopLogsResponse>(reports.reports().at(0));
  }
  LogRequestOptions files() {
    LogRequestOptions o;
    o.bundle.base_files = {dir_ / "vimo-agent.log"};
    return o;
  }

  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create({2, 2}));
  testing::TempDir dir_;
  LogTime next_time_;
  LogBuffer buffer_;
};

TEST_F(LogRequestTest, SendsTheLinesAfterSinceAndABundleThatUnzips) {
  log::CapturedLog log("vimo_agent::run=info");
  // `since` equal to the second line's time leaves it out.
  auto response = request(json::UtcTime{1'700'000'001, 0}, files());
  ASSERT_EQ(response.lines.size(), 1u);
  EXPECT_NE(response.lines[0].find("line 2"), std::string::npos);
  EXPECT_EQ(response.request_id, "r-1");
  ASSERT_TRUE(response.archive_base64.has_value());
  auto zip = base64_decode_canonical(*response.archive_base64);
  ASSERT_TRUE(zip.ok());
  testing::write_file(dir_ / "bundle.zip", *zip);
  auto tested = process::run(process::Command::captured("unzip", {"-t", (dir_ / "bundle.zip").string()}));
  ASSERT_TRUE(tested.ok());
  EXPECT_TRUE(tested->status.success()) << tested->out << tested->err;
  EXPECT_NE(tested->out.find("vimo-agent.log"), std::string::npos) << tested->out;
  EXPECT_EQ(events(log), std::vector<std::string>{R"(INFO sent agent log bundle to server request_id="r-1" count=1)"});

  EXPECT_EQ(request(std::nullopt, files()).lines.size(), 3u);
  auto later = request(json::UtcTime{1'800'000'000, 0}, files());
  EXPECT_TRUE(later.lines.empty());
  EXPECT_TRUE(later.archive_base64.has_value());
}

TEST_F(LogRequestTest, AFailedBundleLeavesOutTheArchiveButNotTheLines) {
  log::CapturedLog log("vimo_agent::run=info");
  LogRequestOptions failing = files();
  failing.encode = [](std::vector<std::string>) -> Result<std::string> { return error_from_message("disk gone"); };
  auto response = request(std::nullopt, failing);
  EXPECT_EQ(response.lines.size(), 3u);
  EXPECT_FALSE(response.archive_base64.has_value());
  EXPECT_EQ(agent_message_to_string(AgentMessage(response)).find("archive_base64"), std::string::npos);

  LogRequestOptions throwing = files();
  throwing.encode = [](std::vector<std::string>) -> Result<std::string> { throw std::runtime_error("boom"); };
  EXPECT_FALSE(request(std::nullopt, throwing).archive_base64.has_value());
  EXPECT_EQ(events(log),
            (std::vector<std::string>{R"(WARN failed to build agent log bundle request_id="r-1" error=disk gone)",
                                      R"(INFO sent agent log bundle to server request_id="r-1" count=3)",
                                      R"(WARN agent log bundle task failed request_id="r-1" error=boom)",
                                      R"(INFO sent agent log bundle to server request_id="r-1" count=3)"}));
}

}  // namespace
}  // namespace vimo
