// The remote helper's requests that act in the console user's session on the operator's behalf:
// single and batched input, reading the clipboard, and the remote file browser (its roots here, the
// five file operations as untracked tasks of remote_helper_files.h).
//
// Input is injected through a fresh `InputSink` per event or batch, holding the display rectangle
// absolute pointer coordinates are mapped onto: a pointer event's own display when it has bounds,
// else the session's active rectangle. The first input of the process (single or batched) first
// reports the desktop's state as a "desktop_probe" diagnostic; each single event that is not a
// pointer move reports its outcome ("input_dispatched" / "input_failed"). Logs and diagnostics name
// an event by its kind tag only, so typed and copied text never appear in them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shared/messages/input_event.h"
#include "shared/messages/server_message.h"
#include "src/base/runtime.h"
#include "src/net/agent_sender.h"
#include "src/platform/macos/displays.h"
#include "src/platform/macos/input.h"

namespace vimo::helpers {

// Makes the injector for one event or batch (the real one: a `MacInputInjector`).
using InputSinkFactory = std::function<std::unique_ptr<platform::InputSink>(std::optional<platform::DisplayRect>)>;
// The desktop status text of the probe (the real one: `helper_status_line`). Blocking.
using StatusLineSource = std::function<std::string()>;
// The rectangle of a display (the real one: `platform::display_rect`, CGDisplayBounds rounded,
// none unless at least 1x1).
using DisplayRectSource = std::function<std::optional<platform::DisplayRect>(std::uint32_t)>;

std::unique_ptr<platform::InputSink> make_mac_input_injector(std::optional<platform::DisplayRect> rect);
std::string default_status_line();

// What the input, clipboard and file handlers need of the helper's state.
struct HelperRequestContext {
  std::string device_id;
  AgentSender outgoing;
  std::optional<platform::DisplayRect> active_display_rect;
  std::atomic<bool>* first_dispatch_done = nullptr;  // one per process (owned by the helper's state)
  boost::asio::thread_pool* blocking = nullptr;      // tools (status line, paste tool) and file work run here
  boost::asio::any_io_executor executor;             // where the untracked file tasks run
  InputSinkFactory make_sink = &make_mac_input_injector;
  StatusLineSource status_line = &default_status_line;
  DisplayRectSource display_rect = &platform::display_rect;
};

// The rectangle one event is injected with: a pointer event's display when it names one with
// a rectangle, else `active`.
std::optional<platform::DisplayRect> single_event_rect(const InputEvent& event,
                                                       const std::optional<platform::DisplayRect>& active,
                                                       const DisplayRectSource& display_rect = &platform::display_rect);
// The rectangle of a batch: that rule applied to its first pointer event only, else `active`.
std::optional<platform::DisplayRect> batch_rect(const std::vector<InputEvent>& events,
                                                const std::optional<platform::DisplayRect>& active,
                                                const DisplayRectSource& display_rect = &platform::display_rect);

// The kind tag of an event ("pointer_move", "key", ...).
std::string_view input_event_kind(const InputEvent& event);

// `session_accepted`: whether the input belongs to a session this helper serves (a session task
// runs, or the id is a registered WebRTC session); the caller decides. Both wait for room in
// `outgoing` for what they send; a closed queue drops it silently.
Task<void> handle_input(const HelperRequestContext& ctx, bool session_accepted, std::string session_id,
                        InputEvent event);
Task<void> handle_batched_input(const HelperRequestContext& ctx, bool session_accepted, std::string session_id,
                                std::vector<InputEvent> events);

// Sends `remote_clipboard` with the clipboard's text; nothing when it cannot be read. No session
// check.
Task<void> handle_get_remote_clipboard(const HelperRequestContext& ctx, std::string session_id);

// Sends `remote_fs_roots_result` with the file browser's roots.
Task<void> handle_remote_files_request(const HelperRequestContext& ctx, std::string session_id);

// Whether the message is one of the five file requests (upload, download, list, mkdir, delete).
bool is_file_operation(const ServerMessage& message);
// Starts the untracked task for one of the five file requests, moving the request out of
// `message`, and returns at once; false (and `message` untouched) when it is none of them.
bool spawn_file_operation(const HelperRequestContext& ctx, ServerMessage& message);

}  // namespace vimo::helpers
