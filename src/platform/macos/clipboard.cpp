#include "src/platform/macos/clipboard.h"

#include "src/base/file_write.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8_lossy.h"
#include "src/platform/process.h"

namespace vimo::platform {

Status set_clipboard_text(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  process::Command command = process::Command::inherited("pbcopy", {});
  command.stdin_mode = process::Stdio::Capture;
  auto child = process::Child::spawn(command);
  if (!child.ok()) return error_fmt("spawning pbcopy: {}", child.error().plain_text());
  // The text goes straight from the caller's memory into the pipe (it may be a secret, so no copy
  // is made); closing the pipe ends the tool's input. A tool that stops reading early has not
  // taken the text: that is a failure, not a copy; so is one that stops reading, once the limit
  // has passed (it is then stopped).
  std::error_code written;
  {
    UniqueFd input = child->take_stdin();
    written = write_all_until(input.get(), text, deadline);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto done = child->wait_with_output(std::max(left, std::chrono::milliseconds(0)));
  if (written) return error_fmt("writing to pbcopy: {}", io_error_text(written));
  if (!done.ok()) return error_fmt("waiting on pbcopy: {}", done.error().plain_text());
  if (done->timed_out) return error_from_message("pbcopy did not finish in time and was stopped");
  if (!done->status.success()) return error_fmt("pbcopy exited with {}", done->status.describe());
  return {};
}

Result<std::optional<std::string>> clipboard_text() {
  auto done = process::run_with_limit(process::Command::captured("pbpaste", {}), process::kToolLimit);
  if (!done.ok()) return error_fmt("running pbpaste: {}", done.error().plain_text());
  if (done->timed_out) return error_from_message("pbpaste did not finish in time and was stopped");
  if (!done->status.success()) return std::optional<std::string>();
  return std::optional<std::string>(utf8_lossy(done->out));
}

}  // namespace vimo::platform
