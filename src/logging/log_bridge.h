// Carries the logs of the libraries the agent uses into the process-wide subscriber, at the
// threshold the filter gives their targets:
//   FFmpeg (av_log)            target "ffmpeg"
//   GLib (g_log, structured)   target "glib::<log domain>" ("glib" without a domain)
//   GStreamer debug log        target "gstreamer::<debug category>"; its FIXME, INFO and DEBUG
//                              lines are debug events, LOG and TRACE trace events
#pragma once

#include <string_view>

#include "src/logging/logging.h"

namespace vimo::log {

// FFmpeg and GLib, once per process; called when the subscriber is installed.
void install_library_log_bridges(const Filter& filter);
// The GStreamer debug log; call once gst_init has run (it installs its own log function
// then, which this one replaces). Later calls do nothing.
void install_gstreamer_log_bridge();

// The levels of the libraries in ours.
Level level_of_ffmpeg(int av_level);
Level level_of_glib(int glib_log_level_flags);
Level level_of_gstreamer(int gst_debug_level);

}  // namespace vimo::log
