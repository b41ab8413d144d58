// The hardware inventory and the telemetry sample with their network interfaces.
#include "shared/records/inventory.h"

#include <cmath>

#include <gtest/gtest.h>

#include "shared/records/telemetry.h"

#include "tests/shared/records/record_cases.h"

namespace vimo::rtest {
namespace {

json::UtcTime sample_time() { return json::utc_time_from_fields(2026, 12, 14, 13, 13, 6, 123456000); }

// `text` with the first `from` replaced by `to`.
std::string edit(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(HardwareInventory, WrittenText) {
  HardwareSnapshot hw;
  hw.hostname = "mac-mini";
  hw.os = OsFamily::Macos;
  hw.os_version = "14.5";
  hw.agent_version = "0.1.0";
  hw.captured_at = sample_time();
  hw.cpu = {"Apple M2", 8, 8, 3.5f};
  hw.memory = {17179869184ull, 8589934592ull};
  hw.disks = {{"disk3s1", "APPLE SSD AP0512Z", DiskKind::Ssd, 494384795648ull, 300000000000ull, "apfs", "/"},
              {"disk4", std::nullopt, DiskKind::Unknown, 0, 0, std::nullopt, "/Volumes/X"}};
  hw.nics = {{"en0", "aa:bb:cc:dd:ee:ff", {"192.168.1.2", "fe80::1"}, true}, {"lo0", std::nullopt, {}, false}};
  hw.displays = {{0, 2560, 1440, 60, "Built-in"}, {1, 800, 600, std::nullopt, std::nullopt}};
  hw.bios = {};
  hw.battery = BatteryInfo{87, true};
  hw.usb_devices = {{1452, 33028, "Keyboard"}, {65535, 0, std::nullopt}};
  expect_golden(
      hw,
      R"({"hostname":"mac-mini","os":"macos","os_version":"14.5","agent_version":"0.1.0",)"
      R"("captured_at":"2026-12-14T13:13:06.123456Z",)"
      R"("cpu":{"model":"Apple M2","physical_cores":8,"logical_cores":8,"base_ghz":3.5},)"
      R"("memory":{"total_bytes":17179869184,"available_bytes":8589934592},)"
      R"("disks":[{"device":"disk3s1","model":"APPLE SSD AP0512Z","kind":"ssd","total_bytes":494384795648,)"
      R"("available_bytes":300000000000,"file_system":"apfs","mount_point":"/"},)"
      R"({"device":"disk4","model":null,"kind":"unknown","total_bytes":0,"available_bytes":0,)"
      R"("file_system":null,"mount_point":"/Volumes/X"}],)"
      R"("nics":[{"name":"en0","mac_address":"aa:bb:cc:dd:ee:ff","ip_addresses":["192.168.1.2","fe80::1"],"is_up":true},)"
      R"({"name":"lo0","mac_address":null,"ip_addresses":[],"is_up":false}],)"
      R"("displays":[{"index":0,"width_px":2560,"height_px":1440,"refresh_hz":60,"name":"Built-in"},)"
      R"({"index":1,"width_px":800,"height_px":600,"refresh_hz":null,"name":null}],)"
      R"("bios":{"vendor":null,"version":null,"release_date":null},)"
      R"("battery":{"percent":87,"is_charging":true},)"
      R"("usb_devices":[{"vendor_id":1452,"product_id":33028,"name":"Keyboard"},)"
      R"({"vendor_id":65535,"product_id":0,"name":null}]})");

  HardwareSnapshot empty;
  empty.captured_at = json::utc_time_from_fields(2026, 1, 2, 3, 4, 5);
  empty.bios = {"Apple Inc.", "10151.121.1", "2024-01-01"};
  expect_golden(
      empty, R"({"hostname":"","os":"macos","os_version":"","agent_version":"","captured_at":"2026-01-02T03:04:05Z",)"
             R"("cpu":{"model":"","physical_cores":0,"logical_cores":0,"base_ghz":0.0},)"
             R"("memory":{"total_bytes":0,"available_bytes":0},"disks":[],"nics":[],"displays":[],)"
             R"("bios":{"vendor":"Apple Inc.","version":"10151.121.1","release_date":"2024-01-01"},)"
             R"("battery":null,"usb_devices":[]})");

  // A frequency that is not a number is written as null (and does not read back).
  EXPECT_EQ(json::to_json_string(CpuInfo{"m", 1, 1, std::nanf("")}),
            R"({"model":"m","physical_cores":1,"logical_cores":1,"base_ghz":null})");
}

const std::string kHardware =
    R"({"hostname":"h","os":"macos","os_version":"14","agent_version":"0.1.0","captured_at":"2026-12-14T13:13:06Z",)"
    R"("cpu":{"model":"m","physical_cores":1,"logical_cores":2,"base_ghz":1},)"
    R"("memory":{"total_bytes":1,"available_bytes":0},"disks":[],"nics":[],"displays":[],"bios":{},"usb_devices":[]})";
const std::string kHardwareWritten =
    R"({"hostname":"h","os":"macos","os_version":"14","agent_version":"0.1.0","captured_at":"2026-12-14T13:13:06Z",)"
    R"("cpu":{"model":"m","physical_cores":1,"logical_cores":2,"base_ghz":1.0},)"
    R"("memory":{"total_bytes":1,"available_bytes":0},"disks":[],"nics":[],"displays":[],)"
    R"("bios":{"vendor":null,"version":null,"release_date":null},"battery":null,"usb_devices":[]})";
const std::string kHardwareArray =
    R"(["h","macos","14","0.1.0","2026-12-14T13:13:06Z",["m",1,2,1],[1,0],[],[],[],[null,null,null],null,[]])";

TEST(HardwareInventory, ReadingTheSnapshot) {
  run_cases({
      as<HardwareSnapshot>("lists empty, no battery", kHardware, kHardwareWritten),
      as<HardwareSnapshot>("battery null", edit(kHardware, R"("bios")", R"("battery":null,"bios")"), kHardwareWritten),
      as<HardwareSnapshot>("array form", kHardwareArray, kHardwareWritten),
      as<HardwareSnapshot>("array form without usb_devices", edit(kHardwareArray, ",null,[]]", ",null]"),
                           "error: invalid length 12, expected struct HardwareSnapshot with 13 elements"),
      as<HardwareSnapshot>("array form without battery", edit(kHardwareArray, ",null,[]]", "]"),
                           "error: invalid length 11, expected struct HardwareSnapshot with 13 elements"),
      as<HardwareSnapshot>("no displays", edit(kHardware, R"("displays":[],)", ""), "error: missing field `displays`"),
      as<HardwareSnapshot>("no usb_devices", edit(kHardware, R"(,"usb_devices":[])", ""),
                           "error: missing field `usb_devices`"),
      as<HardwareSnapshot>("first missing in table order",
                           edit(edit(kHardware, R"("hostname":"h",)", ""), R"("os":"macos",)", ""),
                           "error: missing field `hostname`"),
      as<HardwareSnapshot>("bios null", edit(kHardware, R"("bios":{})", R"("bios":null)"),
                           "error: invalid type: null, expected struct BiosInfo"),
      as<HardwareSnapshot>("nics null", edit(kHardware, R"("nics":[])", R"("nics":null)"),
                           "error: invalid type: null, expected a sequence"),
      as<HardwareSnapshot>(
          "second battery after a null one",
          edit(kHardware, R"("bios")", R"("battery":null,"battery":{"percent":1,"is_charging":true},"bios")"),
          "error: duplicate field `battery`"),
      as<HardwareSnapshot>(
          "bad element fails the snapshot",
          edit(kHardware, R"("disks":[])",
               R"("disks":[{"device":"d","kind":"SSD","total_bytes":1,"available_bytes":1,"mount_point":"/"}])"),
          "error: unknown variant `SSD`, expected one of `hdd`, `ssd`, `nvme`, `unknown`"),
      as<HardwareSnapshot>("captured_at not a time", edit(kHardware, R"("2026-12-14T13:13:06Z")", R"("yesterday")"),
                           "error: input contains invalid characters"),
      as<HardwareSnapshot>("os as index", edit(kHardware, R"("os":"macos")", R"("os":2)"),
                           "error: invalid type: integer `2`, expected string or map"),
      as<HardwareSnapshot>("not a record", "7", "error: invalid type: integer `7`, expected struct HardwareSnapshot"),
  });
}

TEST(HardwareInventory, ReadingNestedRecords) {
  run_cases({
      as<CpuInfo>("integer frequency", R"({"model":"m","physical_cores":1,"logical_cores":2,"base_ghz":3})",
                  R"({"model":"m","physical_cores":1,"logical_cores":2,"base_ghz":3.0})"),
      as<CpuInfo>("null frequency", R"({"model":"m","physical_cores":1,"logical_cores":2,"base_ghz":null})",
                  "error: invalid type: null, expected f32"),
      as<CpuInfo>("array", R"(["m",1,2,2.5])", R"({"model":"m","physical_cores":1,"logical_cores":2,"base_ghz":2.5})"),
      as<CpuInfo>("short array", R"(["m",1,2])", "error: invalid length 3, expected struct CpuInfo with 4 elements"),
      as<MemoryInfo>("array", "[5,4]", R"({"total_bytes":5,"available_bytes":4})"),
      as<MemoryInfo>("negative", R"({"total_bytes":-5,"available_bytes":4})",
                     "error: invalid value: integer `-5`, expected u64"),
      as<DiskInfo>(
          "no model, no file system",
          R"({"device":"d","kind":"nvme","total_bytes":2,"available_bytes":1,"mount_point":"/"})",
          R"({"device":"d","model":null,"kind":"nvme","total_bytes":2,"available_bytes":1,"file_system":null,"mount_point":"/"})"),
      as<DiskInfo>(
          "array", R"(["d",null,"hdd",2,1,null,"/"])",
          R"({"device":"d","model":null,"kind":"hdd","total_bytes":2,"available_bytes":1,"file_system":null,"mount_point":"/"})"),
      as<DiskInfo>("array without the last value", R"(["d",null,"hdd",2,1,null])",
                   "error: invalid length 6, expected struct DiskInfo with 7 elements"),
      as<DiskInfo>("no kind", R"({"device":"d","total_bytes":2,"available_bytes":1,"mount_point":"/"})",
                   "error: missing field `kind`"),
      as<inventory::DisplayInfo>("no rate, no name", R"({"index":0,"width_px":1,"height_px":2})",
                                 R"({"index":0,"width_px":1,"height_px":2,"refresh_hz":null,"name":null})"),
      as<inventory::DisplayInfo>("array with null name", "[0,1,2,60,null]",
                                 R"({"index":0,"width_px":1,"height_px":2,"refresh_hz":60,"name":null})"),
      as<inventory::DisplayInfo>("array of four", "[0,1,2,60]",
                                 "error: invalid length 4, expected struct DisplayInfo with 5 elements"),
      as<BiosInfo>("empty object", "{}", R"({"vendor":null,"version":null,"release_date":null})"),
      as<BiosInfo>("array", R"([null,"v",null])", R"({"vendor":null,"version":"v","release_date":null})"),
      as<BiosInfo>("empty array", "[]", "error: invalid length 0, expected struct BiosInfo with 3 elements"),
      as<BatteryInfo>("255 percent", R"({"percent":255,"is_charging":false})",
                      R"({"percent":255,"is_charging":false})"),
      as<BatteryInfo>("array", "[0,true]", R"({"percent":0,"is_charging":true})"),
      as<BatteryInfo>("256 percent", R"({"percent":256,"is_charging":false})",
                      "error: invalid value: integer `256`, expected u8"),
      as<BatteryInfo>("not charging unknown", R"({"percent":5})", "error: missing field `is_charging`"),
      as<UsbDevice>("array", R"([1452,33028,null])", R"({"vendor_id":1452,"product_id":33028,"name":null})"),
      as<UsbDevice>("array of two", "[1452,33028]",
                    "error: invalid length 2, expected struct UsbDevice with 3 elements"),
      as<UsbDevice>("vendor beyond u16", R"({"vendor_id":65536,"product_id":1})",
                    "error: invalid value: integer `65536`, expected u16"),
      as<UsbDevice>("hexadecimal text", R"({"vendor_id":"05ac","product_id":1})",
                    "error: invalid type: string \"05ac\", expected u16"),
  });
}

TEST(Telemetry, WrittenText) {
  Telemetry t;
  t.os = OsFamily::Macos;
  t.os_version = "14.5";
  t.agent_version = "0.1.0";
  t.hostname = "mac-mini";
  t.uptime_secs = 3600;
  t.cpu_cores = 8;
  t.cpu_pct = 0.1f;
  t.mem_total_bytes = 17179869184ull;
  t.mem_used_bytes = 8589934592ull;
  t.disk_total_bytes = 1000;
  t.disk_used_bytes = 250;
  t.mem_pct = 50;
  t.disk_pct = 25;
  t.net_iface_count = 2;
  t.primary_mac = "aa:bb:cc:dd:ee:ff";
  t.network_interfaces = {{"en0", "aa:bb:cc:dd:ee:ff", {"192.168.1.2"}, true}, {"en1", std::nullopt, {}, false}};
  t.captured_at = sample_time();
  expect_golden(t,
                R"({"os":"macos","os_version":"14.5","agent_version":"0.1.0","hostname":"mac-mini","uptime_secs":3600,)"
                R"("cpu_cores":8,"cpu_pct":0.1,"mem_total_bytes":17179869184,"mem_used_bytes":8589934592,)"
                R"("disk_total_bytes":1000,"disk_used_bytes":250,"mem_pct":50.0,"disk_pct":25.0,"net_iface_count":2,)"
                R"("primary_mac":"aa:bb:cc:dd:ee:ff","network_interfaces":[)"
                R"({"name":"en0","mac_address":"aa:bb:cc:dd:ee:ff","ip_addresses":["192.168.1.2"],"is_up":true},)"
                R"({"name":"en1","mac_address":null,"ip_addresses":[],"is_up":false}],)"
                R"("captured_at":"2026-12-14T13:13:06.123456Z"})");

  Telemetry bare;
  bare.cpu_pct = INFINITY;
  bare.mem_pct = NAN;
  EXPECT_EQ(json::to_json_string(bare),
            R"({"os":"macos","os_version":"","agent_version":"","hostname":"","uptime_secs":0,"cpu_cores":0,)"
            R"("cpu_pct":null,"mem_total_bytes":0,"mem_used_bytes":0,"disk_total_bytes":0,"disk_used_bytes":0,)"
            R"("mem_pct":null,"disk_pct":0.0,"net_iface_count":0,"primary_mac":null,"network_interfaces":[],)"
            R"("captured_at":"1970-01-01T00:00:00Z"})");
}

const std::string kTelemetry =
    R"({"os":"macos","os_version":"14","agent_version":"0.1.0","hostname":"h","uptime_secs":1,"cpu_cores":2,)"
    R"("cpu_pct":12,"mem_total_bytes":4,"mem_used_bytes":2,"disk_total_bytes":8,"disk_used_bytes":2,"mem_pct":50,)"
    R"("disk_pct":25.5,"net_iface_count":0,"captured_at":"2026-12-14T13:13:06Z"})";
const std::string kTelemetryWritten =
    R"({"os":"macos","os_version":"14","agent_version":"0.1.0","hostname":"h","uptime_secs":1,"cpu_cores":2,)"
    R"("cpu_pct":12.0,"mem_total_bytes":4,"mem_used_bytes":2,"disk_total_bytes":8,"disk_used_bytes":2,"mem_pct":50.0,)"
    R"("disk_pct":25.5,"net_iface_count":0,"primary_mac":null,"network_interfaces":[],"captured_at":"2026-12-14T13:13:06Z"})";
const std::string kTelemetryArray =
    R"(["macos","14","0.1.0","h",1,2,12,4,2,8,2,50,25.5,0,null,[],"2026-12-14T13:13:06Z"])";

TEST(Telemetry, Reading) {
  run_cases({
      as<Telemetry>("no interfaces, no primary mac", kTelemetry, kTelemetryWritten),
      as<Telemetry>("primary mac null", edit(kTelemetry, R"("captured_at")", R"("primary_mac":null,"captured_at")"),
                    kTelemetryWritten),
      as<Telemetry>(
          "members in another order, extra members",
          R"({"captured_at":"2026-12-14T13:13:06Z","net_iface_count":0,"disk_pct":25.5,"mem_pct":50,"extra":{"a":[1]},)"
          R"("disk_used_bytes":2,"disk_total_bytes":8,"mem_used_bytes":2,"mem_total_bytes":4,"cpu_pct":12,)"
          R"("cpu_cores":2,"uptime_secs":1,"hostname":"h","agent_version":"0.1.0","os_version":"14","os":"macos"})",
          kTelemetryWritten),
      as<Telemetry>("array form", kTelemetryArray, kTelemetryWritten),
      as<Telemetry>("array form without captured_at", edit(kTelemetryArray, R"(,"2026-12-14T13:13:06Z")", ""),
                    "error: invalid length 16, expected struct Telemetry with 17 elements"),
      as<Telemetry>("array form without the interface list", edit(kTelemetryArray, R"(,[],"2026-12-14T13:13:06Z")", ""),
                    "error: invalid length 15, expected struct Telemetry with 17 elements"),
      as<Telemetry>("array form without the primary mac",
                    edit(kTelemetryArray, R"(,null,[],"2026-12-14T13:13:06Z")", ""),
                    "error: invalid length 14, expected struct Telemetry with 17 elements"),
      as<Telemetry>("interfaces null",
                    edit(kTelemetry, R"("captured_at")", R"("network_interfaces":null,"captured_at")"),
                    "error: invalid type: null, expected a sequence"),
      as<Telemetry>("percentage null", edit(kTelemetry, R"("cpu_pct":12)", R"("cpu_pct":null)"),
                    "error: invalid type: null, expected f32"),
      as<Telemetry>("cores beyond u32", edit(kTelemetry, R"("cpu_cores":2)", R"("cpu_cores":4294967296)"),
                    "error: invalid value: integer `4294967296`, expected u32"),
      as<Telemetry>("negative uptime", edit(kTelemetry, R"("uptime_secs":1)", R"("uptime_secs":-1)"),
                    "error: invalid value: integer `-1`, expected u64"),
      as<Telemetry>("float count", edit(kTelemetry, R"("net_iface_count":0)", R"("net_iface_count":0.0)"),
                    "error: invalid type: floating point `0.0`, expected u32"),
      as<Telemetry>("first missing member", R"({"hostname":"h"})", "error: missing field `os`"),
      as<Telemetry>("hostname missing", edit(kTelemetry, R"("hostname":"h",)", ""), "error: missing field `hostname`"),
      as<Telemetry>("duplicate", edit(kTelemetry, R"("hostname":"h",)", R"("hostname":"h","hostname":"h",)"),
                    "error: duplicate field `hostname`"),

      as<NicInfo>("no mac, no addresses", R"({"name":"en0","ip_addresses":[],"is_up":true})",
                  R"({"name":"en0","mac_address":null,"ip_addresses":[],"is_up":true})"),
      as<NicInfo>("array", R"(["en0",null,["10.0.0.2"],false])",
                  R"({"name":"en0","mac_address":null,"ip_addresses":["10.0.0.2"],"is_up":false})"),
      as<NicInfo>("array of three", R"(["en0",null,[]])",
                  "error: invalid length 3, expected struct NicInfo with 4 elements"),
      as<NicInfo>("no addresses", R"({"name":"en0","is_up":true})", "error: missing field `ip_addresses`"),
      as<NicInfo>("address as a number", R"({"name":"en0","ip_addresses":[10],"is_up":true})",
                  "error: invalid type: integer `10`, expected a string"),
  });
}

}  // namespace
}  // namespace vimo::rtest
