// Remote file browsing, system-explorer and terminal commands of the server. Every kind names the
// operator's file-browser, system-explorer or terminal session by `session_id`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/base/secret_string.h"
#include "shared/json/describe.h"
#include "shared/records/actions.h"
#include "shared/records/secret_json.h"

namespace vimo::server {

// Opens a file-browser session.
struct RemoteFilesRequest {
  std::string session_id;
  std::optional<std::string> operator_name;
  friend bool operator==(const RemoteFilesRequest&, const RemoteFilesRequest&) = default;
};

struct RemoteFsList {
  std::string session_id;
  std::string path;
  friend bool operator==(const RemoteFsList&, const RemoteFsList&) = default;
};

struct RemoteFsMkdir {
  std::string session_id;
  std::string path;
  friend bool operator==(const RemoteFsMkdir&, const RemoteFsMkdir&) = default;
};

// `recursive` is given in every message, also for a plain file.
struct RemoteFsDelete {
  std::string session_id;
  std::string path;
  bool recursive = false;
  friend bool operator==(const RemoteFsDelete&, const RemoteFsDelete&) = default;
};

// Asks for the current process and service lists.
struct SystemExplorerRequest {
  std::string session_id;
  friend bool operator==(const SystemExplorerRequest&, const SystemExplorerRequest&) = default;
};

// One process or service action.
struct SystemExplorerAction {
  std::string session_id;
  vimo::SystemExplorerAction action;
  friend bool operator==(const SystemExplorerAction&, const SystemExplorerAction&) = default;
};

struct RemoteFilesClose {
  std::string session_id;
  friend bool operator==(const RemoteFilesClose&, const RemoteFilesClose&) = default;
};

// Opens a terminal session; `user` names the local account the shell runs as.
struct TerminalRequest {
  std::string session_id;
  std::optional<std::string> operator_name;
  std::optional<std::string> user;
  friend bool operator==(const TerminalRequest&, const TerminalRequest&) = default;
};

// Bytes typed by the operator, as Base64 text (decoded by the receiver); held as a secret string.
struct TerminalInput {
  std::string session_id;
  SecretString data_base64;
  friend bool operator==(const TerminalInput&, const TerminalInput&) = default;
};

struct TerminalClose {
  std::string session_id;
  friend bool operator==(const TerminalClose&, const TerminalClose&) = default;
};

// The new size: `cols` character columns by `rows` lines.
struct TerminalResize {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalResize&, const TerminalResize&) = default;
};

// Switches a running terminal session to another local account.
struct TerminalChangeUser {
  std::string session_id;
  std::optional<std::string> user;
  friend bool operator==(const TerminalChangeUser&, const TerminalChangeUser&) = default;
};

constexpr auto json_record(const RemoteFilesRequest*) {
  using namespace json;
  using K = RemoteFilesRequest;
  return kind<K>("remote_files_request", required("session_id", &K::session_id),
                 optional_defaulted("operator_name", &K::operator_name, WhenNone::write_null));
}
constexpr auto json_record(const RemoteFsList*) {
  using namespace json;
  return kind<RemoteFsList>("remote_fs_list", required("session_id", &RemoteFsList::session_id),
                            required("path", &RemoteFsList::path));
}
constexpr auto json_record(const RemoteFsMkdir*) {
  using namespace json;
  return kind<RemoteFsMkdir>("remote_fs_mkdir", required("session_id", &RemoteFsMkdir::session_id),
                             required("path", &RemoteFsMkdir::path));
}
constexpr auto json_record(const RemoteFsDelete*) {
  using namespace json;
  using K = RemoteFsDelete;
  return kind<K>("remote_fs_delete", required("session_id", &K::session_id), required("path", &K::path),
                 required("recursive", &K::recursive));
}
constexpr auto json_record(const SystemExplorerRequest*) {
  return json::kind<SystemExplorerRequest>("system_explorer_request",
                                           json::required("session_id", &SystemExplorerRequest::session_id));
}
constexpr auto json_record(const SystemExplorerAction*) {
  using namespace json;
  using K = SystemExplorerAction;
  return kind<K>("system_explorer_action", required("session_id", &K::session_id), required("action", &K::action));
}
constexpr auto json_record(const RemoteFilesClose*) {
  return json::kind<RemoteFilesClose>("remote_files_close",
                                      json::required("session_id", &RemoteFilesClose::session_id));
}
constexpr auto json_record(const TerminalRequest*) {
  using namespace json;
  using K = TerminalRequest;
  return kind<K>("terminal_request", required("session_id", &K::session_id),
                 optional_defaulted("operator_name", &K::operator_name, WhenNone::write_null),
                 optional_defaulted("user", &K::user, WhenNone::write_null));
}
constexpr auto json_record(const TerminalInput*) {
  using namespace json;
  return kind<TerminalInput>("terminal_input", required("session_id", &TerminalInput::session_id),
                             required("data_base64", &TerminalInput::data_base64));
}
constexpr auto json_record(const TerminalClose*) {
  return json::kind<TerminalClose>("terminal_close", json::required("session_id", &TerminalClose::session_id));
}
constexpr auto json_record(const TerminalResize*) {
  using namespace json;
  using K = TerminalResize;
  return kind<K>("terminal_resize", required("session_id", &K::session_id), required("cols", &K::cols),
                 required("rows", &K::rows));
}
constexpr auto json_record(const TerminalChangeUser*) {
  using namespace json;
  using K = TerminalChangeUser;
  return kind<K>("terminal_change_user", required("session_id", &K::session_id),
                 optional_defaulted("user", &K::user, WhenNone::write_null));
}

}  // namespace vimo::server
