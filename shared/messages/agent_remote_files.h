// Reports of remote file browsing, the terminal and the system explorer.
#pragma once

#include <string>
#include <vector>

#include "shared/json/describe.h"
#include "shared/json/envelope.h"
#include "shared/records/actions.h"
#include "shared/records/remote_desktop.h"
#include "shared/records/software.h"

namespace vimo::agent {

// The process and service lists ("system explorer snapshot failed" with both empty on failure).
struct SystemExplorerResult {
  std::string device_id;
  std::string session_id;
  std::vector<ProcessInfo> processes;
  std::vector<ServiceInfo> services;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const SystemExplorerResult&, const SystemExplorerResult&) = default;
};

// A piece of terminal output (at most 8192 bytes) or a notice of the session, in Base64.
struct TerminalOutput {
  std::string device_id;
  std::string session_id;
  std::string data_base64;
  Envelope envelope;
  friend bool operator==(const TerminalOutput&, const TerminalOutput&) = default;
};

// The end of a terminal session; `reason` is free text for the operator.
struct TerminalClosed {
  std::string device_id;
  std::string session_id;
  std::string reason;
  Envelope envelope;
  friend bool operator==(const TerminalClosed&, const TerminalClosed&) = default;
};

// The places where browsing can start: "/" first, then the home directory.
struct RemoteFsRootsResult {
  std::string device_id;
  std::string session_id;
  std::vector<std::string> roots;
  Envelope envelope;
  friend bool operator==(const RemoteFsRootsResult&, const RemoteFsRootsResult&) = default;
};

// A directory listing (entries empty on failure).
struct RemoteFsListResult {
  std::string device_id;
  std::string session_id;
  std::string path;
  std::vector<RemoteFsEntry> entries;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const RemoteFsListResult&, const RemoteFsListResult&) = default;
};

// A directory created ("Created {path}") or not.
struct RemoteFsMkdirResult {
  std::string device_id;
  std::string session_id;
  std::string path;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const RemoteFsMkdirResult&, const RemoteFsMkdirResult&) = default;
};

// A file or directory deleted ("Deleted {path}") or not.
struct RemoteFsDeleteResult {
  std::string device_id;
  std::string session_id;
  std::string path;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const RemoteFsDeleteResult&, const RemoteFsDeleteResult&) = default;
};

// The outcome of a process or service action, with a copy of the action asked for.
struct SystemExplorerActionResult {
  std::string device_id;
  std::string session_id;
  SystemExplorerAction action;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const SystemExplorerActionResult&, const SystemExplorerActionResult&) = default;
};

constexpr auto json_record(const SystemExplorerResult*) {
  using namespace json;
  using K = SystemExplorerResult;
  return kind<K>("system_explorer_result", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 defaulted("processes", &K::processes), defaulted("services", &K::services),
                 required("success", &K::success), required("message", &K::message),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const TerminalOutput*) {
  using namespace json;
  using K = TerminalOutput;
  return kind<K>("terminal_output", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("data_base64", &K::data_base64), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const TerminalClosed*) {
  using namespace json;
  using K = TerminalClosed;
  return kind<K>("terminal_closed", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("reason", &K::reason), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteFsRootsResult*) {
  using namespace json;
  using K = RemoteFsRootsResult;
  return kind<K>("remote_fs_roots_result", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("roots", &K::roots), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteFsListResult*) {
  using namespace json;
  using K = RemoteFsListResult;
  return kind<K>("remote_fs_list_result", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("path", &K::path), defaulted("entries", &K::entries), required("success", &K::success),
                 required("message", &K::message), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteFsMkdirResult*) {
  using namespace json;
  using K = RemoteFsMkdirResult;
  return kind<K>("remote_fs_mkdir_result", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("path", &K::path), required("success", &K::success), required("message", &K::message),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const RemoteFsDeleteResult*) {
  using namespace json;
  using K = RemoteFsDeleteResult;
  return kind<K>("remote_fs_delete_result", required("device_id", &K::device_id),
                 required("session_id", &K::session_id), required("path", &K::path), required("success", &K::success),
                 required("message", &K::message), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const SystemExplorerActionResult*) {
  using namespace json;
  using K = SystemExplorerActionResult;
  return kind<K>("system_explorer_action_result", required("device_id", &K::device_id),
                 required("session_id", &K::session_id), required("action", &K::action),
                 required("success", &K::success), required("message", &K::message),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}

}  // namespace vimo::agent
