// The system clipboard through its tools: `pbcopy` takes new text on its standard input, `pbpaste`
// prints the current text. Both are found on the search path; each call blocks until the tool ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vimo::platform {

// Copies `text` to the clipboard. Errors, each one text with its cause folded in: "spawning
// pbcopy: {}", "writing to pbcopy: {}" (also when the tool ends before it has read the whole text),
// "waiting on pbcopy: {}"; and "pbcopy exited with {status}".
Status set_clipboard_text(std::string_view text);

// The clipboard's text (invalid UTF-8 replaced, nothing trimmed; an empty clipboard is ""), or none
// when pbpaste ends unsuccessfully. Error: "running pbpaste: {}" when it cannot be run.
Result<std::optional<std::string>> clipboard_text();

}  // namespace vimo::platform
