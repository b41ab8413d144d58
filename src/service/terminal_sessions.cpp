#include "src/service/terminal_sessions.h"

#include <boost/asio/this_coro.hpp>

#include "src/admin/terminal_input.h"
#include "src/logging/logging.h"
#include "src/service/adhoc_state.h"

namespace vimo {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::run";

// The registry of the session (every server session registers one; without it the terminal
// commands do nothing).
TerminalSessions* terminals(CommandContext& ctx) { return ctx.features.find<TerminalSessions>().get(); }

// Queues the command in the terminal's inbox; nothing waits. A terminal that has ended drops it
// silently; refused input is warned about as the inbox says.
void send_to_terminal(const TerminalEntry& entry, const std::string& session_id, TerminalCommand command) {
  const Offered offered = entry.commands.offer(std::move(command));
  if (offered.warn_refused_bytes) {
    // What was typed is never logged: it may hold a password.
    VIMO_WARN(kLogTarget, "terminal is not taking input; input refused", log::dbg("session_id", session_id),
              log::disp("bytes", *offered.warn_refused_bytes));
  }
}

// The terminal's entry, taken out under the registry lock (which is released before anything
// waits); none for an unknown id.
Task<std::optional<TerminalEntry>> find_terminal(TerminalSessions& registry, const std::string& session_id) {
  auto sessions = co_await registry.sessions.lock();
  auto found = sessions->find(session_id);
  if (found == sessions->end()) co_return std::nullopt;
  co_return found->second;
}

}  // namespace

Task<Status> handle_terminal_request(const server::TerminalRequest& command, CommandContext& ctx) {
  auto adhoc = ctx.features.find<AdhocState>();
  if (ctx.origin.config.support_mode == SupportMode::AdHoc && command.operator_name && adhoc) {
    auto names = co_await adhoc->operator_names.lock();
    (*names)[command.session_id] = *command.operator_name;
  }
  TerminalSessions* found_registry = terminals(ctx);
  if (found_registry == nullptr) co_return Status();
  TerminalSessions& registry = *found_registry;
  {
    auto sessions = co_await registry.sessions.lock();
    auto found = sessions->find(command.session_id);
    if (found != sessions->end() && found->second.commands.is_open()) {
      VIMO_INFO(kLogTarget, "reattaching console to existing terminal session",
                log::dbg("session_id", command.session_id));
      co_return Status();
    }
    if (found != sessions->end()) sessions->erase(found);
  }
  VIMO_INFO(kLogTarget, "opening terminal session", log::dbg("session_id", command.session_id));
  auto executor = co_await boost::asio::this_coro::executor;
  TerminalContext context{.executor = executor,
                          .blocking = ctx.blocking,
                          .device_id = ctx.origin.config.device_id,
                          .sender = ctx.sender,
                          .adhoc_mode = adhoc ? adhoc->mode : nullptr};
  std::string session_id = command.session_id;
  std::optional<std::string> user = command.user;
  TerminalOptions options = registry.options;
  auto started =
      co_await spawn_terminal_session(std::move(context), std::move(session_id), std::move(user), std::move(options));
  if (!started.ok()) {
    const std::string text = started.error().chain_text();
    VIMO_WARN(kLogTarget, "failed to spawn terminal session", log::dbg("session_id", command.session_id),
              log::disp("error", text));
    AgentMessage closed = agent::TerminalClosed{.device_id = ctx.origin.config.device_id,
                                                .session_id = command.session_id,
                                                .reason = fmt::format("failed to start shell: {}", text),
                                                .envelope = Envelope::now()};
    (void)co_await ctx.sender.send(std::move(closed));
    co_return Status();
  }
  TerminalHandle handle = std::move(started).value();
  auto sessions = co_await registry.sessions.lock();
  (*sessions)[command.session_id] =
      TerminalEntry{.commands = std::move(handle.commands), .hold = std::move(handle.hold)};
  co_return Status();
}

Task<Status> handle_terminal_input(const server::TerminalInput& command, CommandContext& ctx) {
  TerminalSessions* registry = terminals(ctx);
  if (registry == nullptr) co_return Status();
  std::optional<TerminalEntry> found = co_await find_terminal(*registry, command.session_id);
  if (!found) {
    VIMO_DEBUG(kLogTarget, "terminal input for unknown session; ignoring", log::dbg("session_id", command.session_id));
    co_return Status();
  }
  auto bytes = base64_decode_canonical(command.data_base64.view());
  if (!bytes.ok()) {
    VIMO_WARN_LIMITED(kLogTarget, "invalid base64 in terminal input", log::dbg("session_id", command.session_id),
                      log::disp("error", bytes.error().chain_text()));
    co_return Status();
  }
  TerminalCommand input{TerminalCommand::Input{std::move(bytes).value()}};
  send_to_terminal(*found, command.session_id, std::move(input));
  co_return Status();
}

Task<Status> handle_terminal_resize(const server::TerminalResize& command, CommandContext& ctx) {
  TerminalSessions* registry = terminals(ctx);
  if (registry == nullptr) co_return Status();
  std::optional<TerminalEntry> found = co_await find_terminal(*registry, command.session_id);
  if (!found) co_return Status();
  TerminalCommand resize{TerminalCommand::Resize{command.cols, command.rows}};
  send_to_terminal(*found, command.session_id, std::move(resize));
  co_return Status();
}

Task<Status> handle_terminal_change_user(const server::TerminalChangeUser& command, CommandContext& ctx) {
  VIMO_INFO(kLogTarget, "changing terminal session user", log::dbg("session_id", command.session_id));
  TerminalSessions* registry = terminals(ctx);
  if (registry == nullptr) co_return Status();
  std::optional<TerminalEntry> found = co_await find_terminal(*registry, command.session_id);
  if (!found) {
    VIMO_DEBUG(kLogTarget, "change-user for unknown terminal session; ignoring",
               log::dbg("session_id", command.session_id));
    co_return Status();
  }
  TerminalCommand change{TerminalCommand::ChangeUser{command.user}};
  send_to_terminal(*found, command.session_id, std::move(change));
  co_return Status();
}

Task<Status> handle_terminal_close(const server::TerminalClose& command, CommandContext& ctx) {
  VIMO_INFO(kLogTarget, "closing terminal session", log::dbg("session_id", command.session_id));
  if (ctx.adhoc_mode.load()) {
    if (auto adhoc = ctx.features.find<AdhocState>()) {
      // The ad-hoc session file is rewritten on the blocking pool.
      AdhocBanner& banner = adhoc->banner();
      std::optional<std::string> id = command.session_id;
      auto clear = [&] { banner.clear_adhoc_session_info(id); };
      co_await spawn_blocking(ctx.blocking, clear);
    }
  }
  TerminalSessions* registry = terminals(ctx);
  if (registry == nullptr) co_return Status();
  std::optional<TerminalEntry> removed;
  {
    auto sessions = co_await registry->sessions.lock();
    auto found = sessions->find(command.session_id);
    if (found == sessions->end()) co_return Status();
    removed = std::move(found->second);
    sessions->erase(found);
  }
  // The close is queued behind what was typed before it, and never refused; the entry's hold goes
  // with it, so a terminal whose program does not read ends all the same once its close grace
  // has passed.
  TerminalCommand close{TerminalCommand::Close{}};
  send_to_terminal(*removed, command.session_id, std::move(close));
  co_return Status();
}

}  // namespace vimo
