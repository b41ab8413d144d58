// The messages, records and configuration that the service core is written against. Each name
// comes from its own module; until those exist they come from the stand-ins beside this file.
#pragma once

#include "src/config.h"
#include "src/config_file.h"
#include "src/session_protocol_standin.h"

namespace vimo {

using standin::AgentMessage;
using standin::DisplayRect;
using standin::HelperProcessHandle;
using standin::UploadState;
using standin::Envelope;
using standin::HardwareSnapshot;
using standin::OsUser;
using standin::PatchScanSnapshot;
using standin::RemoteDesktopCapabilities;
using standin::RemoteDesktopCloseReason;
using standin::ScheduledTaskSnapshot;
using standin::ServerMessage;
using standin::ServiceSnapshot;
using standin::SoftwareSnapshot;
using standin::Telemetry;

using standin::agent_message_diagnostic_code;
using standin::agent_message_session_id;
using standin::agent_message_tag;
using standin::parse_server_message;
using standin::serialize_agent_message;
using standin::server_message_tag;

using standin::make_ad_hoc_self_uninstall;
using standin::make_capabilities_update;
using standin::make_heartbeat;
using standin::make_hello;
using standin::make_inventory;
using standin::make_os_users;
using standin::make_patch_scan;
using standin::make_remote_desktop_close;
using standin::make_telemetry;

}  // namespace vimo
