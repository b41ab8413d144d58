// What the bridges of the libraries' own logs have in common: each library's bridge sits in the
// folder that uses the library (src/encode/ffmpeg_log_bridge.h, src/webrtc/gst_log_bridge.h) and
// hands its lines to the process-wide subscriber through this.
#pragma once

#include <string_view>

#include "src/logging/logging.h"

namespace vimo::log {

// One line of a library's log under `target`, without its trailing line feeds; an empty line is
// dropped, and so is one the installed filter does not pass.
void emit_library_line(Level level, std::string_view target, std::string_view text);

}  // namespace vimo::log
