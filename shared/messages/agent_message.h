// AgentMessage: the closed set of 46 reports the agent sends, one JSON object per WebSocket text
// frame to the server (and per line from a remote helper to the service), tagged by "type".
//
// Writing (`serialize_agent_message`, `agent_message_to_string`): compact JSON, the tag first, then the members in
// declaration order, `envelope` last in the kinds that carry it. The writer escapes line breaks
// and replaces invalid UTF-8 with U+FFFD, so every report is one valid UTF-8 line.
// Reading (`parse_agent_message`): the tag may stand anywhere in the object; unknown members are
// skipped, a repeated member is refused, the first absent required member is refused; a report
// may also be an array of the tag and the members in declaration order. An absent `envelope` (or
// `ts` inside it) reads as the time of reading, so a forwarded report carries that time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "shared/json/describe.h"
#include "shared/json/error.h"
#include "shared/json/writer.h"
#include "shared/messages/agent_discovery.h"
#include "shared/messages/agent_file_transfer.h"
#include "shared/messages/agent_remote_desktop.h"
#include "shared/messages/agent_remote_files.h"
#include "shared/messages/agent_results.h"
#include "shared/messages/agent_session.h"

namespace vimo {

// The kinds in declaration order; the place of a kind is its index.
using AgentMessageKinds =
    std::variant<agent::Hello, agent::CapabilitiesUpdate, agent::Heartbeat, agent::Telemetry, agent::Inventory,
                 agent::OsUsers, agent::RemoteDesktopOffer, agent::RemoteDesktopAnswer, agent::RemoteDesktopIce,
                 agent::RemoteDesktopClosed, agent::RemoteDesktopFrame, agent::RemoteDesktopVideoChunk,
                 agent::RemoteDesktopPerformance, agent::RemoteDesktopDisplays, agent::RemoteDesktopDiagnostic,
                 agent::UpdateProgress, agent::UpdateResult, agent::InstallPackageResult, agent::UninstallAck,
                 agent::AdHocSelfUninstall, agent::PowerActionResult, agent::UserNotificationResult,
                 agent::WakeOnLanResult, agent::RemoteDesktopLogsResponse, agent::SystemExplorerResult,
                 agent::TerminalOutput, agent::TerminalClosed, agent::PatchScan, agent::NetworkDiscoveryProgress,
                 agent::NetworkDiscoveryResult, agent::NetworkDiscoveryComplete, agent::PatchInstallProgress,
                 agent::PatchInstallResult, agent::ScriptOutput, agent::ScriptResult, agent::RemoteClipboard,
                 agent::FileTransferResult, agent::FileDownloadStart, agent::FileDownloadChunk, agent::FileDownloadEnd,
                 agent::FileDownloadResult, agent::RemoteFsRootsResult, agent::RemoteFsListResult,
                 agent::RemoteFsMkdirResult, agent::RemoteFsDeleteResult, agent::SystemExplorerActionResult>;

static_assert(std::variant_size_v<AgentMessageKinds> == 46);

namespace agent {
constexpr auto json_union(const AgentMessageKinds*) {
  return json::tagged_union<AgentMessageKinds>("AgentMessage", "type");
}
}  // namespace agent

// A report: the variant of the kinds, used as one (std::visit, std::get_if, index()). Its
// construction, copy, move and destruction are defined once, in agent_message.cpp: each of them
// covers every kind, and a file that only passes reports on compiles none of that itself.
class AgentMessage : public AgentMessageKinds {
 public:
  // From one kind, or in place (std::in_place_type, std::in_place_index).
  using AgentMessageKinds::AgentMessageKinds;
  AgentMessage();
  explicit AgentMessage(AgentMessageKinds&& kinds) noexcept;
  AgentMessage(const AgentMessage& other);
  AgentMessage(AgentMessage&& other) noexcept;
  AgentMessage& operator=(const AgentMessage& other);
  AgentMessage& operator=(AgentMessage&& other) noexcept;
  ~AgentMessage();

  const AgentMessageKinds& kinds() const { return *this; }
};

// Appends the compact JSON text of a report. Writing cannot fail.
void serialize_agent_message(const AgentMessage& message, json::JsonWriter& out);
void serialize_agent_message(const AgentMessage& message, std::string& buffer);
// The compact JSON text of a report, written into a buffer with room for 128 bytes.
std::string agent_message_to_string(const AgentMessage& message);

// Reads one report from the whole text of one line or frame.
json::JsonResult<AgentMessage> parse_agent_message(std::string_view text);

// The place of the kind whose tag is exactly `tag`, or the "unknown variant" error listing the
// 46 tags in place order (no position).
json::JsonResult<std::size_t> agent_message_tag(std::string_view tag);

// The wire tag of the report's kind.
std::string_view agent_message_type(const AgentMessage& message);

// The `session_id` of a report that belongs to a session (remote desktop, terminal, file
// transfer, remote files, system explorer), or null.
const std::string* agent_message_session_id(const AgentMessage& message);

// Collectors may yield NaN or an infinity; a report stores only finite floats, so that what the
// agent writes the reader accepts. Builders pass their values through these: every float that is
// not finite becomes 0.0.
float finite_or_zero(float value);
void keep_floats_finite(vimo::Telemetry& snapshot);
void keep_floats_finite(HardwareSnapshot& hardware);
void keep_floats_finite(std::vector<ProcessInfo>& processes);
void keep_floats_finite(AgentMessage& message);

}  // namespace vimo

// A report is a variant of its kinds to the standard's variant helpers too.
template <>
struct std::variant_size<vimo::AgentMessage> : std::variant_size<vimo::AgentMessageKinds> {};
template <std::size_t I>
struct std::variant_alternative<I, vimo::AgentMessage> : std::variant_alternative<I, vimo::AgentMessageKinds> {};
