// The dispatcher hands the maintenance commands to their handlers. Only cases that stay on this
// machine: refusals before any download, and a Wake-on-LAN refused before any socket.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/service/dispatch.h"

#include "tests/support/block.h"
#include "tests/support/eventually.h"
#include "tests/support/maintenance_test_util.h"
#include "tests/support/queued_dispatch_test.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

using ::testing::ElementsAre;

class MaintenanceDispatch : public testing::QueuedDispatchTest {
 protected:
  SelfMaintenance& self() override { return self_; }

  testing::ExitRecordingSelf self_{queue_.second};
};

TEST_F(MaintenanceDispatch, TheFourKindsReachTheirHandlers) {
  ASSERT_TRUE(handle_text(R"({"type":"update","url":"http://files.example/a","build_id":"b","sha256":"ab"})").ok());
  ASSERT_TRUE(handle_text(R"({"type":"wake_on_lan","target_device_id":"pc","mac":"xyz"})").ok());
  // The package download runs as a task of its own: its report follows once it is done.
  ASSERT_TRUE(
      handle_text(R"({"type":"install_package","job_id":"j","url":"http://files.example/p","sha256":"ab"})").ok());
  std::vector<std::string> reports = testing::queued_reports(queue_.second);
  (void)testing::eventually([&] {
    for (auto& r : testing::queued_reports(queue_.second)) reports.push_back(std::move(r));
    return reports.size() >= 6;
  });
  ASSERT_EQ(reports.size(), 6u);
  // The update and the package download run as tasks: each kind keeps its own order.
  std::vector<std::string> update, others;
  for (auto& r : reports) (testing::report_type(r).starts_with("update_") ? update : others).push_back(r);
  ASSERT_EQ(update.size(), 4u);
  EXPECT_THAT(update[0], ::testing::HasSubstr(R"("step":"accepted")"));
  EXPECT_THAT(update[1], ::testing::HasSubstr(R"("step":"downloading")"));
  EXPECT_THAT(update[2], ::testing::HasSubstr(R"("step":"recovery")"));
  EXPECT_THAT(update[3],
              ::testing::StartsWith(R"({"type":"update_result","device_id":"dev-1","build_id":"b","success":false,)"));
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(
      others[0],
      R"({"type":"wake_on_lan_result","device_id":"dev-1","target_device_id":"pc","mac":"xyz","success":false,"message":"WoL failed for pc (MAC xyz): invalid MAC address: xyz"})");
  EXPECT_THAT(others[1],
              ::testing::StartsWith(R"({"type":"install_package_result","device_id":"dev-1","job_id":"j",)"));
  EXPECT_EQ(self_.exit_status, -1);
}

}  // namespace
}  // namespace vimo
