// The CoreGraphics display calls the agent makes: CGDisplayBounds, CGMainDisplayID and
// CGGetActiveDisplayList (asked only for the count).
//
// This host's stand-in answers from `displays.json` in the stand-in directory (read at every
// call) together with the virtual displays this process has made (virtual_display.h). The file:
//
//   {"displays": [{"id": 1, "bounds": [x, y, width, height],   // points, fractions allowed
//                  "capture_size": [width, height],            // the size ScreenCaptureKit reports
//                  "row_padding": 64,                          // bytes past width × 4 in each drawn row
//                  "shareable": true,                          // offered by ScreenCaptureKit
//                  "content": "desktop" | "black" | "still" | "replay",
//                  "replay": {"file": "/path", "width": w, "height": h},  // raw BGRA frames, tight
//                                                              // rows, handed out from the file as they are
//                  "fps": 60, "frames": N,                     // delivery rate, frames in all
//                  "delivery": "paced" | "on_request",         // by the clock, or as handed out
//                  "resize_after": N, "resize_to": [w, h]}],   // pixel buffers change size
//    "main": 1,                                                // CGMainDisplayID
//    "active_count": 1, "active_count_error": 1001,            // CGGetActiveDisplayList
//    "faults": {"probe": "fail" | "hang" | "no_content",
//               "start": "fail" | "hang" | "add_output",
//               "missing_class": "CGVirtualDisplayMode", "apply_settings": false,
//               "queue": "fail"}}
//
// Absent members: bounds at the origin with the capture size (1920 × 1080 when neither is
// given), row padding 64, shareable, desktop content at 60 fps without end, paced by the clock
// ("on_request": see standin::hand_out_frames in displays_standin.h); main the first
// display; the active count the number of displays. An absent file is a Mac with one 1920 × 1080
// display, id 1; an unreadable one is a Mac with none.
#pragma once

#include <cstdint>

namespace vimo::frameworks {

struct CgRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// CGDisplayBounds: the display's rectangle in the global display space; all zero for an id that
// is not an active display.
CgRect cg_display_bounds(std::uint32_t display_id);

// CGMainDisplayID; 0 when there is no display.
std::uint32_t cg_main_display_id();

// CGGetActiveDisplayList(0, NULL, &count): 0 (success) and the count, or a CGError code.
std::int32_t cg_get_active_display_count(std::uint32_t& count);

}  // namespace vimo::frameworks
