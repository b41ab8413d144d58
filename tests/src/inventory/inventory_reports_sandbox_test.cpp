// The real agent's inventory and users reports on the simulated Mac, against the test management
// server: the machine's own memory, processors and interfaces, and the Mac's local users.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shared/messages/agent_message.h"
#include "src/config/config_file.h"

#include "tests/support/build_paths.h"
#include "tests/support/config_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_management_server.h"

namespace vimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `vimo-agent run`, killed when the object goes.
class Agent {
 public:
  Agent() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("VIMO_LOG", "info", 1);
      ::execl(vimo::testing::agent_binary(), vimo::testing::agent_binary(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

std::uint64_t mem_total_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (in >> key) {
    if (key == "MemTotal:") {
      in >> kib;
      return kib * 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

std::string sys_address(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/address");
  std::string mac;
  in >> mac;
  return mac;
}

TEST(InventoryReports, TheMachinesFiguresAndTheMacsUsers) {
  ASSERT_EQ(::geteuid(), 0u) << "runs on the simulated Mac as root";
  fs::create_directories("/var/lib/vimo-standin");
  vimo::testing::write_file("/var/lib/vimo-standin/users",
                            "root:*:0:0:System Administrator:/var/root:/bin/sh\n"
                            "_www:*:70:70:World Wide Web Server:/Library/WebServer:/usr/bin/false\n"
                            "alice:*:501:20:Alice:/Users/alice:/bin/zsh\n"
                            "bob:*:502:20:Bob:/Users/bob:/bin/zsh\n");
  vimo::testing::write_file("/var/lib/vimo-standin/console_user", "alice\n");

  vimo::testing::TestManagementServer server;
  ASSERT_TRUE(testing::save_service_config(server.base_url(), "inv-1", "tok-inv-1"));

  Agent agent;
  auto find = [&](std::string_view type) -> std::optional<std::string> {
    for (const auto& t : server.texts(0)) {
      if (vimo::testing::report_type(t) == type) return t;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(server.wait_until([&] { return find("os_users").has_value(); }, 40s));

  auto inventory = parse_agent_message(*find("inventory"));
  ASSERT_TRUE(inventory.ok());
  const auto& hw = std::get<agent::Inventory>(*inventory).hardware;
  EXPECT_EQ(hw.memory.total_bytes, mem_total_bytes());
  EXPECT_LE(hw.memory.available_bytes, hw.memory.total_bytes);
  EXPECT_GE(hw.cpu.logical_cores, 1u);
  EXPECT_FALSE(hw.disks.empty());
  bool loopback = false;
  for (const auto& nic : hw.nics) {
    if (nic.name == "lo") {
      loopback = std::find(nic.ip_addresses.begin(), nic.ip_addresses.end(), "127.0.0.1") != nic.ip_addresses.end();
    }
    if (nic.mac_address && fs::exists("/sys/class/net/" + nic.name)) {
      EXPECT_EQ(*nic.mac_address, sys_address(nic.name)) << nic.name;
    }
  }
  EXPECT_TRUE(loopback);
  const auto& services = std::get<agent::Inventory>(*inventory).services;
  ASSERT_TRUE(services.has_value());
  EXPECT_TRUE(services->services.empty());

  auto users = parse_agent_message(*find("os_users"));
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(std::get<agent::OsUsers>(*users).users, (std::vector<OsUser>{{"alice", true}, {"bob", false}}));
}

}  // namespace
}  // namespace vimo
