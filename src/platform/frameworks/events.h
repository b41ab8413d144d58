// The CoreGraphics event calls the input injector uses: create a mouse, scroll-wheel or keyboard
// event with no event source, set its fields, post it to the HID event tap, release it. Numbers
// are CoreGraphics' own (event types, mouse buttons, the button-number field, the Shift flag).
//
// On a Mac these are thin calls of CGEventCreateMouseEvent, CGEventCreateScrollWheelEvent2,
// CGEventCreateKeyboardEvent, CGEventSetIntegerValueField, CGEventSetFlags,
// CGEventKeyboardSetUnicodeString, CGEventPost and CFRelease. This host's stand-in is described in
// events_standin.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vimo::frameworks {

// CGEventType values the agent creates.
enum class CgEventType : std::uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  KeyDown = 10,
  KeyUp = 11,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
};

// CGMouseButton.
enum class CgMouseButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };

// CGScrollEventUnit.
enum class CgScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };

// CGEventField values the agent sets.
enum class CgEventField : std::uint32_t { MouseButtonNumber = 3 };

// kCGEventFlagMaskShift.
inline constexpr std::uint64_t kCgShiftFlag = 0x20000;

struct CgPoint {
  double x = 0;
  double y = 0;
};

// An opaque created event (CGEventRef).
struct CgEvent;

// CFRelease of an event; null is ignored.
void cf_release(CgEvent* event);

struct CgEventRelease {
  void operator()(CgEvent* event) const { cf_release(event); }
};
// An event that is released when it goes, on every path.
using CgEventHandle = std::unique_ptr<CgEvent, CgEventRelease>;

// Each creation returns null when the system refuses (as CoreGraphics does).
CgEventHandle cg_event_create_mouse_event(CgEventType type, CgPoint location, CgMouseButton button);
// Two or three wheels: wheel 1 is vertical, wheel 2 horizontal.
CgEventHandle cg_event_create_scroll_wheel_event2(CgScrollUnit unit, std::uint32_t wheel_count, std::int32_t wheel1,
                                                  std::int32_t wheel2, std::int32_t wheel3);
CgEventHandle cg_event_create_keyboard_event(std::uint16_t virtual_key, bool key_down);

void cg_event_set_integer_value_field(CgEvent& event, CgEventField field, std::int64_t value);
void cg_event_set_flags(CgEvent& event, std::uint64_t flags);
// `length` UTF-16 code units.
void cg_event_keyboard_set_unicode_string(CgEvent& event, std::size_t length, const char16_t* text);

// CGEventPost to kCGHIDEventTap.
void cg_event_post_hid(CgEvent& event);

}  // namespace vimo::frameworks
