#include "src/platform/macos/clipboard.h"

#include "shared/base/secret_string.h"
#include "src/base/utf8_lossy.h"
#include "src/platform/process.h"

namespace vimo::platform {

Status set_clipboard_text(std::string_view text) {
  process::Command command = process::Command::inherited("pbcopy", {});
  command.stdin_mode = process::Stdio::Capture;
  command.input.assign(text);
  auto child = process::Child::spawn(command);
  // The copied text may be a secret: the command's copy goes as soon as the child has its own.
  secure_zero(command.input.data(), command.input.size());
  if (!child.ok()) return std::move(child).error().context("spawning pbcopy");
  // The runner writes the whole text (repeating short and interrupted writes), closes the pipe and
  // reaps the child.
  auto done = child->wait_with_output();
  if (!done.ok()) return std::move(done).error().context("waiting on pbcopy");
  if (!done->status.success()) return error_fmt("pbcopy exited with {}", done->status.describe());
  return {};
}

Result<std::optional<std::string>> clipboard_text() {
  auto done = process::run(process::Command::captured("pbpaste", {}));
  if (!done.ok()) return std::move(done).error().context("running pbpaste");
  if (!done->status.success()) return std::optional<std::string>();
  return std::optional<std::string>(utf8_lossy(done->out));
}

}  // namespace vimo::platform
