// The remote-desktop sessions of one server session: the remote helper serving each session id,
// the helper starts under way, and what the server sends for a session whose start is still
// running (ICE candidates, a close), parked until the start ends. Keys are session ids as the
// server sent them.
//
// - `start` takes a request (WebRTC, relay, WebCodecs), applies its rules and launches the
//   helper as a task of its own; its end registers the helper, or hands it the parked close. At
//   most `max_starts` launches run at once, the others wait their turn; a start whose close came
//   before its launch began launches nothing and reports the session closed itself.
// - What a helper reports goes to the server through a relay of its own, which lets nothing of
//   the session through once the session's `remote_desktop_closed` has (the helper's own, or the
//   one the agent wrote when it released the helper).
// - `ice`, `close` and `forward_command` go to the session's helper, or are parked, or dropped,
//   as their kind says; `forward` is the plain hand-on for the commands of other features (files)
//   that a helper serves when it runs for the session.
// - `on_closed` (through `on_sent`) releases a helper once the server has been told its session
//   closed; `shutdown` tells every helper to close and kills it later.
//
// Nothing here waits on a helper: every command for one goes into the helper's outbox, which
// writes it into the link at the pace the helper reads and refuses commands only past its bound
// in bytes (see `HelperOutbox`). The bookkeeping sits behind one lock that is never held across a
// wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shared/messages/agent_message.h"
#include "shared/messages/server_message.h"
#include "shared/records/remote_desktop.h"
#include "src/base/runtime.h"
#include "src/base/session_feature.h"
#include "src/net/agent_sender.h"
#include "src/platform/macos/displays.h"
#include "src/remote_desktop/desktop_helpers.h"
#include "src/remote_desktop/helper_launcher.h"
#include "src/remote_desktop/helper_outbox.h"
#include "src/remote_desktop/session_commands.h"

namespace vimo {

// At most this many ICE candidates are kept per session whose helper has not connected yet.
inline constexpr std::size_t kMaxPendingIceCandidates = 64;

// What became of a command handed on to a helper.
enum class Forwarded {
  NoHelper,  // no helper serves the session
  Queued,
  Dropped,  // the link had closed, or the helper's outbox refused it (past its bound)
};

// Helper launches under way at once, per server session.
inline constexpr std::size_t kMaxHelperStarts = 4;

struct RemoteDesktopSettings {
  // A helper told to close is killed this long after, whether it obeyed or not.
  std::chrono::steady_clock::duration close_kill_delay = std::chrono::seconds(5);
  // How long a released helper's outbox goes on writing what it holds before the rest is dropped.
  std::chrono::steady_clock::duration send_limit = kSessionSendLimit;
  // The bound of each helper's outbox, and how often its refusals are warned about.
  HelperOutbox::Settings outbox = {};
  // The bytes of one helper link's reports that may wait in the session's outgoing queue.
  std::size_t report_budget_bytes = kHelperReportBudgetBytes;
  // Launches running at once (at least one); later starts wait for one of them to end.
  std::size_t max_starts = kMaxHelperStarts;
  // The rectangle of a display, for a display selection no helper serves.
  std::optional<platform::DisplayRect> (*display_rect)(std::uint32_t) = &platform::display_rect;
};

// What remote desktop tells the session's ad-hoc support.
class AdhocSessionNotes {
 public:
  virtual ~AdhocSessionNotes() = default;
  // The operator's name of a requested session, for the banner once the session shows.
  virtual Task<void> operator_named(std::string session_id, std::string name) = 0;
  // The operator closed the session: the banner no longer names its operator.
  virtual Task<void> operator_closed(std::string session_id) = 0;
  // An operator's close ended a helper's session (`context` says which).
  virtual void support_session_ended(std::string_view context) = 0;
};

// What a request's start keeps of its server session.
struct RemoteDesktopScope {
  std::string device_id;
  AgentSender sender;
  boost::asio::thread_pool* blocking = nullptr;
  // Whether the session is (still) in ad-hoc support; an upgrade to persistent support clears it.
  std::shared_ptr<std::atomic<bool>> adhoc_mode = std::make_shared<std::atomic<bool>>(false);
  // Whether requests keep their operator's name (the configuration's support mode, read once per
  // connection).
  bool keep_operator_names = false;
  // None when the session has no ad-hoc support to tell.
  std::shared_ptr<AdhocSessionNotes> adhoc;
};

class RemoteDesktopSessions final : public SessionFeature, public std::enable_shared_from_this<RemoteDesktopSessions> {
 public:
  using Request = RemoteDesktopStartRequest;

  RemoteDesktopSessions(std::shared_ptr<HelperLauncher> launcher, std::shared_ptr<DesktopHelpers> desktop,
                        RemoteDesktopSettings settings = {});

