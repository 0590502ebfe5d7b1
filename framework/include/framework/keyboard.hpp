#pragma once
// Synthesised key presses for the paste into the front application. Whether the platform lets
// this process send them (its accessibility trust) is a grant of framework/permissions.hpp.
//
// Keys are named by their code: "ControlLeft", "ShiftLeft", "AltLeft", "MetaLeft", "KeyV", and
// the code names of framework/global_shortcut.hpp.
//
// Linux (X11): the XTest extension on a display connection of the service's own. The paste chord is Shift+Insert:
// text fields of every toolkit paste the clipboard with it and terminals paste the primary selection with it, so the
// caller owns both with the text (framework/clipboard.hpp); Control+V would be the terminals' literal-next key. Whether
// a key is held is the X server's key map. The fallback is `xdotool key --clearmodifiers shift+Insert` as a child
// process. Sim: a record of the events sent, failure switches for each event and for the fallback, and held keys the
// test sets (optionally until an instant of the framework clock).
//
// Thread affinity: any thread. Calls block (the X round trip, the child process), so tasks run
// them on the blocking pool.

#include <string>
#include <vector>

#include "framework/result.hpp"

namespace framework {

enum class KeyAction { Press, Release };

struct KeyEvent {
  std::string code;
  KeyAction action = KeyAction::Press;
  bool operator==(const KeyEvent& other) const = default;
};

// The platform's paste keystroke: hold modifier, press and release key.
struct PasteChord {
  std::string modifier;        // "ShiftLeft"
  std::string modifier_label;  // what users call it: "Shift"
  std::string key;             // "Insert"
};

// How a run of the paste fallback ended.
struct PasteFallbackResult {
  enum class Outcome { NotStarted, Succeeded, Failed };
  Outcome outcome = Outcome::NotStarted;
  // NotStarted: why it could not start. Failed: its standard error (invalid UTF-8 replaced).
  std::string text;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual PasteChord paste_chord() const = 0;
  // Sends one key event; an error when it cannot be sent.
  virtual Result<void> send(const KeyEvent& event) = 0;
  // Whether any key of the keyboard is held now, the keys named in `except` aside (a chord's own
  // modifier while it is sent). While one is held, a global shortcut's grab may route a
  // synthesised chord back to this application, or the user's own modifier would join the chord.
  virtual Result<bool> any_key_held(const std::vector<std::string>& except) = 0;
  // The name of the fallback paste method ("xdotool"), for log lines.
  virtual std::string paste_fallback_name() const = 0;
  // Pastes through the fallback method and waits for it to end.
  virtual PasteFallbackResult run_paste_fallback() = 0;
};

}  // namespace framework
