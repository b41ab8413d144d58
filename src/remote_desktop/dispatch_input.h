// Routes one remote input event to the matching operation of an input sink.
#pragma once

#include "shared/messages/input_event.h"
#include "src/base/error.h"
#include "src/platform/macos/input.h"

namespace vimo {

// Calls exactly one operation of `sink` for `event` and returns its result. A pointer event's
// `display_id` is not passed on: the caller chose the sink's display. A failure is logged as the
// warning "dispatch_input: sink returned error" with the event's text form (key, typed and
// clipboard text redacted) and the error.
Status dispatch_input(platform::InputSink& sink, const InputEvent& event);

}  // namespace vimo
