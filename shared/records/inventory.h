// The hardware inventory: `hardware` of the "inventory" report. Every member is written, none is
// ever left out (optional ones as `null`), and in the array form every value must be there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/json/describe.h"
#include "shared/records/os_family.h"
#include "shared/records/telemetry.h"

namespace vimo {

enum class DiskKind : std::uint8_t { Hdd, Ssd, Nvme, Unknown };

constexpr auto json_enum(const DiskKind*) {
  using namespace json;
  return enumeration("DiskKind", wire(DiskKind::Hdd, "hdd"), wire(DiskKind::Ssd, "ssd"), wire(DiskKind::Nvme, "nvme"),
                     wire(DiskKind::Unknown, "unknown"));
}

struct CpuInfo {
  std::string model;
  std::uint32_t physical_cores = 0;
  std::uint32_t logical_cores = 0;
  float base_ghz = 0;

  friend bool operator==(const CpuInfo&, const CpuInfo&) = default;
};

constexpr auto json_record(const CpuInfo*) {
  using namespace json;
  using C = CpuInfo;
  return record<C>("CpuInfo", required("model", &C::model), required("physical_cores", &C::physical_cores),
                   required("logical_cores", &C::logical_cores), required("base_ghz", &C::base_ghz));
}

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;

  friend bool operator==(const MemoryInfo&, const MemoryInfo&) = default;
};

constexpr auto json_record(const MemoryInfo*) {
  using namespace json;
  using M = MemoryInfo;
  return record<M>("MemoryInfo", required("total_bytes", &M::total_bytes),
                   required("available_bytes", &M::available_bytes));
}

struct DiskInfo {
  std::string device;
  std::optional<std::string> model;
  DiskKind kind = DiskKind::Unknown;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::optional<std::string> file_system;
  std::string mount_point;

  friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
};

constexpr auto json_record(const DiskInfo*) {
  using namespace json;
  using D = DiskInfo;
  return record<D>("DiskInfo", required("device", &D::device), optional("model", &D::model, WhenNone::write_null),
                   required("kind", &D::kind), required("total_bytes", &D::total_bytes),
                   required("available_bytes", &D::available_bytes),
                   optional("file_system", &D::file_system, WhenNone::write_null),
                   required("mount_point", &D::mount_point));
}

namespace inventory {

// The inventory's description of a display (remote desktop has its own `vimo::DisplayInfo`).
struct DisplayInfo {
  std::uint32_t index = 0;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  std::optional<std::uint32_t> refresh_hz;
  std::optional<std::string> name;

  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

constexpr auto json_record(const DisplayInfo*) {
  using namespace json;
  using D = DisplayInfo;
  return record<D>("DisplayInfo", required("index", &D::index), required("width_px", &D::width_px),
                   required("height_px", &D::height_px), optional("refresh_hz", &D::refresh_hz, WhenNone::write_null),
                   optional("name", &D::name, WhenNone::write_null));
}

}  // namespace inventory

// All three members are optional: `{}` is a valid BiosInfo.
struct BiosInfo {
  std::optional<std::string> vendor;
  std::optional<std::string> version;
  std::optional<std::string> release_date;  // as text

  friend bool operator==(const BiosInfo&, const BiosInfo&) = default;
};

constexpr auto json_record(const BiosInfo*) {
  using namespace json;
  using B = BiosInfo;
  return record<B>("BiosInfo", optional("vendor", &B::vendor, WhenNone::write_null),
                   optional("version", &B::version, WhenNone::write_null),
                   optional("release_date", &B::release_date, WhenNone::write_null));
}

struct BatteryInfo {
  std::uint8_t percent = 0;
  bool is_charging = false;

  friend bool operator==(const BatteryInfo&, const BatteryInfo&) = default;
};

constexpr auto json_record(const BatteryInfo*) {
  using namespace json;
  using B = BatteryInfo;
  return record<B>("BatteryInfo", required("percent", &B::percent), required("is_charging", &B::is_charging));
}

struct UsbDevice {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> name;

  friend bool operator==(const UsbDevice&, const UsbDevice&) = default;
};

constexpr auto json_record(const UsbDevice*) {
  using namespace json;
  using U = UsbDevice;
  return record<U>("UsbDevice", required("vendor_id", &U::vendor_id), required("product_id", &U::product_id),
                   optional("name", &U::name, WhenNone::write_null));
}

// The four lists have no default: each must be present, `[]` when empty. Of the snapshot's own
// members only `battery` takes `null`.
struct HardwareSnapshot {
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  json::UtcTime captured_at;
  CpuInfo cpu;
  MemoryInfo memory;
  std::vector<DiskInfo> disks;
  std::vector<NicInfo> nics;
  std::vector<inventory::DisplayInfo> displays;
  BiosInfo bios;
  std::optional<BatteryInfo> battery;
  std::vector<UsbDevice> usb_devices;

  friend bool operator==(const HardwareSnapshot&, const HardwareSnapshot&) = default;
};

constexpr auto json_record(const HardwareSnapshot*) {
  using namespace json;
  using H = HardwareSnapshot;
  return record<H>("HardwareSnapshot", required("hostname", &H::hostname), required("os", &H::os),
                   required("os_version", &H::os_version), required("agent_version", &H::agent_version),
                   required("captured_at", &H::captured_at), required("cpu", &H::cpu), required("memory", &H::memory),
                   required("disks", &H::disks), required("nics", &H::nics), required("displays", &H::displays),
                   required("bios", &H::bios), optional("battery", &H::battery, WhenNone::write_null),
                   required("usb_devices", &H::usb_devices));
}

}  // namespace vimo
