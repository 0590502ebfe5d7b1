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
// a key is held is the X server's key map. Whether this application's own grab took a key is told by the global
// shortcuts on GDK's connection: marks sent around the keys reach them in the X server's order. A key that send() holds
// does not repeat however long its release takes: its repeat is off from the press to the release. The fallback is
// `xdotool key --clearmodifiers shift+Insert` as a child process. Sim: a record of the events sent, failure switches
// for each event and for the fallback, held keys the test sets (optionally until an instant of the framework clock) and
// presses of this application's shortcut whose grab takes the keys sent meanwhile.
//
// Where a paste would go (paste_target) is the window that has the keyboard focus. Linux (X11): the X server's input
// focus, asked on GDK's connection; no focus (None), a focus that follows the pointer (PointerRoot) or the root window
// count as no window, and a focus window that is, or lies inside, a window of this process counts as its own. Sim: a
// switch the test sets.
//
// Thread affinity: any thread but end_grab_watch, which waits for the main thread (the grab's
// owner) and so never runs on it; paste_target waits for the main thread as well (it answers at
// once on it). Calls block (the X round trip, the child process), so tasks run them on the
// blocking pool.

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

// Which window a paste sent now would reach.
enum class PasteTarget {
  NoWindow = 0,      // no window has the keyboard focus: the keys reach no text field
  OwnWindow,         // a window of this application has it
  OtherApplication,  // a window of another application has it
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
  // Watches the keys send() presses from now until end_grab_watch. While the user holds a global
  // shortcut of this application, its grab is active and takes every key, the synthesised ones
  // too, so they never reach the focused window; a press of the shortcut can land between the
  // key-map check and a chord's key.
  virtual Result<void> begin_grab_watch() = 0;
  // The codes of the keys whose presses, sent since begin_grab_watch, a grab of this application
  // took (empty when every press reached the focused window). Blocks until the grab's owner has
  // seen every event up to this call; an error when it cannot tell.
  virtual Result<std::vector<std::string>> end_grab_watch() = 0;
  // The window that has the keyboard focus now, as a paste target; an error when the window
  // system cannot tell.
  virtual Result<PasteTarget> paste_target() = 0;
  // The name of the fallback paste method ("xdotool"), for log lines.
  virtual std::string paste_fallback_name() const = 0;
  // Pastes through the fallback method and waits for it to end.
  virtual PasteFallbackResult run_paste_fallback() = 0;
};

}  // namespace framework
