// Stand-ins for the message catalogues, records and configuration that the service core uses,
// until their own modules exist. Only what the service core touches is here; each piece is
// replaced by the real module's type or function and this file is then deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace vimo::standin {

using Timestamp = std::chrono::system_clock::time_point;

// ---- records ----

struct Envelope {
  Timestamp ts = std::chrono::system_clock::now();
};

struct RemoteDesktopCapabilities {
  bool capture_available = false;
  bool input_available = false;
  bool clipboard_available = false;
  std::vector<std::string> supported_transports;
  std::uint32_t display_count = 0;
  bool permissions_granted = false;
  bool chunked_file_transfer = false;
  bool system_explorer = false;
  bool remote_fs_delete = false;
  std::optional<std::string> unavailable_reason;
  std::optional<std::string> diagnostic_code;
};

// Records whose members the service core never reads: kept as their written JSON.
struct OpaqueRecord {
  std::string json = "{}";
};
struct Telemetry : OpaqueRecord {};
struct HardwareSnapshot : OpaqueRecord {};
struct SoftwareSnapshot : OpaqueRecord {};
struct ServiceSnapshot : OpaqueRecord {};
struct ScheduledTaskSnapshot : OpaqueRecord {};
struct PatchScanSnapshot : OpaqueRecord {};
struct OsUser {
  std::string username;
  bool is_current = false;
};

enum class RemoteDesktopCloseReason {
  OperatorClosed,
  AgentClosed,
  AgentDisconnected,
  ServerShutdown,
  ProtocolError,
  Timeout,
  CodecNegotiationFailed,
  IceFailed,
};

// A display's bounds in global display coordinates.
struct DisplayRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// The process of one remote helper, started in its own process group.
struct HelperProcessHandle {
  int process_group = 0;
};

// The state of one chunked upload in progress.
struct UploadState {
  std::filesystem::path partial_file;
};

// ---- agent reports ----

// One report: its tag, its written members (without the tag) and what the forwarder inspects.
struct AgentMessage {
  std::string tag;
  std::string members;  // ,"a":1,"b":2 form: every member after the tag, each with its comma
  std::optional<std::string> session_id;
  std::optional<std::string> code;
  bool unserialisable = false;  // a record that cannot be represented
};

Result<std::string> serialize_agent_message(const AgentMessage& message);
std::string_view agent_message_tag(const AgentMessage& message);
const std::string* agent_message_session_id(const AgentMessage& message);
const std::string* agent_message_diagnostic_code(const AgentMessage& message);

AgentMessage make_hello(std::string_view device_token, std::string_view agent_version,
                        std::string_view build_id, std::string_view device_id,
                        const RemoteDesktopCapabilities& capabilities,
                        std::uint32_t network_discovery_protocol_version, Envelope envelope);
AgentMessage make_heartbeat(std::string_view device_id, std::string_view build_id,
                            std::uint64_t uptime_secs, Envelope envelope);
AgentMessage make_telemetry(std::string_view device_id, const Telemetry& snapshot, Envelope envelope);
AgentMessage make_inventory(std::string_view device_id, const HardwareSnapshot& hardware,
                            const SoftwareSnapshot& software, const std::optional<ServiceSnapshot>& services,
                            const std::optional<ScheduledTaskSnapshot>& scheduled_tasks, Envelope envelope);
AgentMessage make_os_users(std::string_view device_id, const std::vector<OsUser>& users, Envelope envelope);
AgentMessage make_patch_scan(std::string_view device_id, const PatchScanSnapshot& scan, Envelope envelope);
AgentMessage make_capabilities_update(std::string_view device_id, const RemoteDesktopCapabilities& caps,
                                      Envelope envelope);
AgentMessage make_ad_hoc_self_uninstall(std::string_view device_id, std::string_view reason,
                                        Envelope envelope);
// A report of any other kind, for tests of the forwarder's bookkeeping.
AgentMessage make_other(std::string tag, std::optional<std::string> session_id,
                        std::optional<std::string> code = std::nullopt);

// ---- server commands ----

struct ServerMessage {
  std::string tag;
  std::string text;                  // the frame as received (or written, for the helper link)
  std::optional<std::string> reason;          // rejected
  std::optional<std::string> session_id;      // remote_desktop_close
  std::optional<std::uint32_t> heartbeat_interval_secs;  // welcome, config
};

Result<ServerMessage> parse_server_message(std::string_view text);
std::string_view server_message_tag(const ServerMessage& message);
ServerMessage make_remote_desktop_close(std::string_view session_id, RemoteDesktopCloseReason reason,
                                        bool force_uninstall);
std::string write_server_message(const ServerMessage& message);

// ---- text helpers ----
std::string json_quote(std::string_view text);
std::string rfc3339(Timestamp ts);

}  // namespace vimo::standin
