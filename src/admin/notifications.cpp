#include "src/admin/notifications.h"

#include <vector>

#include <fmt/format.h>

#include "src/base/unicode_space.h"
#include "src/platform/process.h"

namespace vimo {
namespace {

struct Prepared {
  platform::ConsoleUser user;
  std::string title;
  std::string message;
};

Result<Prepared> prepare(std::string_view title, std::string_view message, const NotificationOptions& options) {
  std::string clean_title = applescript_quote(title, kNotificationTitleLimit);
  std::string clean_message = applescript_quote(message, kNotificationMessageLimit);
  if (clean_message.empty()) return error_from_message("notification body is empty");
  auto user = options.find_console_user ? options.find_console_user() : platform::find_console_user();
  if (!user) return error_from_message("no interactive macOS console user");
  return Prepared{std::move(*user), applescript_escape(clean_title), applescript_escape(clean_message)};
}

// osascript with the script, as the console user inside that user's session.
process::Command osascript_as(const platform::ConsoleUser& user, std::string script) {
  return process::Command::inherited("/bin/launchctl", {"asuser", std::to_string(user.uid), "/usr/bin/sudo", "-u",
                                                        user.name, "/usr/bin/osascript", "-e", script});
}

}  // namespace

std::string applescript_quote(std::string_view text, std::size_t limit) {
  std::string out;
  bool pending_space = false;
  std::size_t taken = 0;
  for (std::size_t at = 0; at < text.size() && taken < limit; ++taken) {
    CodePoint cp = code_point_at(text, at);
    std::string_view bytes = text.substr(at, cp.length);
    at += cp.length;
    const bool control = cp.valid && (cp.value < 32 || (cp.value >= 127 && cp.value <= 159));
    if (control || (cp.valid && is_unicode_space(cp.value))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += bytes;
  }
  return out;
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

Task<Status> show_console_notification(std::string title, std::string message, boost::asio::thread_pool& pool,
                                       NotificationOptions options) {
  auto get_ready = [&] { return prepare(title, message, options); };
  Result<Prepared> p = co_await spawn_blocking(pool, get_ready);
  if (!p.ok()) co_return std::move(p).error();
  std::string script = fmt::format("display notification \"{}\" with title \"{}\"", p->message, p->title);
  process::Command command = osascript_as(p->user, std::move(script));
  auto done = co_await process::run_async(pool, std::move(command));
  if (!done.ok()) co_return std::move(done).error().context("launching osascript in the macOS console session");
  if (!done->status.success()) co_return error_fmt("osascript exited with {}", done->status.describe());
  co_return Status();
}

Task<Result<bool>> show_reboot_prompt(std::string title, std::string message, boost::asio::thread_pool& pool,
                                      NotificationOptions options) {
  auto get_ready = [&] { return prepare(title, message, options); };
  Result<Prepared> p = co_await spawn_blocking(pool, get_ready);
  if (!p.ok()) co_return std::move(p).error();
  std::string script = fmt::format(
      "button returned of (display dialog \"{}\" with title \"{}\" buttons {{\"Later\", \"Restart now\"}} "
      "default button \"Later\" with icon caution)",
      p->message, p->title);
  process::Command command = osascript_as(p->user, std::move(script));
  command.stdout_mode = process::Stdio::Capture;
  command.stderr_mode = process::Stdio::Capture;
  auto done = co_await process::run_async(pool, std::move(command));
  if (!done.ok()) co_return std::move(done).error().context("launching reboot prompt in the macOS console session");
  if (!done->status.success()) co_return error_fmt("osascript exited with {}", done->status.describe());
  std::string answer = process::trimmed_text(done->out);
  co_return answer == "Restart now" || answer == "restart";
}

}  // namespace vimo
