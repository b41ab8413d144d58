#include "src/platform/macos/input.h"

#include <algorithm>
#include <array>
#include <string>

#include "shared/base/utf8.h"
#include "src/platform/frameworks/events.h"
#include "src/platform/macos/clipboard.h"
#include "src/platform/macos/permissions.h"

namespace vimo::platform {

namespace {

namespace fw = frameworks;

constexpr std::int64_t kMaxInput = 65535;

// By KeyCode number, 0..40.
constexpr std::array<std::uint16_t, 41> kNamedKeyCodes = {
    53, 122, 120, 99, 118, 96,  97,  98,  100, 101, 109, 103, 111, 48,  57,  56,  60,  59,  62, 58,  61,
    55, 54,  36,  76, 51,  117, 114, 115, 119, 116, 121, 126, 125, 123, 124, 105, 107, 113, 71, 110,
};
static_assert(static_cast<std::size_t>(KeyCode::Printable) == kNamedKeyCodes.size());

std::int32_t map_axis(std::int32_t value, std::int32_t origin, std::int32_t size) {
  const std::uint64_t clamped = static_cast<std::uint64_t>(std::clamp<std::int64_t>(value, 0, kMaxInput));
  std::uint64_t offset = 0;
  if (size >= 2) offset = (static_cast<std::uint64_t>(size - 1) * clamped + 32767) / 65535;
  // 32-bit arithmetic, wrapping as the system's integers do.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(origin) + static_cast<std::uint32_t>(offset));
}

fw::CgPoint location(const std::optional<DisplayRect>& rect, std::int32_t x, std::int32_t y) {
  const InputPoint p = map_input_point(rect, x, y);
  return {static_cast<double>(p.x), static_cast<double>(p.y)};
}

Status post(fw::CgEventHandle event) {
  fw::cg_event_post_hid(*event);
  return {};
}

struct ButtonEvent {
  fw::CgEventType down;
  fw::CgEventType up;
  fw::CgMouseButton button;
  std::optional<std::int64_t> number;
};

std::optional<ButtonEvent> button_event(PointerButton button) {
  using T = fw::CgEventType;
  using B = fw::CgMouseButton;
  switch (button) {
    case PointerButton::None:
      return std::nullopt;
    case PointerButton::Left:
      return ButtonEvent{T::LeftMouseDown, T::LeftMouseUp, B::Left, std::nullopt};
    case PointerButton::Middle:
      return ButtonEvent{T::OtherMouseDown, T::OtherMouseUp, B::Center, std::nullopt};
    case PointerButton::Right:
      return ButtonEvent{T::RightMouseDown, T::RightMouseUp, B::Right, std::nullopt};
    case PointerButton::X1:
      return ButtonEvent{T::OtherMouseDown, T::OtherMouseUp, B::Center, 3};
    case PointerButton::X2:
      return ButtonEvent{T::OtherMouseDown, T::OtherMouseUp, B::Center, 4};
  }
  return std::nullopt;
}

// The first character of text, as far as the key table cares: only ASCII characters have keys.
char32_t first_character(std::string_view text) {
  const auto c = static_cast<unsigned char>(text.front());
  return c < 0x80 ? c : 0xFFFD;
}

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::u16string utf16_of(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(*p++);
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_char_length(p, end, bad);
    if (len == 0) {
      out.push_back(0xFFFD);
      p += bad;
      continue;
    }
    char32_t cp = *p & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    p += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

InputPoint map_input_point(const std::optional<DisplayRect>& rect, std::int32_t x, std::int32_t y) {
  if (!rect) return {x, y};
  return {map_axis(x, rect->x, rect->width), map_axis(y, rect->y, rect->height)};
}

std::uint16_t named_key_code(KeyCode code) {
  const auto i = static_cast<std::size_t>(code);
  return i < kNamedKeyCodes.size() ? kNamedKeyCodes[i] : 0;
}

std::optional<std::uint16_t> printable_key_code(char32_t c) {
  if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  switch (c) {
    case 'a':
      return 0;
    case 's':
      return 1;
    case 'd':
      return 2;
    case 'f':
      return 3;
    case 'h':
      return 4;
    case 'g':
      return 5;
    case 'z':
      return 6;
    case 'x':
      return 7;
    case 'c':
      return 8;
    case 'v':
      return 9;
    case 'b':
      return 11;
    case 'q':
      return 12;
    case 'w':
      return 13;
    case 'e':
      return 14;
    case 'r':
      return 15;
    case 'y':
      return 16;
    case 't':
      return 17;
    case '1':
      return 18;
    case '2':
      return 19;
    case '3':
      return 20;
    case '4':
      return 21;
    case '6':
      return 22;
    case '5':
      return 23;
    case '9':
      return 25;
    case '7':
      return 26;
    case '8':
      return 28;
    case '0':
      return 29;
    case 'o':
      return 31;
    case 'u':
      return 32;
    case 'i':
      return 34;
    case 'p':
      return 35;
    case 'l':
      return 37;
    case 'j':
      return 38;
    case 'k':
      return 40;
    case 'n':
      return 45;
    case 'm':
      return 46;
    default:
      return std::nullopt;
  }
}

Status MacInputInjector::pointer_move(std::int32_t x, std::int32_t y) {
  VIMO_CHECK(check_accessibility_trusted(accessibility_warned_));
  // A move is a plain mouse-moved event, also while a button is held.
  auto event =
      fw::cg_event_create_mouse_event(fw::CgEventType::MouseMoved, location(rect_, x, y), fw::CgMouseButton::Left);
  if (!event) return error_from_message("CGEventCreateMouseEvent returned null");
  return post(std::move(event));
}

Status MacInputInjector::pointer_button(std::int32_t x, std::int32_t y, PointerButton button, bool down) {
  const auto kind = button_event(button);
  if (!kind) return {};
  VIMO_CHECK(check_accessibility_trusted(accessibility_warned_));
  auto event = fw::cg_event_create_mouse_event(down ? kind->down : kind->up, location(rect_, x, y), kind->button);
  if (!event) return error_from_message("CGEventCreateMouseEvent returned null");
  if (kind->number) fw::cg_event_set_integer_value_field(*event, fw::CgEventField::MouseButtonNumber, *kind->number);
  return post(std::move(event));
}

Status MacInputInjector::pointer_wheel(std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy) {
  if (dx == 0 && dy == 0) return {};
  VIMO_CHECK(check_accessibility_trusted(accessibility_warned_));
  // The pointer goes to the wheel's place first; a move that cannot be made is skipped.
  if (auto move = fw::cg_event_create_mouse_event(fw::CgEventType::MouseMoved, location(rect_, x, y),
                                                  fw::CgMouseButton::Left)) {
    fw::cg_event_post_hid(*move);
  }
  auto wheel = fw::cg_event_create_scroll_wheel_event2(fw::CgScrollUnit::Pixel, 2, dy, dx, 0);
  if (!wheel) return error_from_message("CGEventCreateScrollWheelEvent2 returned null");
  return post(std::move(wheel));
}

Status MacInputInjector::key(KeyCode code, bool down, std::string_view text) {
  VIMO_CHECK(check_accessibility_trusted(accessibility_warned_));
  if (code != KeyCode::Printable) {
    warn_us_key_layout_once();
    auto event = fw::cg_event_create_keyboard_event(named_key_code(code), down);
    if (!event) return error_from_message("CGEventCreateKeyboardEvent returned null");
    return post(std::move(event));
  }
  if (text.empty()) return {};
  const char32_t first = first_character(text);
  if (const auto key_code = printable_key_code(first)) {
    auto event = fw::cg_event_create_keyboard_event(*key_code, down);
    if (!event) return error_from_message("CGEventCreateKeyboardEvent returned null");
    if (first >= 'A' && first <= 'Z') fw::cg_event_set_flags(*event, fw::kCgShiftFlag);
    return post(std::move(event));
  }
  auto event = fw::cg_event_create_keyboard_event(0, down);
  if (!event) return error_from_message("CGEventCreateKeyboardEvent returned null");
  const std::u16string units = utf16_of(text);
  fw::cg_event_keyboard_set_unicode_string(*event, units.size(), units.data());
  return post(std::move(event));
}

Status MacInputInjector::clipboard_set(std::string_view text) { return set_clipboard_text(text); }

Result<std::optional<std::string>> MacInputInjector::clipboard_get() { return clipboard_text(); }

Status MacInputInjector::input_text(std::string_view) { return {}; }

}  // namespace vimo::platform
