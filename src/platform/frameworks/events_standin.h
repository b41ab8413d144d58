// Test view of this host's CoreGraphics events stand-in. Not part of the events interface; only
// tests include this header.
//
// The stand-in writes one JSON line per posted event to `events.jsonl` in the stand-in directory
// (standin_directory.h), members in this order and only those that apply:
//   {"type":5,"x":959,"y":0,"mouse_button":0}                      mouse events; then
//     "button_number" when the field was set and "flags" when flags were set
//   {"type":10,"key_code":4,"down":true,"flags":131072,"utf16":[72,105]}   keyboard events
//     (type 10 down, 11 up; "flags" and "utf16", the UTF-16 code units, only when set)
//   {"type":22,"units":0,"wheels":[-5,3]}                          scroll-wheel events
// A file `events_null_creation` in the same directory whose first line is "mouse", "scroll_wheel"
// or "keyboard" makes every creation of that kind return null, as a refusing system does; it is
// read at every creation.
#pragma once

#include <cstddef>

#include "src/platform/frameworks/events.h"

namespace vimo::frameworks::events_standin {

// Events created and not yet released, in this process.
std::size_t live_event_count();

}  // namespace vimo::frameworks::events_standin
