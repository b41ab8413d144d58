// Carries FFmpeg's log (av_log) into the process-wide subscriber under the target "ffmpeg", at
// the threshold the subscriber's filter gives that target.
#pragma once

#include "src/logging/logging.h"

namespace vimo::log {

// Once per process, the first time a subscriber is installed when it is called; the encoder
// calls it before it first uses FFmpeg. Later calls do nothing.
void install_ffmpeg_log_bridge();

// FFmpeg's levels in ours.
Level level_of_ffmpeg(int av_level);

}  // namespace vimo::log
