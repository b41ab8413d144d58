// What one server session holds of its remote-desktop sessions: the link and process of every
// running remote helper, the ICE candidates of helpers that have not connected yet, the close
// reasons waiting to be reported, and the bounds of the displays. Keys are session ids as the
// server sent them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/messages/server_message.h"
#include "shared/records/remote_desktop.h"
#include "src/base/async_queue.h"
#include "src/base/async_sync.h"
#include "src/base/session_feature.h"

namespace vimo {

class DesktopHelpers;

// Room of a remote helper's link queue, per direction.
inline constexpr std::size_t kHelperLinkCapacity = 32;
// At most this many ICE candidates are kept per session whose helper has not connected yet.
inline constexpr std::size_t kMaxPendingIceCandidates = 64;

// The process of one remote helper: started in its own process group, shared between the
// helper's session task and its entry in `helper_links`.
struct HelperProcessHandle {
  int process_group = 0;  // 0 until the helper has been started
};

// A display's bounds in global display coordinates.
struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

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

class RemoteDesktopState final : public SessionFeature {
 public:
  explicit RemoteDesktopState(std::shared_ptr<DesktopHelpers> helpers) : helpers_(std::move(helpers)) {}

  // Every running helper is told to close (within `helper_send_limit`), its process group killed
  // `helper_kill_delay` later whether it obeyed or not.
  Task<void> shutdown(const SessionTimings& timings) override;

  Locked<std::unordered_map<std::string, HelperHandle>> helper_links;
  Locked<std::unordered_map<std::string, std::vector<PendingIceCandidate>>> pending_ice_candidates;
  Locked<std::unordered_map<std::string, RemoteDesktopCloseReason>> pending_closes;
  Locked<std::unordered_map<std::string, DisplayRect>> display_rects;

 private:
  std::shared_ptr<DesktopHelpers> helpers_;
};

}  // namespace vimo
