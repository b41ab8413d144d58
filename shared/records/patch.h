// Patch scan records (`scan` of the "patch_scan" report) and the steps a patch installation
// reports (`step` of "patch_install_progress").
//
// Unlike the inventory records, most optional members of a pending patch are left out when
// none; `size_bytes` is the one written as `null`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/json/describe.h"
#include "shared/records/os_family.h"

namespace vimo {

namespace patching {
// The source of a pending patch that names none.
constexpr std::string default_source() { return "native"; }
}  // namespace patching

enum class PatchSeverity : std::uint8_t { Critical, High, Medium, Low, Unspecified };

constexpr auto json_enum(const PatchSeverity*) {
  using namespace json;
  using S = PatchSeverity;
  return enumeration("PatchSeverity", wire(S::Critical, "critical"), wire(S::High, "high"), wire(S::Medium, "medium"),
                     wire(S::Low, "low"), wire(S::Unspecified, "unspecified"));
}

// "missing": the patch is missing from the machine.
enum class PatchStatus : std::uint8_t { Missing, Installed, Failed };

constexpr auto json_enum(const PatchStatus*) {
  using namespace json;
  using S = PatchStatus;
  return enumeration("PatchStatus", wire(S::Missing, "missing"), wire(S::Installed, "installed"),
                     wire(S::Failed, "failed"));
}

enum class PatchType : std::uint8_t { Os, ThirdParty };

constexpr auto json_enum(const PatchType*) {
  using namespace json;
  return enumeration("PatchType", wire(PatchType::Os, "os"), wire(PatchType::ThirdParty, "third_party"));
}

enum class PatchInstallStep : std::uint8_t { Accepted, Searching, Downloading, Installing, RebootPending };

constexpr auto json_enum(const PatchInstallStep*) {
  using namespace json;
  using S = PatchInstallStep;
  return enumeration("PatchInstallStep", wire(S::Accepted, "accepted"), wire(S::Searching, "searching"),
                     wire(S::Downloading, "downloading"), wire(S::Installing, "installing"),
                     wire(S::RebootPending, "reboot_pending"));
}

// Why a scan failed.
struct PatchScanError {
  std::string message;
  std::optional<std::string> stdout_text;  // `stdout` on the wire
  std::optional<std::string> stderr_text;  // `stderr` on the wire

  friend bool operator==(const PatchScanError&, const PatchScanError&) = default;
};

constexpr auto json_record(const PatchScanError*) {
  using namespace json;
  using E = PatchScanError;
  return record<E>("PatchScanError", required("message", &E::message),
                   optional_defaulted("stdout", &E::stdout_text, WhenNone::leave_out),
                   optional_defaulted("stderr", &E::stderr_text, WhenNone::leave_out));
}

// One pending update of the operating system or of an application. In the array form a missing
// trailing value takes its default only for `native_update_id`, `target_release`, `patch_type`,
// `source` and `uninstall_supported`; `app_key` must be there, so the array holds 17 or 18 values.
struct PendingPatch {
  std::string patch_id;
  std::string title;
  PatchSeverity severity = PatchSeverity::Unspecified;
  PatchStatus status = PatchStatus::Missing;
  std::vector<std::string> kb_article_ids;
  std::vector<std::string> categories;
  std::optional<std::uint64_t> size_bytes;
  bool reboot_required = false;
  std::optional<std::string> native_update_id;
  std::optional<std::string> target_release;
  PatchType patch_type = PatchType::Os;
  std::optional<std::string> app_name;
  std::optional<std::string> app_publisher;
  std::optional<std::string> app_current_version;
  std::optional<std::string> app_available_version;
  std::string source = patching::default_source();
  std::optional<std::string> app_key;
  bool uninstall_supported = false;

  friend bool operator==(const PendingPatch&, const PendingPatch&) = default;
};

constexpr auto json_record(const PendingPatch*) {
  using namespace json;
  using P = PendingPatch;
  constexpr auto leave_out = WhenNone::leave_out;
  return record<P>(
      "PendingPatch", required("patch_id", &P::patch_id), required("title", &P::title),
      required("severity", &P::severity), required("status", &P::status),
      required("kb_article_ids", &P::kb_article_ids), required("categories", &P::categories),
      optional("size_bytes", &P::size_bytes, WhenNone::write_null), required("reboot_required", &P::reboot_required),
      optional_defaulted("native_update_id", &P::native_update_id, leave_out),
      optional_defaulted("target_release", &P::target_release, leave_out), defaulted("patch_type", &P::patch_type),
      optional("app_name", &P::app_name, leave_out), optional("app_publisher", &P::app_publisher, leave_out),
      optional("app_current_version", &P::app_current_version, leave_out),
      optional("app_available_version", &P::app_available_version, leave_out),
      defaulted("source", &P::source, &patching::default_source), optional("app_key", &P::app_key, leave_out),
      defaulted("uninstall_supported", &P::uninstall_supported));
}

// The result of one scan; it may carry both patches and an error.
struct PatchScanSnapshot {
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  json::UtcTime captured_at;
  std::vector<PendingPatch> patches;  // required, `[]` when nothing is pending
  std::optional<PatchScanError> error;

  friend bool operator==(const PatchScanSnapshot&, const PatchScanSnapshot&) = default;
};

constexpr auto json_record(const PatchScanSnapshot*) {
  using namespace json;
  using S = PatchScanSnapshot;
  return record<S>("PatchScanSnapshot", required("hostname", &S::hostname), required("os", &S::os),
                   required("os_version", &S::os_version), required("agent_version", &S::agent_version),
                   required("captured_at", &S::captured_at), required("patches", &S::patches),
                   optional_defaulted("error", &S::error, WhenNone::leave_out));
}

}  // namespace vimo
