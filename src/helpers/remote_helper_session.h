// The remote helper's state and what the session messages do to it: the three session starts
// (WebRTC, relayed frames, the encoded chunk stream), the viewer's ICE candidates, live control,
// display selection and close; and `run_helper_webrtc_session`, the body of a WebRTC session,
// which registers the session in the helper's `WebRtcSessionTable` while it runs so that ICE
// candidates and bitrate control reach it.
//
// Each start seeds the rectangle input is mapped onto, makes the session's channels afresh (the
// previous session's receivers see theirs closed) and spawns the transport's supervisor, whose
// handle replaces the previous one without stopping that task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shared/messages/server_message.h"
#include "shared/records/remote_desktop.h"
#include "src/base/async_sync.h"
#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/base/watch.h"
#include "src/helpers/remote_helper_requests.h"
#include "src/helpers/remote_helper_supervisors.h"
#include "src/net/agent_sender.h"
#include "src/platform/macos/app_nap.h"
#include "src/platform/macos/displays.h"
#include "src/platform/macos/virtual_display.h"
#include "src/remote_desktop/relay.h"
#include "src/remote_desktop/wcstream.h"
#include "src/webrtc/encode_loop.h"
#include "src/webrtc/session.h"

namespace vimo::helpers {

// A running WebRTC session, as the loop reaches it: ICE candidates go to its peer connection and
// bitrate control to its shared target.
struct WebRtcSessionEntry {
  std::shared_ptr<webrtc::PeerConnection> peer_connection;
  std::shared_ptr<webrtc::BitrateState> bitrate_state;
};

// Session id -> entry, behind an asynchronous lock; one per helper process. The lock is taken
// before an entry's bitrate mutex, never the other way round.
using WebRtcSessionMap = std::map<std::string, WebRtcSessionEntry, std::less<>>;
using WebRtcSessionTable = std::shared_ptr<Locked<WebRtcSessionMap>>;

inline WebRtcSessionTable make_webrtc_session_table() { return std::make_shared<Locked<WebRtcSessionMap>>(); }

// The session pipelines of subsystem 7, as function objects (tests run fakes).
struct HelperPipelines {
  std::function<Task<Status>(RelaySessionInputs)> relay;
  std::function<Task<Status>(WebCodecsSessionInputs)> webcodecs;
  // The peer connection answering the request's offer.
  std::function<Task<Result<webrtc::WebRtcSession>>(server::RemoteDesktopRequest request, std::string device_id,
                                                    AgentSender outgoing)>
      create_webrtc;
  std::function<Task<Status>(webrtc::WebRtcSession session, std::string device_id, std::string session_id,
                             AgentSender outgoing, WatchReceiver<std::uint32_t> display_selection,
                             LinuxCaptureBackend backend)>
      webrtc_encode_loop;

  // The real ones, their blocking work on `blocking` (which must outlive them).
  static HelperPipelines real(boost::asio::thread_pool& blocking);
};

// What the helper asks of the Mac, as function objects (tests replace them).
struct HelperPlatform {
  std::function<std::optional<platform::DisplayRect>(std::uint32_t)> display_rect = &platform::display_rect;
  std::function<std::optional<platform::DisplayRect>()> main_display_rect = &platform::main_display_rect;
  std::function<std::optional<platform::VirtualDisplay>()> create_virtual_display =
      &platform::create_headless_virtual_display;
  std::function<platform::ActivityToken(std::string_view)> begin_activity = &platform::begin_app_nap_activity;
  InputSinkFactory make_sink = &make_mac_input_injector;
  StatusLineSource status_line = &default_status_line;
};

// The state of one helper process, owned by `run_remote_helper` and changed only by its message
// loop. Members are released in reverse order: the App-Nap activity and the virtual display last.
struct RemoteHelperState {
  platform::ActivityToken activity;
  std::optional<platform::VirtualDisplay> virtual_display;
  std::optional<platform::DisplayRect> seed_display_rect;

  std::string device_id;
  boost::asio::any_io_executor executor;         // where tasks are spawned
  boost::asio::thread_pool* blocking = nullptr;  // blocking work
  HelperPipelines pipelines;
  HelperPlatform mac;

  std::optional<platform::DisplayRect> active_display_rect;
  AgentSender outgoing;
  TaskHandle writer_task;
  WebRtcSessionTable sessions = make_webrtc_session_table();
  TaskHandle session_task;  // the supervisor of the session started last
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::optional<WatchSender<std::uint32_t>> display_selection_tx;
  std::optional<WatchSender<RelayControl>> relay_control_tx;
  SessionDoneSender session_done_tx;
  SessionDoneReceiver session_done_rx;
  std::atomic<bool> first_dispatch_done{false};

  // The context of the input, clipboard and file handlers, as the state stands now.
  HelperRequestContext request_context();
};

// The text forms of a rectangle in log fields.
std::string display_rect_text(const platform::DisplayRect& rect);
std::string display_rect_text(const std::optional<platform::DisplayRect>& rect);

// The three starts. They send nothing: the session reports through `outgoing`.
void start_webrtc_session(RemoteHelperState& state, server::RemoteDesktopRequest request);
void start_relay_session(RemoteHelperState& state, server::RemoteDesktopRelayRequest request);
void start_webcodecs_session(RemoteHelperState& state, server::RemoteDesktopWebCodecsRequest request);

// Applies a viewer's candidate to its registered WebRTC session; dropped for any other session.
Task<void> apply_remote_ice(RemoteHelperState& state, server::RemoteDesktopIce ice);
// New relay settings for a relay session; the bitrate (at least 200 kbit/s) for a WebRTC one.
Task<void> apply_control(RemoteHelperState& state, server::RemoteDesktopControl control);
// Moves input onto the display when it has bounds, and switches the session's capture to it.
void select_display(RemoteHelperState& state, const server::RemoteDesktopSelectDisplay& selection);
// Stops the session and reports it closed with the close's id and reason; the caller then exits.
Task<void> close_session(RemoteHelperState& state, server::RemoteDesktopClose close);

// Aborts the session's supervisor, then sets its stop flag (a session that ends by the flag thus
// says nothing of its own); the handle stays, to be waited for.
void stop_session(RemoteHelperState& state);

// Whether a session is served: a session task runs, or the id is a registered WebRTC session.
Task<bool> session_accepted(RemoteHelperState& state, std::string session_id);

// The body of a WebRTC session: set-up, registration, the answer, the encode loop until the
// viewer goes, unregistration, and one `remote_desktop_closed` (with the failure as its detail).
// Aborted, it stops where it is and reports nothing.
Task<void> run_helper_webrtc_session(server::RemoteDesktopRequest request, std::string device_id, AgentSender outgoing,
                                     WebRtcSessionTable sessions, WatchReceiver<std::uint32_t> display_selection,
                                     HelperPipelines pipelines);

}  // namespace vimo::helpers
