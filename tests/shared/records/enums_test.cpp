// Every enumeration nested in messages: wire strings in declaration order, the round trip of each
// value, and the reading forms and errors they share.
#include <gtest/gtest.h>

#include "shared/records/actions.h"
#include "shared/records/input.h"
#include "shared/records/inventory.h"
#include "shared/records/network_discovery.h"
#include "shared/records/patch.h"
#include "shared/records/remote_desktop.h"
#include "shared/records/software.h"

#include "tests/shared/records/record_cases.h"

namespace vimo::rtest {
namespace {

// The wire strings of E joined by spaces, each value written and read back on the way.
template <class E>
std::string round_trip_all() {
  constexpr auto& table = json::tables::enum_table<E>;
  std::string joined;
  for (std::size_t i = 0; i < table.values.size(); ++i) {
    E v = table.values[i];
    std::string text = json::to_json_string(v);
    EXPECT_EQ(text, "\"" + std::string(table.wire[i]) + "\"");
    EXPECT_EQ(read<E>(text), v) << text;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(table.wire[i]);
  }
  return joined;
}

TEST(Enumerations, WireStringsInDeclarationOrder) {
  EXPECT_EQ(round_trip_all<VideoCodec>(), "h264_software h264_hardware h265_hardware vp9 av1");
  EXPECT_EQ(round_trip_all<RemoteDesktopCloseReason>(),
            "operator_closed agent_closed agent_disconnected server_shutdown protocol_error timeout "
            "codec_negotiation_failed ice_failed");
  EXPECT_EQ(round_trip_all<LinuxCaptureBackend>(), "auto drm_kms pipewire_portal screenshot_tool");
  EXPECT_EQ(round_trip_all<PointerButton>(), "none left middle right x1 x2");
  EXPECT_EQ(round_trip_all<KeyCode>(),
            "escape f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 tab caps_lock shift_left shift_right "
            "control_left control_right alt_left alt_right meta_left meta_right enter numpad_enter "
            "backspace delete insert home end page_up page_down arrow_up arrow_down arrow_left "
            "arrow_right print_screen scroll_lock pause num_lock context_menu printable");
  EXPECT_EQ(round_trip_all<OsFamily>(), "windows linux macos other");
  EXPECT_EQ(round_trip_all<DiskKind>(), "hdd ssd nvme unknown");
  EXPECT_EQ(round_trip_all<ServiceStatus>(), "running stopped paused start_pending stop_pending unknown");
  EXPECT_EQ(round_trip_all<ServiceStartType>(), "automatic manual disabled boot system unknown");
  EXPECT_EQ(round_trip_all<ScheduledTaskState>(), "ready running disabled queued unknown");
  EXPECT_EQ(round_trip_all<PatchSeverity>(), "critical high medium low unspecified");
  EXPECT_EQ(round_trip_all<PatchStatus>(), "missing installed failed");
  EXPECT_EQ(round_trip_all<PatchType>(), "os third_party");
  EXPECT_EQ(round_trip_all<PatchInstallStep>(), "accepted searching downloading installing reboot_pending");
  EXPECT_EQ(round_trip_all<SnmpVersion>(), "v1 v2c v3");
  EXPECT_EQ(round_trip_all<NetworkDiscoveryPhase>(), "validating host_detection complete");
  EXPECT_EQ(round_trip_all<NetworkDiscoverySource>(), "neighbor_cache tcp_connect icmp snmp");
  EXPECT_EQ(round_trip_all<NetworkDiscoveryOutcome>(), "succeeded partial failed cancelled unsupported_protocol");
  EXPECT_EQ(round_trip_all<PowerAction>(), "lock logoff reboot shutdown sleep sas restart_service");
  EXPECT_EQ(round_trip_all<UpdateStep>(),
            "accepted downloading verifying_sha256 staging stopping_service swapping_binary restarting "
            "reconnected health_check recovery");
  EXPECT_EQ(round_trip_all<StepStatus>(), "pending running succeeded failed skipped");

  static_assert(json::tables::enum_table<KeyCode>.values.size() == 42);
  static_assert(static_cast<int>(KeyCode::Printable) == 41);
  // The power action enumeration keeps the values the entry point relies on.
  static_assert(static_cast<int>(PowerAction::Lock) == 0 && static_cast<int>(PowerAction::Sas) == 5);
}

TEST(Enumerations, UnknownValueListsEveryWireString) {
  run_cases({
      as<VideoCodec>("codec", R"("H264_software")",
                     "error: unknown variant `H264_software`, expected one of `h264_software`, "
                     "`h264_hardware`, `h265_hardware`, `vp9`, `av1`"),
      as<RemoteDesktopCloseReason>("close reason", R"("closed")",
                                   "error: unknown variant `closed`, expected one of `operator_closed`, "
                                   "`agent_closed`, `agent_disconnected`, `server_shutdown`, `protocol_error`, "
                                   "`timeout`, `codec_negotiation_failed`, `ice_failed`"),
      as<LinuxCaptureBackend>("capture backend", R"("x11")",
                              "error: unknown variant `x11`, expected one of `auto`, `drm_kms`, "
                              "`pipewire_portal`, `screenshot_tool`"),
      as<PointerButton>("button name, not wire string", R"("Left")",
                        "error: unknown variant `Left`, expected one of `none`, `left`, `middle`, `right`, `x1`, `x2`"),
      as<KeyCode>("key", R"("F13")",
                  "error: unknown variant `F13`, expected one of `escape`, `f1`, `f2`, `f3`, `f4`, `f5`, `f6`, "
                  "`f7`, `f8`, `f9`, `f10`, `f11`, `f12`, `tab`, `caps_lock`, `shift_left`, `shift_right`, "
                  "`control_left`, `control_right`, `alt_left`, `alt_right`, `meta_left`, `meta_right`, "
                  "`enter`, `numpad_enter`, `backspace`, `delete`, `insert`, `home`, `end`, `page_up`, "
                  "`page_down`, `arrow_up`, `arrow_down`, `arrow_left`, `arrow_right`, `print_screen`, "
                  "`scroll_lock`, `pause`, `num_lock`, `context_menu`, `printable`"),
      as<OsFamily>("capital letter", R"("macOS")",
                   "error: unknown variant `macOS`, expected one of `windows`, `linux`, `macos`, `other`"),
      as<DiskKind>("upper case", R"("HDD")",
                   "error: unknown variant `HDD`, expected one of `hdd`, `ssd`, `nvme`, `unknown`"),
      as<ServiceStatus>("hyphen", R"("start-pending")",
                        "error: unknown variant `start-pending`, expected one of `running`, `stopped`, `paused`, "
                        "`start_pending`, `stop_pending`, `unknown`"),
      as<ServiceStartType>("service start type", R"("auto")",
                           "error: unknown variant `auto`, expected one of `automatic`, `manual`, `disabled`, "
                           "`boot`, `system`, `unknown`"),
      as<ScheduledTaskState>("task state", R"("Running")",
                             "error: unknown variant `Running`, expected one of `ready`, `running`, `disabled`, "
                             "`queued`, `unknown`"),
      as<PatchSeverity>("severity", R"("moderate")",
                        "error: unknown variant `moderate`, expected one of `critical`, `high`, `medium`, `low`, "
                        "`unspecified`"),
      as<PatchStatus>("patch status", R"("absent")",
                      "error: unknown variant `absent`, expected one of `missing`, `installed`, `failed`"),
      as<PatchType>("two names", R"("os_update")",
                    "error: unknown variant `os_update`, expected `os` or `third_party`"),
      as<PatchInstallStep>("install step", R"("rebooting")",
                           "error: unknown variant `rebooting`, expected one of `accepted`, `searching`, "
                           "`downloading`, `installing`, `reboot_pending`"),
      as<SnmpVersion>("snmp version", R"("V3")", "error: unknown variant `V3`, expected one of `v1`, `v2c`, `v3`"),
      as<SnmpVersion>("snmp version without c", R"("v2")",
                      "error: unknown variant `v2`, expected one of `v1`, `v2c`, `v3`"),
      as<NetworkDiscoveryPhase>(
          "phase", R"("scanning")",
          "error: unknown variant `scanning`, expected one of `validating`, `host_detection`, `complete`"),
      as<NetworkDiscoverySource>("source", R"("arp")",
                                 "error: unknown variant `arp`, expected one of `neighbor_cache`, `tcp_connect`, "
                                 "`icmp`, `snmp`"),
      as<NetworkDiscoveryOutcome>(
          "outcome", R"("canceled")",
          "error: unknown variant `canceled`, expected one of `succeeded`, `partial`, `failed`, "
          "`cancelled`, `unsupported_protocol`"),
      as<PowerAction>("power action", R"("Restart_service")",
                      "error: unknown variant `Restart_service`, expected one of `lock`, `logoff`, `reboot`, "
                      "`shutdown`, `sleep`, `sas`, `restart_service`"),
      as<UpdateStep>("update step", R"("verifying-sha256")",
                     "error: unknown variant `verifying-sha256`, expected one of `accepted`, `downloading`, "
                     "`verifying_sha256`, `staging`, `stopping_service`, `swapping_binary`, `restarting`, "
                     "`reconnected`, `health_check`, `recovery`"),
      as<StepStatus>(
          "step status", R"("done")",
          "error: unknown variant `done`, expected one of `pending`, `running`, `succeeded`, `failed`, `skipped`"),
  });
}

TEST(Enumerations, OtherReadingForms) {
  run_cases({
      as<VideoCodec>("one-key object, null", R"({"vp9":null})", R"("vp9")"),
      as<VideoCodec>("one-key object, empty object", R"({"vp9":{}})", R"("vp9")"),
      as<VideoCodec>("one-key object, other value", R"({"vp9":1})",
                     "error: invalid type: integer `1`, expected unit variant"),
      as<VideoCodec>("two keys", R"({"vp9":null,"av1":null})",
                     "error: invalid value: map, expected map with a single key"),
      as<VideoCodec>("no key", "{}", "error: invalid value: map, expected map with a single key"),
      as<PointerButton>("one-key object, other value", R"({"left":[]})",
                        "error: invalid type: sequence, expected unit variant"),
      as<StepStatus>("one-key object, other value", R"({"skipped":true})",
                     "error: invalid type: boolean `true`, expected unit"),
      as<PointerButton>("none is a button", R"("none")", R"("none")"),
      as<PointerButton>("x2", R"("x2")", R"("x2")"),
      as<KeyCode>("index is no key", "3", "error: invalid type: integer `3`, expected string or map"),
      as<DiskKind>("index", "2", "error: invalid type: integer `2`, expected string or map"),
      as<DiskKind>("one-key object", R"({"ssd":null})", R"("ssd")"),
      as<ServiceStatus>("index", "5", "error: invalid type: integer `5`, expected string or map"),
      as<PatchSeverity>("index", "2", "error: invalid type: integer `2`, expected string or map"),
      as<SnmpVersion>("one-key object", R"({"v2c":null})", R"("v2c")"),
      as<SnmpVersion>("index", "1", "error: invalid type: integer `1`, expected string or map"),
      as<PowerAction>("one-key object", R"({"sleep":null})", R"("sleep")"),
      as<PowerAction>("index", "4", "error: invalid type: integer `4`, expected string or map"),
      as<StepStatus>("null", "null", "error: invalid type: null, expected string or map"),
      as<StepStatus>("array", R"(["skipped"])", "error: invalid type: sequence, expected string or map"),
      as<StepStatus>("escaped wire string", R"("skip\u0070ed")", R"("skipped")"),
      as<OsFamily>("boolean", "true", "error: invalid type: boolean `true`, expected string or map"),
  });
}

}  // namespace
}  // namespace vimo::rtest
