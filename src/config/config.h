// The agent's identity and settings (`agent.toml`): the record, its defaults, and its mapping to and
// from a TOML table. The file's text form is in config_toml.h, its storage in config_file.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "shared/base/secret_string.h"
#include "src/base/error.h"

namespace vimo {

enum class SupportMode { Persistent, AdHoc };
enum class RemoteInputPolicy { Auto, PortalOnly };

// "persistent" / "ad_hoc", "auto" / "portal-only".
std::string_view support_mode_text(SupportMode mode);
std::string_view remote_input_policy_text(RemoteInputPolicy policy);

// A failure to read the configuration table: the message, and the dotted path of the member where it
// arose (outermost key first). Its text is the message followed by " for key `a.b`" when the path is
// not empty.
struct ConfigDecodeError {
  std::string message;
  std::vector<std::string> keys;
  std::string text() const;
};

// Exact, case-sensitive matches of the enumeration texts; any other text fails with
// "unknown variant `{}`, expected `persistent` or `ad_hoc`" (or `auto` or `portal-only`).
Result<SupportMode, ConfigDecodeError> support_mode_variant(std::string text);
Result<RemoteInputPolicy, ConfigDecodeError> remote_input_policy_variant(std::string text);

struct ShmCaptureConfig {
  bool enabled = true;
  bool operator==(const ShmCaptureConfig&) const = default;
};

struct XTestInputConfig {
  bool enabled = true;
  bool operator==(const XTestInputConfig&) const = default;
};

struct RemoteInputConfig {
  RemoteInputPolicy policy = RemoteInputPolicy::Auto;
  bool operator==(const RemoteInputConfig&) const = default;
};

// Settings of a Linux build: read and written back with the file, acted on by nothing here.
struct LinuxConfig {
  std::optional<std::string> display_backend;
  ShmCaptureConfig shm_capture;
  XTestInputConfig xtest_input;
  RemoteInputConfig remote_input;
  bool operator==(const LinuxConfig&) const = default;
};

struct AgentConfig {
  std::string server_url;
  std::vector<std::string> fallback_server_urls;
  std::string device_id;
  // The plain token in memory; the file never holds it.
  SecretString device_token;
  std::string agent_version;
  LinuxConfig linux;
  std::optional<std::string> log_filter;
  SupportMode support_mode = SupportMode::Persistent;
  bool operator==(const AgentConfig&) const = default;
};

// The record's table: every member a key of the same name (absent optional texts left out), keys in
// byte order at every level. Fails only for a text that is not valid UTF-8.
Result<toml::table> agent_config_to_table(const AgentConfig& config);

// Reads a record from a TOML value (normally the document's root table).
Result<AgentConfig, ConfigDecodeError> agent_config_from_table(const toml::node& root);

}  // namespace vimo
