// Values of the remote input events: a mouse button and a key.
#pragma once

#include <cstdint>

#include "shared/json/describe.h"

namespace vimo {

enum class PointerButton : std::uint8_t { None, Left, Middle, Right, X1, X2 };

constexpr auto json_enum(const PointerButton*) {
  using namespace json;
  using B = PointerButton;
  return enumeration("PointerButton", wire(B::None, "none"), wire(B::Left, "left"), wire(B::Middle, "middle"),
                     wire(B::Right, "right"), wire(B::X1, "x1"), wire(B::X2, "x2"))
      .unit_text("unit variant");
}

// 41 named keys and `Printable`, a key that produces the text its key event carries.
enum class KeyCode : std::uint8_t {
  Escape,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Tab,
  CapsLock,
  ShiftLeft,
  ShiftRight,
  ControlLeft,
  ControlRight,
  AltLeft,
  AltRight,
  MetaLeft,
  MetaRight,
  Enter,
  NumpadEnter,
  Backspace,
  Delete,
  Insert,
  Home,
  End,
  PageUp,
  PageDown,
  ArrowUp,
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  PrintScreen,
  ScrollLock,
  Pause,
  NumLock,
  ContextMenu,
  Printable,
};

constexpr auto json_enum(const KeyCode*) {
  using namespace json;
  using K = KeyCode;
  return enumeration(
             "KeyCode", wire(K::Escape, "escape"), wire(K::F1, "f1"), wire(K::F2, "f2"), wire(K::F3, "f3"),
             wire(K::F4, "f4"), wire(K::F5, "f5"), wire(K::F6, "f6"), wire(K::F7, "f7"), wire(K::F8, "f8"),
             wire(K::F9, "f9"), wire(K::F10, "f10"), wire(K::F11, "f11"), wire(K::F12, "f12"), wire(K::Tab, "tab"),
             wire(K::CapsLock, "caps_lock"), wire(K::ShiftLeft, "shift_left"), wire(K::ShiftRight, "shift_right"),
             wire(K::ControlLeft, "control_left"), wire(K::ControlRight, "control_right"), wire(K::AltLeft, "alt_left"),
             wire(K::AltRight, "alt_right"), wire(K::MetaLeft, "meta_left"), wire(K::MetaRight, "meta_right"),
             wire(K::Enter, "enter"), wire(K::NumpadEnter, "numpad_enter"), wire(K::Backspace, "backspace"),
             wire(K::Delete, "delete"), wire(K::Insert, "insert"), wire(K::Home, "home"), wire(K::End, "end"),
             wire(K::PageUp, "page_up"), wire(K::PageDown, "page_down"), wire(K::ArrowUp, "arrow_up"),
             wire(K::ArrowDown, "arrow_down"), wire(K::ArrowLeft, "arrow_left"), wire(K::ArrowRight, "arrow_right"),
             wire(K::PrintScreen, "print_screen"), wire(K::ScrollLock, "scroll_lock"), wire(K::Pause, "pause"),
             wire(K::NumLock, "num_lock"), wire(K::ContextMenu, "context_menu"), wire(K::Printable, "printable"))
      .unit_text("unit variant");
}

}  // namespace vimo
