// The system clipboard through its tools: `pbcopy` takes new text on its standard input, `pbpaste`
// prints the current text. Both are found on the search path; each call blocks until the tool ends,
// at most the quick tools' limit (a tool still running then is stopped and the call fails).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/platform/process.h"

namespace vimo::platform {

// Copies `text` to the clipboard. Errors, each one text with its cause folded in: "spawning
// pbcopy: {}", "writing to pbcopy: {}" (also when the tool ends before it has read the whole text,
// or has not read it within `limit`), "waiting on pbcopy: {}"; "pbcopy did not finish in time and
// was stopped"; and "pbcopy exited with {status}".
Status set_clipboard_text(std::string_view text, std::chrono::milliseconds limit = process::kToolLimit);

// The clipboard's text (invalid UTF-8 replaced, nothing trimmed; an empty clipboard is ""), or none
// when pbpaste ends unsuccessfully. Error: "running pbpaste: {}" when it cannot be run.
Result<std::optional<std::string>> clipboard_text();

}  // namespace vimo::platform
