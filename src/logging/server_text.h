// Log fields for text the server supplies (URLs, reasons, ids, error texts that quote them): a
// server can send texts of many megabytes, and the log keeps only their beginning.
//
//   VIMO_INFO(kLogTarget, "server offered a package deployment", log::server_dbg("url", command.url));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/logging/logging.h"

namespace vimo {
class AgentError;
}

namespace vimo::log {

// At most this many bytes of one server-supplied text go into a log field.
inline constexpr std::size_t kServerTextLimit = 512;

// `text` when it fits in `limit` bytes; otherwise its first `limit` bytes or fewer, cut back to
// the start of a character, followed by "...".
std::string clip_text(std::string_view text, std::size_t limit = kServerTextLimit);

// `dbg` and `disp` of a server-supplied text, clipped first.
Field server_dbg(std::string_view name, std::string_view text);
Field server_disp(std::string_view name, std::string_view text);
// `server_dbg` of a text that may quote `quoted`, a server text the line logs in a field of its own
// (a result's message that names its path, say): each whole quote of it is cut to its first 64
// bytes first, so the line carries the long text once and keeps what follows it (an error's cause).
Field server_dbg_quoting(std::string_view name, std::string_view text, std::string_view quoted);
// The `error` field of an error whose texts may quote what the server sent, clipped.
Field server_error_field(const AgentError& error);

}  // namespace vimo::log
