// Software, service, scheduled-task, user and process records.
#include "shared/records/software.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/shared/records/record_cases.h"

namespace vimo::rtest {
namespace {

json::UtcTime sample_time() { return json::utc_time_from_fields(2026, 12, 14, 13, 13, 6, 500000000); }

TEST(SoftwareRecords, WrittenText) {
  SoftwareSnapshot sw{"mac-mini",
                      OsFamily::Macos,
                      "14.5",
                      "0.1.0",
                      sample_time(),
                      {{"Safari", "17.5", "Apple", "2024-05-13", "/Applications/Safari.app"},
                       {"Tool", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}};
  expect_golden(sw, R"({"hostname":"mac-mini","os":"macos","os_version":"14.5","agent_version":"0.1.0",)"
                    R"("captured_at":"2026-12-14T13:13:06.500Z","installed_apps":[)"
                    R"({"name":"Safari","version":"17.5","publisher":"Apple","install_date":"2024-05-13",)"
                    R"("install_location":"/Applications/Safari.app"},)"
                    R"({"name":"Tool","version":null,"publisher":null,"install_date":null,"install_location":null}]})");

  ServiceSnapshot services{
      "h",
      OsFamily::Macos,
      "14",
      "0.1.0",
      sample_time(),
      {{"com.apple.sshd", "Remote Login", ServiceStatus::StartPending, ServiceStartType::Manual, "ssh"},
       {"x", std::nullopt, ServiceStatus::Unknown, ServiceStartType::Disabled, std::nullopt}}};
  expect_golden(
      services,
      R"({"hostname":"h","os":"macos","os_version":"14","agent_version":"0.1.0",)"
      R"("captured_at":"2026-12-14T13:13:06.500Z","services":[)"
      R"({"name":"com.apple.sshd","display_name":"Remote Login","status":"start_pending","start_type":"manual","description":"ssh"},)"
      R"({"name":"x","display_name":null,"status":"unknown","start_type":"disabled","description":null}]})");
  expect_golden(ServiceSnapshot{"h", OsFamily::Macos, "14", "0.1.0", sample_time(), {}},
                R"({"hostname":"h","os":"macos","os_version":"14","agent_version":"0.1.0",)"
                R"("captured_at":"2026-12-14T13:13:06.500Z","services":[]})");

  ScheduledTaskSnapshot tasks{"h",
                              OsFamily::Macos,
                              "14",
                              "0.1.0",
                              sample_time(),
                              {{"com.example.backup", "/Library/LaunchDaemons/b.plist", ScheduledTaskState::Running,
                                json::utc_time_from_fields(2026, 12, 14, 1, 0, 0),
                                json::utc_time_from_fields(2026, 12, 15, 1, 0, 0), "0", "admin", "nightly"},
                               {"t", std::nullopt, ScheduledTaskState::Disabled, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt}}};
  expect_golden(tasks, R"({"hostname":"h","os":"macos","os_version":"14","agent_version":"0.1.0",)"
                       R"("captured_at":"2026-12-14T13:13:06.500Z","tasks":[)"
                       R"({"name":"com.example.backup","path":"/Library/LaunchDaemons/b.plist","status":"running",)"
                       R"("last_run_at":"2026-12-14T01:00:00Z","next_run_at":"2026-12-15T01:00:00Z","last_result":"0",)"
                       R"("author":"admin","description":"nightly"},)"
                       R"({"name":"t","path":null,"status":"disabled","last_run_at":null,"next_run_at":null,)"
                       R"("last_result":null,"author":null,"description":null}]})");

  expect_golden(OsUser{"alice", true}, R"({"username":"alice","is_current":true})");
  expect_golden(
      ProcessInfo{4294967295u, "launchd", "/sbin/launchd", {"/sbin/launchd", "-s"}, 1.5f, 18446744073709551615ull, "R"},
      R"({"pid":4294967295,"name":"launchd","exe":"/sbin/launchd","cmd":["/sbin/launchd","-s"],)"
      R"("cpu_percent":1.5,"memory_bytes":18446744073709551615,"status":"R"})");
  // No executable, empty command line, a load that is not a number.
  EXPECT_EQ(json::to_json_string(ProcessInfo{7, "zombie", std::nullopt, {}, std::nanf(""), 0, "Z"}),
            R"({"pid":7,"name":"zombie","exe":null,"cmd":[],"cpu_percent":null,"memory_bytes":0,"status":"Z"})");
}

const std::string kHead =
    R"("hostname":"h","os":"macos","os_version":"14","agent_version":"0.1.0","captured_at":"2026-12-14T13:13:06Z")";

TEST(SoftwareRecords, Reading) {
  run_cases({
      as<SoftwareSnapshot>("empty list", "{" + kHead + R"(,"installed_apps":[]})",
                           "{" + kHead + R"(,"installed_apps":[]})"),
      as<SoftwareSnapshot>(
          "array", R"(["h","macos","14","0.1.0","2026-12-14T13:13:06Z",[["a",null,null,null,null]]])",
          "{" + kHead +
              R"(,"installed_apps":[{"name":"a","version":null,"publisher":null,"install_date":null,"install_location":null}]})"),
      as<SoftwareSnapshot>("array of five", R"(["h","macos","14","0.1.0","2026-12-14T13:13:06Z"])",
                           "error: invalid length 5, expected struct SoftwareSnapshot with 6 elements"),
      as<SoftwareSnapshot>("no list", "{" + kHead + "}", "error: missing field `installed_apps`"),
      as<SoftwareSnapshot>("list for the host name", "[[]]", "error: invalid type: sequence, expected a string"),
      as<SoftwareSnapshot>("null", "null", "error: invalid type: null, expected struct SoftwareSnapshot"),

      as<InstalledApp>("name only", R"({"name":"a"})",
                       R"({"name":"a","version":null,"publisher":null,"install_date":null,"install_location":null})"),
      as<InstalledApp>(
          "array", R"(["a","1.0",null,"2024-01-01",null])",
          R"({"name":"a","version":"1.0","publisher":null,"install_date":"2024-01-01","install_location":null})"),
      as<InstalledApp>("no name", "{}", "error: missing field `name`"),
      as<InstalledApp>("array of four", R"(["a",null,null,null])",
                       "error: invalid length 4, expected struct InstalledApp with 5 elements"),

      as<ServiceSnapshot>("empty list", "{" + kHead + R"(,"services":[]})", "{" + kHead + R"(,"services":[]})"),
      as<ServiceSnapshot>("array", R"(["h","macos","14","0.1.0","2026-12-14T13:13:06Z",[]])",
                          "{" + kHead + R"(,"services":[]})"),
      as<ServiceSnapshot>("array of five", R"(["h","macos","14","0.1.0","2026-12-14T13:13:06Z"])",
                          "error: invalid length 5, expected struct ServiceSnapshot with 6 elements"),
      as<ServiceSnapshot>("no list", "{" + kHead + "}", "error: missing field `services`"),
      as<ServiceSnapshot>("bad element",
                          "{" + kHead + R"(,"services":[{"name":"s","status":"Running","start_type":"manual"}]})",
                          "error: unknown variant `Running`, expected one of `running`, `stopped`, `paused`, "
                          "`start_pending`, `stop_pending`, `unknown`"),
      as<ServiceInfo>("required only", R"({"start_type":"boot","status":"paused","name":"s"})",
                      R"({"name":"s","display_name":null,"status":"paused","start_type":"boot","description":null})"),
      as<ServiceInfo>(
          "array", R"(["s",null,"stopped","system",null])",
          R"({"name":"s","display_name":null,"status":"stopped","start_type":"system","description":null})"),
      as<ServiceInfo>("missing status and start type", R"({"name":"s"})", "error: missing field `status`"),
      as<ServiceInfo>("display name twice, first null",
                      R"({"name":"s","display_name":null,"display_name":"x","status":"paused","start_type":"boot"})",
                      "error: duplicate field `display_name`"),
      as<ServiceInfo>("index for status", R"({"name":"s","status":5,"start_type":"boot"})",
                      "error: invalid type: integer `5`, expected string or map"),

      as<ScheduledTaskSnapshot>("empty list", "{" + kHead + R"(,"tasks":[]})", "{" + kHead + R"(,"tasks":[]})"),
      as<ScheduledTaskSnapshot>("array", R"(["h","macos","14","0.1.0","2026-12-14T13:13:06Z",[]])",
                                "{" + kHead + R"(,"tasks":[]})"),
      as<ScheduledTaskSnapshot>("array of five", R"(["h","macos","14","0.1.0","2026-12-14T13:13:06Z"])",
                                "error: invalid length 5, expected struct ScheduledTaskSnapshot with 6 elements"),
      as<ScheduledTaskSnapshot>("no list", "{" + kHead + "}", "error: missing field `tasks`"),
      as<ScheduledTaskInfo>("no times", R"({"name":"t","status":"queued"})",
                            R"({"name":"t","path":null,"status":"queued","last_run_at":null,"next_run_at":null,)"
                            R"("last_result":null,"author":null,"description":null})"),
      as<ScheduledTaskInfo>(
          "offset time", R"({"name":"t","status":"ready","last_run_at":"2026-12-14T15:13:06+02:00"})",
          R"({"name":"t","path":null,"status":"ready","last_run_at":"2026-12-14T13:13:06Z","next_run_at":null,)"
          R"("last_result":null,"author":null,"description":null})"),
      as<ScheduledTaskInfo>("not a time", R"({"name":"t","status":"ready","next_run_at":"tomorrow"})",
                            "error: input contains invalid characters"),
      as<ScheduledTaskInfo>("no name, no status", R"({"path":"/p"})", "error: missing field `name`"),
      as<ScheduledTaskInfo>(
          "array", R"(["t",null,"unknown",null,"2026-12-15T01:00:00Z",null,null,null])",
          R"({"name":"t","path":null,"status":"unknown","last_run_at":null,"next_run_at":"2026-12-15T01:00:00Z",)"
          R"("last_result":null,"author":null,"description":null})"),
      as<ScheduledTaskInfo>("array of seven", R"(["t",null,"ready",null,null,null,null])",
                            "error: invalid length 7, expected struct ScheduledTaskInfo with 8 elements"),

      as<OsUser>("array", R"(["alice",true])", R"({"username":"alice","is_current":true})"),
      as<OsUser>("array of one", R"(["alice"])", "error: invalid length 1, expected struct OsUser with 2 elements"),
      as<OsUser>("array of three", R"(["alice",true,1])", "error: invalid length 3, expected 2 elements in sequence"),
      as<OsUser>("no is_current", R"({"username":"alice"})", "error: missing field `is_current`"),
      as<OsUser>("Username in other case", R"({"Username":"alice","is_current":false})",
                 "error: missing field `username`"),

      as<ProcessInfo>("integer load, null exe",
                      R"({"pid":1,"name":"p","exe":null,"cmd":[],"cpu_percent":12,"memory_bytes":3,"status":"S"})",
                      R"({"pid":1,"name":"p","exe":null,"cmd":[],"cpu_percent":12.0,"memory_bytes":3,"status":"S"})"),
      as<ProcessInfo>(
          "array", R"([1,"p",null,["p","-x"],0.5,3,"S"])",
          R"({"pid":1,"name":"p","exe":null,"cmd":["p","-x"],"cpu_percent":0.5,"memory_bytes":3,"status":"S"})"),
      as<ProcessInfo>("array of six", R"([1,"p",null,[],0.5,3])",
                      "error: invalid length 6, expected struct ProcessInfo with 7 elements"),
      as<ProcessInfo>("null load", R"({"pid":1,"name":"p","cmd":[],"cpu_percent":null,"memory_bytes":3,"status":"S"})",
                      "error: invalid type: null, expected f32"),
      as<ProcessInfo>("negative pid", R"({"pid":-1,"name":"p","cmd":[],"cpu_percent":1,"memory_bytes":3,"status":"S"})",
                      "error: invalid value: integer `-1`, expected u32"),
      as<ProcessInfo>("pid beyond u32",
                      R"({"pid":4294967296,"name":"p","cmd":[],"cpu_percent":1,"memory_bytes":3,"status":"S"})",
                      "error: invalid value: integer `4294967296`, expected u32"),
      as<ProcessInfo>("number in the command line",
                      R"({"pid":1,"name":"p","cmd":[1],"cpu_percent":1,"memory_bytes":3,"status":"S"})",
                      "error: invalid type: integer `1`, expected a string"),
      as<ProcessInfo>(
          "exe twice",
          R"({"pid":1,"exe":null,"exe":"/x","name":"p","cmd":[],"cpu_percent":1,"memory_bytes":3,"status":"S"})",
          "error: duplicate field `exe`"),
      as<ProcessInfo>("first missing after pid and name", R"({"pid":1,"name":"p","status":"S"})",
                      "error: missing field `cmd`"),
  });
}

}  // namespace
}  // namespace vimo::rtest
