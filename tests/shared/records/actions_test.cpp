// Process and service actions (a nested union tagged by "kind") and the action member writers.
#include "shared/records/actions.h"

#include <gtest/gtest.h>

#include "tests/shared/records/record_cases.h"

namespace vimo::rtest {
namespace {

using explorer_action::ProcessForceKill;
using explorer_action::ProcessStop;
using explorer_action::ServiceForceKill;
using explorer_action::ServiceStop;

TEST(SystemExplorerAction, WrittenText) {
  expect_golden(SystemExplorerAction{ProcessStop{42}}, R"({"kind":"process_stop","pid":42})");
  expect_golden(SystemExplorerAction{ProcessForceKill{4294967295u}},
                R"({"kind":"process_force_kill","pid":4294967295})");
  expect_golden(SystemExplorerAction{ServiceStop{"com.apple.sshd"}},
                R"({"kind":"service_stop","name":"com.apple.sshd"})");
  expect_golden(SystemExplorerAction{ServiceForceKill{"a\"b"}}, R"({"kind":"service_force_kill","name":"a\"b"})");
}

TEST(SystemExplorerAction, Reading) {
  run_cases({
      as<SystemExplorerAction>("pid before kind", R"({"pid":42,"kind":"process_stop"})",
                               R"({"kind":"process_stop","pid":42})"),
      as<SystemExplorerAction>("kind as an index", R"({"kind":2,"name":"s"})", R"({"kind":"service_stop","name":"s"})"),
      as<SystemExplorerAction>("index zero", R"({"kind":0,"pid":1})", R"({"kind":"process_stop","pid":1})"),
      as<SystemExplorerAction>("index beyond the kinds", R"({"kind":4,"pid":1})",
                               "error: invalid value: integer `4`, expected variant index 0 <= i < 4"),
      as<SystemExplorerAction>("negative index", R"({"kind":-1,"pid":1})",
                               "error: invalid type: integer `-1`, expected variant identifier"),
      as<SystemExplorerAction>("fractional index", R"({"kind":1.0,"pid":1})",
                               "error: invalid type: floating point `1.0`, expected variant identifier"),
      as<SystemExplorerAction>("no kind", R"({"pid":1})", "error: missing field `kind`"),
      as<SystemExplorerAction>("kind twice", R"({"kind":"process_stop","kind":"process_stop","pid":1})",
                               "error: duplicate field `kind`"),
      as<SystemExplorerAction>("unknown kind", R"({"kind":"process_kill","pid":1})",
                               "error: unknown variant `process_kill`, expected one of `process_stop`, "
                               "`process_force_kill`, `service_stop`, `service_force_kill`"),
      as<SystemExplorerAction>("name but no pid", R"({"kind":"process_stop","name":"x"})",
                               "error: missing field `pid`"),
      as<SystemExplorerAction>("pid skipped for a service", R"({"kind":"service_stop","name":"s","pid":3})",
                               R"({"kind":"service_stop","name":"s"})"),
      as<SystemExplorerAction>("pid twice", R"({"kind":"process_force_kill","pid":1,"pid":2})",
                               "error: duplicate field `pid`"),
      as<SystemExplorerAction>("pid beyond u32", R"({"kind":"process_stop","pid":4294967296})",
                               "error: invalid value: integer `4294967296`, expected u32"),
      as<SystemExplorerAction>("negative pid", R"({"kind":"process_stop","pid":-5})",
                               "error: invalid value: integer `-5`, expected u32"),
      as<SystemExplorerAction>("string pid", R"({"kind":"process_stop","pid":"5"})",
                               "error: invalid type: string \"5\", expected u32"),
      as<SystemExplorerAction>("array form", R"(["service_force_kill","s"])",
                               R"({"kind":"service_force_kill","name":"s"})"),
      as<SystemExplorerAction>(
          "array without the member", R"(["process_stop"])",
          "error: invalid length 0, expected struct variant SystemExplorerAction::ProcessStop with 1 element"),
      as<SystemExplorerAction>(
          "array without the name", R"(["service_force_kill"])",
          "error: invalid length 0, expected struct variant SystemExplorerAction::ServiceForceKill with 1 element"),
      as<SystemExplorerAction>("array with two members", R"(["process_force_kill",1,2])",
                               "error: invalid length 2, expected 1 element in sequence"),
      as<SystemExplorerAction>("empty array", "[]", "error: missing field `kind`"),
      as<SystemExplorerAction>(
          "not an object", R"("process_stop")",
          "error: invalid type: string \"process_stop\", expected internally tagged enum SystemExplorerAction"),
      as<SystemExplorerAction>("null", "null",
                               "error: invalid type: null, expected internally tagged enum SystemExplorerAction"),
  });
}

TEST(ActionMembers, FieldWriters) {
  json::JsonWriter w;
  {
    json::ObjectWriter o(w);
    write_power_action_field(o, PowerAction::RestartService);
    write_system_explorer_action_field(o, SystemExplorerAction{ProcessStop{42}});
    write_step_status_field(o, StepStatus::Skipped);
    o.end();
  }
  EXPECT_EQ(w.view(), R"({"action":"restart_service","action":{"kind":"process_stop","pid":42},"status":"skipped"})");
}

}  // namespace
}  // namespace vimo::rtest
