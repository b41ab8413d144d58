// Remote input injection: the interface through which the operator's pointer, keyboard, typed
// text and clipboard input is injected, and its macOS implementation.
//
// `MacInputInjector` synthesises CoreGraphics events posted to the HID event tap and drives the
// clipboard tools (clipboard.h). Pointer and key events need the Accessibility permission, checked
// before each (its warning logged once per injector); a button "none", a wheel turn of 0/0 and the
// clipboard need nothing. Absolute pointer coordinates arrive in 0..65535 and are mapped onto the
// injector's display rectangle; without one they are used as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/records/input.h"
#include "src/base/error.h"
#include "src/platform/macos/displays.h"

namespace vimo::platform {

// The seven operations, in this order. Every one returns success or an error.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual Status pointer_move(std::int32_t x, std::int32_t y) = 0;
  virtual Status pointer_button(std::int32_t x, std::int32_t y, PointerButton button, bool down) = 0;
  virtual Status pointer_wheel(std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy) = 0;
  virtual Status key(KeyCode code, bool down, std::string_view text) = 0;
  virtual Status clipboard_set(std::string_view text) = 0;
  // The clipboard's text, or none when the clipboard tool gives none.
  virtual Result<std::optional<std::string>> clipboard_get() = 0;
  virtual Status input_text(std::string_view text) = 0;
};

// Built per event or batch by its caller, used by one thread at a time; posts its events before
// each operation returns.
class MacInputInjector final : public InputSink {
 public:
  explicit MacInputInjector(std::optional<DisplayRect> rect = std::nullopt) : rect_(rect) {}

  Status pointer_move(std::int32_t x, std::int32_t y) override;
  Status pointer_button(std::int32_t x, std::int32_t y, PointerButton button, bool down) override;
  Status pointer_wheel(std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy) override;
  // Named keys go by a fixed US-layout key-code table; a printable key by its text's first
  // character (A-Z with exactly the Shift flag), or, when that character has no key, as key code 0
  // carrying the whole text.
  Status key(KeyCode code, bool down, std::string_view text) override;
  Status clipboard_set(std::string_view text) override;
  Result<std::optional<std::string>> clipboard_get() override;
  // Typed text has no macOS form here: nothing is injected and it succeeds.
  Status input_text(std::string_view text) override;

  const std::optional<DisplayRect>& rect() const { return rect_; }

 private:
  std::optional<DisplayRect> rect_;
  std::atomic<bool> accessibility_warned_{false};
};

struct InputPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const InputPoint&, const InputPoint&) = default;
};

// Where an absolute coordinate lands: with a rectangle, each axis clamped to 0..65535 and scaled
// onto the rectangle's origin..origin+size-1, rounded to nearest; without one, the values as they
// are.
InputPoint map_input_point(const std::optional<DisplayRect>& rect, std::int32_t x, std::int32_t y);

// The macOS virtual key code of a named key (not `Printable`).
std::uint16_t named_key_code(KeyCode code);
// The US-layout virtual key code of a character (letters without case), when it has one.
std::optional<std::uint16_t> printable_key_code(char32_t c);

}  // namespace vimo::platform
