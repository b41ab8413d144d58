// Carries the logs of GLib and GStreamer into the process-wide subscriber, at the threshold the
// subscriber's filter gives their targets:
//   GLib (g_log, structured)   target "glib::<log domain>" ("glib" without a domain)
//   GStreamer debug log        target "gstreamer::<debug category>"; its FIXME, INFO and DEBUG
//                              lines are debug events, LOG and TRACE trace events
#pragma once

#include "src/logging/logging.h"

namespace vimo::log {

// GLib's log, then GStreamer's debug log: call once gst_init has run (it installs its own log
// function then, which this one replaces). Once per process, the first time a subscriber is
// installed when it is called; later calls do nothing.
void install_gstreamer_log_bridge();

// The levels of the libraries in ours.
Level level_of_glib(int glib_log_level_flags);
Level level_of_gstreamer(int gst_debug_level);

}  // namespace vimo::log
