// Notifications and the restart prompt in the console user's graphical session: osascript run as
// that user through launchctl's asuser and sudo. Both are tasks that end when osascript does (the
// dialog waits for the user's answer, for as long as that takes); meanwhile no thread is held.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "src/base/error.h"
#include "src/base/runtime.h"
#include "src/platform/console_user.h"

namespace vimo {

inline constexpr std::size_t kNotificationTitleLimit = 80;
inline constexpr std::size_t kNotificationMessageLimit = 500;

// The first `limit` characters of `text`, control characters (below 32, 127 to 159) made spaces,
// and its white space collapsed to single spaces with none at either end.
std::string applescript_quote(std::string_view text, std::size_t limit);
// The text inside an AppleScript string literal: backslashes doubled, then double quotes escaped.
std::string applescript_escape(std::string_view text);

struct NotificationOptions {
  // Who is at the console; `platform::find_console_user` when unset.
  std::function<std::optional<platform::ConsoleUser>()> find_console_user;
};

// Shows a notification banner. Fails with "notification body is empty", "no interactive macOS
// console user", "launching osascript in the macOS console session: {}" or "osascript exited
// with {status}". The console-user lookup and the start of osascript run on `pool`.
Task<Status> show_console_notification(std::string title, std::string message, boost::asio::thread_pool& pool,
                                       NotificationOptions options);

// Asks whether to restart now ("Later" is the default button). True for "Restart now" (or
// "restart"), false for any other answer; the errors of the notification, with "launching reboot
// prompt in the macOS console session: {}" when osascript cannot start.
Task<Result<bool>> show_reboot_prompt(std::string title, std::string message, boost::asio::thread_pool& pool,
                                      NotificationOptions options);

}  // namespace vimo
