// The state that one server session's dispatcher and tasks share, and the error of a server's
// rejection of the device's credentials.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "shared/messages/server_message.h"
#include "shared/records/remote_desktop.h"
#include "src/base/async_queue.h"
#include "src/base/async_sync.h"
#include "src/remote_desktop/display_rect.h"
#include "src/base/error.h"
#include "src/remote_desktop/file_transfer_state.h"
#include "src/remote_desktop/helper_process.h"

namespace vimo {

// Room of a remote helper's link queue, per direction.
inline constexpr std::size_t kHelperLinkCapacity = 32;
// Room of a terminal's command queue.
inline constexpr std::size_t kTerminalCommandCapacity = 64;
// How long a sender waits for room in a helper's link queue or a terminal's command queue before
// the message is dropped (with a warning): a stuck helper or terminal never holds up the session.
inline constexpr std::chrono::seconds kQueueRoomLimit{5};
// At most this many ICE candidates are kept per session whose helper has not connected yet.
inline constexpr std::size_t kMaxPendingIceCandidates = 64;

// The link of one running remote-helper session: the queue of commands written to the helper and
// the helper's process.
struct HelperHandle {
  QueueSender<ServerMessage> link;
  std::shared_ptr<HelperProcessHandle> process;
};

struct PendingIceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_m_line_index;
};

// One command on a terminal session's command queue.
struct TerminalInput {
  std::string bytes;
};
struct TerminalResize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct TerminalClose {};
struct TerminalChangeUser {
  std::optional<std::string> user;
};
using TerminalCommand = std::variant<TerminalInput, TerminalResize, TerminalClose, TerminalChangeUser>;

// One running network-discovery job.
struct DiscoveryJob {
  std::string lease_token;
  std::shared_ptr<std::atomic<bool>> cancel;
  TaskHandle task;
  std::uint32_t attempt = 0;
};

template <typename V>
using SharedMap = std::shared_ptr<Locked<std::unordered_map<std::string, V>>>;

template <typename V>
SharedMap<V> make_shared_map() {
  return std::make_shared<Locked<std::unordered_map<std::string, V>>>();
}

// Created by the session, with `adhoc_mode` from the configuration and every map empty; every
// member is a shared handle, so copies see the same state. Keys are ids as the server sent them.
struct SessionRegistries {
  std::shared_ptr<std::atomic<bool>> adhoc_mode = std::make_shared<std::atomic<bool>>(false);
  SharedMap<std::optional<std::string>> adhoc_operator_names = make_shared_map<std::optional<std::string>>();
  SharedMap<std::vector<PendingIceCandidate>> pending_ice_candidates =
      make_shared_map<std::vector<PendingIceCandidate>>();
  SharedMap<RemoteDesktopCloseReason> pending_closes = make_shared_map<RemoteDesktopCloseReason>();
  SharedMap<DisplayRect> display_rects = make_shared_map<DisplayRect>();
  SharedMap<HelperHandle> helper_links = make_shared_map<HelperHandle>();
  SharedMap<QueueSender<TerminalCommand>> terminal_sessions = make_shared_map<QueueSender<TerminalCommand>>();
  SharedMap<std::shared_ptr<UploadState>> file_transfers = make_shared_map<std::shared_ptr<UploadState>>();
  SharedMap<DiscoveryJob> discovery_jobs = make_shared_map<DiscoveryJob>();

  static SessionRegistries create(bool adhoc) {
    SessionRegistries r;
    r.adhoc_mode->store(adhoc);
    return r;
  }
};

// The server's refusal of the device's credentials; carried by the error that ends the session,
// where the run loop recognises it by its type.
struct ServerRejected {
  std::string reason;
};

// "server rejected agent credentials: {reason}"
std::string server_rejected_text(const ServerRejected& rejected);
AgentError server_rejected_error(std::string reason);
// The rejection an error carries, through any context layers; null for any other error.
inline const ServerRejected* find_server_rejected(const AgentError& error) {
  return error.record<ServerRejected>();
}

}  // namespace vimo
