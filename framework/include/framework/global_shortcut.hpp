#pragma once
// Global keyboard shortcuts: a key with modifiers that reaches the application whichever
// application has the keyboard focus.
//
// A shortcut text names its keys joined by "+", modifiers first ("CommandOrControl+Shift+Space").
// The parser accepts the modifier names Control/Ctrl, Shift, Alt/Option, Super/Meta/Cmd/Command
// and CommandOrControl/CmdOrCtrl (the platform's primary modifier: Control on linux and sim),
// case-insensitively; and one key: a letter, a digit, F1 to F24, a named key (Space, Enter,
// Return, Tab, Escape/Esc, Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up/ArrowUp,
// Down, Left, Right and their Arrow forms) or a punctuation key by its character or its code
// name (Comma, Minus, Period, Slash, Semicolon, Quote, Equal, BracketLeft, BracketRight,
// Backslash, Backquote), PrintScreen, Pause, ScrollLock, or a keypad key (Numpad0 to Numpad9,
// NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, NumpadEnter). Letters
// may be written as "A" or "KeyA", digits as "1" or "Digit1".
//
// Every press and every release of a registered shortcut reaches the one handler, on the main
// thread. A key held down gives one press and one release, however long it is held; the release
// is delivered even when the modifiers were let go first.
//
// Linux (X11): each shortcut is a passive grab of its key on the root window, taken for every
// combination of Caps Lock and Num Lock so those locks do not hide it. A grab the X server refuses
// because another client holds it fails with a text containing "already registered".
// Sim: a registry the test presses and releases, with a switch that makes registrations fail.
//
// Thread affinity: parse() from any thread. register_shortcut(), unregister_shortcut(),
// is_registered() and set_handler() are main thread only; a runtime task calls
// register_on_main() and unregister_on_main(), which carry the work out on the main thread while
// the task waits (so no lock a task holds may be one the handler takes).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/event_loop.hpp"
#include "framework/main_thread.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"

namespace framework {

enum ShortcutModifier : std::uint8_t {
  kModifierNone = 0,
  kModifierShift = 1U << 0U,
  kModifierControl = 1U << 1U,
  kModifierAlt = 1U << 2U,
  kModifierSuper = 1U << 3U,
};

struct Shortcut {
  std::uint8_t modifiers = kModifierNone;  // ShortcutModifier bits
  std::string key;                         // the key's code name: "KeyA", "Digit1", "Space", "F5", "Slash"

  // "Control+Alt+Shift+Super+" (those held) followed by the code name, e.g. "Control+Shift+Space".
  std::string to_string() const;
  bool operator==(const Shortcut& other) const = default;
};

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  Shortcut shortcut;
  ShortcutState state = ShortcutState::Pressed;
};

using ShortcutHandler = std::function<void(const ShortcutEvent& event)>;

// Parses a shortcut text. primary is what "CommandOrControl" stands for. Errors name the piece
// that is wrong, e.g. "Couldn't parse shortcut `Control+Foo`: unknown key `Foo`".
Result<Shortcut> parse_shortcut(std::string_view text, ShortcutModifier primary = kModifierControl);

// The code name for one key name as the parser reads it, or empty when it names no key.
std::string shortcut_key_code(std::string_view name);

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  // Any thread. The backend's reading of a shortcut text.
  virtual Result<Shortcut> parse(std::string_view text) const { return parse_shortcut(text); }

  // Main thread only. Registering a shortcut that is registered already fails with a text that
  // contains "already registered"; unregistering one that is not registered fails too.
  virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
  virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
  virtual bool is_registered(const Shortcut& shortcut) const = 0;
  // Replaces the handler; an empty one drops the events.
  virtual void set_handler(ShortcutHandler handler) = 0;
};

// From a runtime task: the registration runs on the main thread while the task waits.
Task<Result<void>> register_on_main(EventLoop& loop, GlobalShortcuts& shortcuts, Shortcut shortcut);
Task<Result<void>> unregister_on_main(EventLoop& loop, GlobalShortcuts& shortcuts, Shortcut shortcut);

}  // namespace framework
