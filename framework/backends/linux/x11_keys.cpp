/*
 * Translates a key name such as "KeyA" or "ArrowUp" into an X11 keysym. Letters, digits, numpad
 * digits and function keys are computed as an offset into a contiguous keysym range; the remaining
 * names are looked up in a constant table. Matching is case-sensitive, and a name that fits
 * nothing yields 0, which is X11's NoSymbol, so a caller has to test for it.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <string_view>
#include <utility>

#include "input_services.hpp"

namespace framework::linux_backend {

namespace {

// The size is spelled out, so it has to change together with the rows.
constexpr std::array<std::pair<std::string_view, KeySym>, 45> kKeys{{
    {"Space", XK_space},
    {"Enter", XK_Return},
    {"Tab", XK_Tab},
    {"Escape", XK_Escape},
    {"Backspace", XK_BackSpace},
    {"Delete", XK_Delete},
    {"Insert", XK_Insert},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Page_Up},
    {"PageDown", XK_Page_Down},
    {"ArrowUp", XK_Up},
    {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},
    {"Comma", XK_comma},
    {"Minus", XK_minus},
    {"Period", XK_period},
    {"Slash", XK_slash},
    {"Semicolon", XK_semicolon},
    {"Quote", XK_apostrophe},
    {"Equal", XK_equal},
    {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright},
    {"Backslash", XK_backslash},
    {"Backquote", XK_grave},
    {"PrintScreen", XK_Print},
    {"Pause", XK_Pause},
    {"ScrollLock", XK_Scroll_Lock},
    {"NumpadAdd", XK_KP_Add},
    {"NumpadSubtract", XK_KP_Subtract},
    {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadDivide", XK_KP_Divide},
    {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadEnter", XK_KP_Enter},
    {"ControlLeft", XK_Control_L},
    {"ControlRight", XK_Control_R},
    {"ShiftLeft", XK_Shift_L},
    {"ShiftRight", XK_Shift_R},
    {"AltLeft", XK_Alt_L},
    {"AltRight", XK_Alt_R},
    {"MetaLeft", XK_Super_L},
    {"MetaRight", XK_Super_R},
    {"CapsLock", XK_Caps_Lock},
    {"NumLock", XK_Num_Lock},
}};

}  // namespace

unsigned long keysym_for_code(const std::string& code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    // The result is the unshifted, lower-case keysym: "KeyC" gives XK_a + 2, which is XK_c.
    return XK_a + static_cast<KeySym>(code[3] - 'A');
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return XK_0 + static_cast<KeySym>(code[5] - '0');
  }
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return XK_KP_0 + static_cast<KeySym>(code[6] - '0');
  }
  // Function keys are settled here without reaching the table: "F12" builds 1, then 12, and gives
  // XK_F1 + 11, while "F0", "F25" and "Fn" give 0. The length limit keeps number to two digits, so
  // it can't overflow.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int number = 0;
    for (std::size_t i = 1; i < code.size(); ++i) {
      if (code[i] < '0' || code[i] > '9') return 0;
      number = number * 10 + (code[i] - '0');
    }
    if (number >= 1 && number <= 24) return XK_F1 + static_cast<KeySym>(number - 1);
    return 0;
  }
  for (const auto& [name, keysym] : kKeys) {
    if (name == code) return keysym;
  }
  return 0;
}

}  // namespace framework::linux_backend
