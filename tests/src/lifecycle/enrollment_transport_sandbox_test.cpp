// Where enrollment sends its one-time code, on the simulated Mac: never in the clear to another
// machine.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>

#include <gtest/gtest.h>

#include "src/lifecycle/enrollment.h"
#include "src/platform/frameworks/sysctl_standin.h"

#include "tests/support/sandbox_hosts.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

using namespace std::chrono_literals;

TEST(EnrollmentTransport, TheCodeGoesInTheClearOnlyToThisMachine) {
  testing::add_other_host_name();
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "standin" / "sysctl");
  testing::write_file(dir / "standin" / "sysctl" / "kern.osproductversion", "14.5");
  frameworks::sysctl_standin::ScopedDirectory standin(dir / "standin");
  testing::write_file(dir / "sw_vers", "#!/bin/sh\necho 14.5\n");
  ::chmod((dir / "sw_vers").c_str(), 0755);
  testing::ScopedEnv no_extra_ca("VIMO_EXTRA_CA_CERT", std::nullopt);

  testing::TestManagementServer server;
  std::atomic<int> requests{0};
  server.on_http([&](const std::string&, const std::string&, const std::string&) {
    ++requests;
    return testing::TestManagementServer::HttpReply{
        200, R"({"device_id":"dev-1","device_token":"tok","heartbeat_interval_secs":30})"};
  });
  auto runtime = std::move(*Runtime::create({2, 2}));
  const std::string port = std::to_string(server.port());

  struct Case {
    std::string server;
    bool sent;
  };
  const Case cases[] = {
      {"http://localhost:" + port, true},
      {std::string("http://") + testing::kOtherHostName + ":" + port + "/", false},
      {std::string("http://") + testing::kOtherHostName + ":" + port + "/rmm", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const auto conf = dir / ("conf" + std::to_string(n++));
    std::filesystem::create_directories(conf);
    EnrollmentEnvironment env;
    env.timeout = 10s;
    env.sw_vers = dir / "sw_vers";
    env.storage.keychain = conf / "System.keychain";
    env.blocking = &runtime->blocking_pool();
    std::FILE* out = std::tmpfile();
    env.out = out;
    const int before = requests.load();
    Status status = runtime->block_on(enroll_device(c.server, "ONE-TIME-CODE", conf / "agent.toml", "persistent", env));
    std::fclose(out);
    if (c.sent) {
      EXPECT_TRUE(status.ok()) << status.error().chain_text();
      EXPECT_EQ(requests.load(), before + 1);
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain_text(),
              "refusing " + redeem_url(c.server) +
                  ": the server is reached only over https, or over http to a loopback host");
    EXPECT_EQ(requests.load(), before);
    EXPECT_FALSE(std::filesystem::exists(conf / "agent.toml"));
  }
}

}  // namespace
}  // namespace vimo
