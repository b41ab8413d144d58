// A real snmpd for one test, on loopback (IPv4 and IPv6), with its configuration and persistent
// state in the test's own temporary directory: a v1/v2c community and v3 users without
// authentication, MD5/DES, SHA/AES-128, SHA-256/AES-192 and SHA-512/AES-256. Killed and reaped
// when the fixture goes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/platform/process.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo::inventory::test {

inline constexpr const char* kSysName = "vimo-test-router";
inline constexpr const char* kCommunity = "vimo-community-1";

struct SnmpUser {
  const char* name;
  const char* auth;  // protocol as the agent's configuration names it; null: none
  const char* auth_pass;
  const char* priv;
  const char* priv_pass;
};

inline constexpr SnmpUser kUsers[] = {
    {"u_none", nullptr, nullptr, nullptr, nullptr},
    {"u_md5", "MD5", "md5-auth-secret", "DES", "des-priv-secret"},
    {"u_sha", "SHA", "sha-auth-secret", "AES", "aes128-priv-secret"},
    {"u_sha256", "SHA-256", "sha256-auth-secret", "AES-192", "aes192-priv-secret"},
    {"u_sha512", "SHA-512", "sha512-auth-secret", "AES-256", "aes256-priv-secret"},
};

// A free UDP port on loopback, as the kernel hands one out.
inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Snmpd {
 public:
  // On loopback at a free port; or, with `prefix` (e.g. "ip netns exec NAME"), at `address`:`port`
  // (and `address6` when given) wherever the prefix runs it.
  Snmpd() : Snmpd({}, "127.0.0.1", "::1", free_udp_port()) {}
  Snmpd(std::vector<std::string> prefix, std::string address, std::string address6, std::uint16_t port) : port_(port) {
    std::string agent_address = fmt::format("udp:{}:{}", address, port_);
    if (!address6.empty()) agent_address += fmt::format(",udp6:[{}]:{}", address6, port_);
    std::string conf = fmt::format(
        "agentAddress {}\n"
        "rocommunity {} default\n"
        "rocommunity6 {} default\n"
        "sysName {}\n"
        "sysLocation lab rack 7\n"
        "sysDescr Vimo test agent\n",
        agent_address, kCommunity, kCommunity, kSysName);
    for (const auto& u : kUsers) {
      if (u.auth == nullptr) {
        conf += fmt::format("createUser {}\nrouser {} noauth\n", u.name, u.name);
      } else {
        conf += fmt::format("createUser {} {} \"{}\" {} \"{}\"\nrouser {} priv\n", u.name, u.auth, u.auth_pass, u.priv,
                            u.priv_pass, u.name);
      }
    }
    vimo::testing::write_file(dir_ / "snmpd.conf", conf);
    std::vector<std::string> argv = prefix;
    const std::vector<std::string> daemon = {"/usr/sbin/snmpd",
                                             "-f",
                                             "-Lf",
                                             (dir_ / "snmpd.log").string(),
                                             "-C",
                                             "-c",
                                             (dir_ / "snmpd.conf").string(),
                                             "-p",
                                             (dir_ / "snmpd.pid").string(),
                                             "-M",
                                             "/nonexistent",
                                             "-m",
                                             ""};
    argv.insert(argv.end(), daemon.begin(), daemon.end());
    process::Command command =
        process::Command::captured(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    command.stdout_mode = process::Stdio::Null;
    command.stderr_mode = process::Stdio::Null;
    command.stdin_mode = process::Stdio::Null;
    command.env.emplace_back("SNMP_PERSISTENT_DIR", (dir_ / "persist").string());
    auto child = process::Child::spawn(command);
    if (child.ok()) child_.emplace(std::move(*child));
    // Ready once it answers a plain request.
    for (int i = 0; i < 100 && child_; ++i) {
      std::vector<std::string> probe_argv = prefix;
      const std::vector<std::string> get = {"/usr/bin/snmpget",
                                            "-v2c",
                                            "-c",
                                            kCommunity,
                                            "-r",
                                            "0",
                                            "-t",
                                            "0.2",
                                            "-On",
                                            fmt::format("{}:{}", address, port_),
                                            "1.3.6.1.2.1.1.5.0"};
      probe_argv.insert(probe_argv.end(), get.begin(), get.end());
      auto probe = vimo::testing::run_process(probe_argv, tool_env());
      last_probe_ = probe.err + probe.out;
      if (probe.status == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Snmpd() {
    if (child_) (void)child_->kill(SIGKILL);
  }
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;

  bool ready() const { return ready_; }
  // What the last readiness probe printed.
  const std::string& last_probe() const { return last_probe_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The environment the net-snmp tools need to leave the host's files alone.
  std::map<std::string, std::optional<std::string>> tool_env() const {
    return {{"SNMP_PERSISTENT_DIR", (dir_ / "client").string()}, {"MIBS", ""}, {"MIBDIRS", "/nonexistent"}};
  }

 private:
  vimo::testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<process::Child> child_;
  bool ready_ = false;
  std::string last_probe_;
};

}  // namespace vimo::inventory::test