  // Keeps the operator's name (ad-hoc support), replaces a zero target size with the safe
  // startup size, marks the start under way and launches its helper as a task of its own. The
  // helper's first line carries no operator name and the "auto" capture backend.
  Task<void> start(RemoteDesktopScope scope, Request request);
  // To the session's helper; parked while its start runs (up to `kMaxPendingIceCandidates`);
  // otherwise dropped.
  Task<void> ice(server::RemoteDesktopIce candidate);
  // The helper is released, its kill scheduled, then the close queued for it and its outbox let go;
  // parked while its start runs. In ad-hoc support the banner's session is cleared.
  Task<void> close(RemoteDesktopScope scope, server::RemoteDesktopClose close);
  // The same for a file session: the helper serving it is released, told to close, killed later.
  Task<void> close(server::RemoteFilesClose close);
  // One of the session commands (input, control, display, input blocking, clipboard) to the
  // session's helper as its kind says; for an unknown session, logged as its kind says.
  Task<void> forward_command(ServerMessage command);
  // `message` to the helper serving `session_id`, if one does.
  Task<Forwarded> forward(std::string session_id, ServerMessage message, Overflow overflow);
  // Whether a helper serves the session.
  bool serves(const std::string& session_id) const;
  // Whether a start for the session runs (from `start` until its helper is registered and has
  // what was parked for it, or until its failure is reported).
  bool starting(const std::string& session_id) const;
  // The server has been told the session closed: its helper's link is released, and the helper
  // given the close's delay to exit by itself before its group is killed.
  Task<void> on_closed(std::string session_id);

  // A `remote_desktop_closed`, once written, is the session's `on_closed`.
  Task<void> on_sent(const AgentMessage& message) override;
  // Every running helper is told to close (within `helper_send_limit`, all at once), its process
  // group killed `helper_kill_delay` later whether it obeyed or not. A start that ends later closes
  // its helper.
  Task<void> shutdown(const SessionTimings& timings) override;

 private:
  struct Helper {
    std::shared_ptr<HelperOutbox> outbox;
    std::shared_ptr<HelperProcessHandle> process;
    std::shared_ptr<std::atomic<bool>> displaced;
    // Set once the session's `remote_desktop_closed` has gone out: the helper's relay drops the
    // rest of its reports.
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  };
  struct ParkedCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint32_t> sdp_m_line_index;
  };
  // The starts under way for one session id, and what waits for them. Kept only while one is.
  struct Starting {
    std::size_t count = 0;
    std::optional<RemoteDesktopCloseReason> close;
    std::vector<ParkedCandidate> candidates;
    // Set while the registered helper is handed the parked candidates: later ones are parked
    // behind them rather than sent past them.
    bool replaying = false;
  };

  // One of the launch slots, given back when it goes.
  class StartSlot {
   public:
    StartSlot() = default;
    explicit StartSlot(QueueReceiver<int>* slots) : slots_(slots) {}
    StartSlot(StartSlot&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
    StartSlot& operator=(StartSlot&&) = delete;
    ~StartSlot() { release(); }
    void release() {
      if (slots_ != nullptr) (void)std::exchange(slots_, nullptr)->try_receive();
    }

   private:
    QueueReceiver<int>* slots_ = nullptr;
  };

  Task<StartSlot> take_start_slot();
  Task<void> run_start(HelperLaunch launch);
  Task<void> finish_start(std::string session_id, StartedLink started, boost::asio::thread_pool* blocking,
                          std::shared_ptr<std::atomic<bool>> closed);
  // Hands a helper's reports on to the session's queue until the session has closed.
  static Task<void> relay_reports(QueueReceiver<AgentMessage> reports, AgentSender out,
                                  std::shared_ptr<std::atomic<bool>> closed);
  // One less start under way for the session; with none left, what was parked for it goes.
  void end_start(const std::string& session_id);
  std::optional<Helper> find(const std::string& session_id) const;
  std::optional<Helper> release(const std::string& session_id);
  bool send(Helper& helper, const std::string& session_id, ServerMessage message, Overflow overflow);
  // No more commands for the helper: its outbox writes what it holds, for `send_limit` at most.
  void let_go(const boost::asio::any_io_executor& ex, const Helper& helper);
  void kill_later(const boost::asio::any_io_executor& ex, const Helper& helper);
  static Task<void> close_at_shutdown(std::string session_id, Helper helper, std::chrono::steady_clock::duration limit);

  const std::shared_ptr<HelperLauncher> launcher_;
  const std::shared_ptr<DesktopHelpers> desktop_;
  const RemoteDesktopSettings settings_;
  const std::shared_ptr<ReportBudgets> report_budgets_;

  // The launch slots: a start queues a token to take one (waiting, in order, while all are
  // taken) and takes its token out to give it back.
  QueueSender<int> start_slots_;
  QueueReceiver<int> start_slots_taken_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Helper> helpers_;
  std::unordered_map<std::string, Starting> starting_;
  bool shut_down_ = false;
};

}  // namespace vimo
