#pragma once
// Typing text at the cursor of the front application: the text goes on the clipboard and the
// primary selection, and once the user holds no key any more a synthesised paste keystroke
// follows, after the accessibility check, when the keyboard focus is in another application's
// window. A keystroke that this application's own shortcut grab
// took (the user pressed the shortcut as it was sent) is sent again after the release. When the keystroke cannot
// be sent, the platform's fallback paste program is tried. One insertion runs at a time in the
// whole process; a second request while one runs is refused at once.
//
// Outcomes of insert_text:
//   * success: the paste was sent (the clipboard keeps the text afterwards);
//   * "Text insertion already in progress": another insertion runs;
//   * the no-permission text (contains "accessibility"): the text is on the clipboard, no key
//     was sent;
//   * "Failed to initialize clipboard: ..." / "Failed to set clipboard: ...": nothing was sent;
//   * kPasteFailedError: the text is on the clipboard and keys stayed held for kHeldKeysWait (or
//     interrupted the chord more than kChordInterruptions times), or no window of another
//     application had the keyboard focus when the chord was due (no window, or one of this
//     application's own: no key is sent then), or both paste methods failed; every window also
//     receives `paste-error` with kPasteErrorPayload.
// A plain copy waits for a running insertion's worker to end, so the copied text is the one left.
//
// Thread affinity: insert_text and copy_text_to_clipboard run as runtime tasks; the clipboard, the
// key events with their pauses and the fallback program run on one blocking-pool thread.
// insert_via_clipboard and copy_to_clipboard block and belong on the blocking pool.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"
#include "vocabulary/events.hpp"

namespace wexlor::commands::text {

inline constexpr char kTarget[] = "wexlor_app_lib::commands::text";

inline constexpr char kPasteErrorPayload[] = "Paste failed - copied to clipboard";
inline constexpr char kInsertionBusyError[] = "Text insertion already in progress";
// The caller's cancel came before the paste (ErrorKind::Aborted): no key was sent.
inline constexpr char kInsertionCancelledError[] = "Text insertion cancelled";
// Without the permission to paste (ErrorKind::NotAllowed): the text waits on the clipboard.
inline constexpr char kNoPermissionError[] =
    "No accessibility permission - text copied to clipboard. Please paste manually or grant accessibility "
    "permission.";
// Both paste methods failed. Callers tell the user the text waits on the clipboard.
inline constexpr char kPasteFailedError[] = "Paste failed - text remains in clipboard";

inline constexpr int kPasteAttempts = 2;
// Before the chord the paste waits for the user to let go of every key (the dictation's own
// shortcut among them), polling the key map this often. A hold of other keys may last
// kHeldKeysWait before it fails the paste; a hold of the dictation's own shortcut (a press made
// while this text was on its way, which recorded nothing) lasts as long as the user holds it,
// and the 10 s count from its release: giving up would lose a text the user is still waiting for.
inline constexpr std::chrono::milliseconds kHeldKeysWait{10000};
inline constexpr std::chrono::milliseconds kHeldKeysPoll{20};
// A chord that a user's press interrupted (or whose key the shortcut's grab took) is sent again
// after the release, this many times at most.
inline constexpr int kChordInterruptions = 10;

// Whether an insertion runs now (any thread).
bool is_inserting();

// Asked from the worker's thread up to the paste: true once the caller no longer wants the text
// typed.
using CancelCheck = std::function<bool()>;
// Asked from the worker's thread while keys are held: true while the user holds the dictation's
// own shortcut (any thread may answer it).
using ShortcutHeldCheck = std::function<bool()>;

framework::Task<framework::Result<void>> insert_text(framework::App& app, std::string text);
// insert_text that sends no key once `cancelled` answers true (kInsertionCancelledError), and
// whose wait for held keys does not run out while `shortcut_held` answers true.
framework::Task<framework::Result<void>> insert_text_unless(framework::App& app, std::string text,
                                                            CancelCheck cancelled,
                                                            ShortcutHeldCheck shortcut_held = ShortcutHeldCheck());

// The blocking worker behind insert_text. app, when given, receives the `paste-error` broadcast.
framework::Result<void> insert_via_clipboard(framework::Platform& platform, const std::string& text, bool trusted,
                                             framework::App* app, const CancelCheck& cancelled = CancelCheck(),
                                             const ShortcutHeldCheck& shortcut_held = ShortcutHeldCheck());

// Puts text on the clipboard, nothing else (blocking).
framework::Result<void> copy_to_clipboard(framework::App& app, const std::string& text);
// The same from a task, on the blocking pool.
framework::Task<framework::Result<void>> copy_text_to_clipboard(framework::App& app, std::string text);

// insert_text and copy_text_to_clipboard, each with its `text`, for the command table.
std::vector<framework::command::Command> commands();

}  // namespace wexlor::commands::text
