#include "commands/text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "commands/permissions.hpp"
#include "framework/clipboard.hpp"
#include "framework/clock.hpp"
#include "framework/keyboard.hpp"
#include "framework/platform.hpp"
#include "framework/runtime.hpp"
#include "utils/log.hpp"

namespace wexlor::commands::text {

namespace {

using framework::Clock;
using framework::err;
using framework::KeyAction;
using framework::KeyEvent;
using framework::Result;
using namespace std::chrono_literals;

constexpr auto kPause = 50ms;

// Set while an insertion runs, commands and deliveries alike.
std::atomic<bool> g_inserting{false};

// Held by a worker from its clipboard write to the end of its paste, and by every plain copy: a
// copy made while an insertion runs lands after that insertion's text, so a caller that copies
// after giving up on a busy insertion leaves its own text on the clipboard, as it tells the user.
std::mutex g_clipboard_order;

// Clears the flag however insert_text ends: its result, a failure, or the task being aborted or
// dropped while it waits.
struct InsertionFlag {
  InsertionFlag() = default;
  InsertionFlag(const InsertionFlag&) = delete;
  InsertionFlag& operator=(const InsertionFlag&) = delete;
  ~InsertionFlag() { g_inserting.store(false, std::memory_order_release); }
};

// The worker's pauses block its blocking-pool thread; under the sim's virtual clock they move the
// clock instead, so a test sees the same elapsed time without waiting for it.
void pause(Clock::duration delay) {
  if (Clock::is_virtual()) {
    Clock::advance(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

// Waits until the user holds no key. A held key would join the chord, and a held global
// shortcut's grab would deliver the chord to this application instead of the focused window. One
// hold may last kHeldKeysWait: each wait is one hold, as it ends when the key map shows nothing
// held. The time does not run while the user holds the dictation's shortcut: that press recorded
// nothing, and the text it waits behind is still the user's. The error text when keys stay held or
// the key map cannot be read.
Result<void> wait_until_no_key_held(framework::Keyboard& keyboard, const CancelCheck& cancelled,
                                    const ShortcutHeldCheck& shortcut_held) {
  auto deadline = Clock::now() + kHeldKeysWait;
  bool logged = false;
  for (;;) {
    if (cancelled && cancelled()) return err(framework::ErrorKind::Aborted, kInsertionCancelledError);
    auto held = keyboard.any_key_held({});
    if (!held) return err(framework::ErrorKind::Busy, "cannot read which keys are held: " + held.error_text());
    if (!*held) return framework::ok();
    if (shortcut_held && shortcut_held()) {
      deadline = Clock::now() + kHeldKeysWait;
    } else if (Clock::now() >= deadline) {
      return err(framework::ErrorKind::Busy,
                 "keys were still held after " + std::to_string(kHeldKeysWait.count()) + " ms");
    }
    if (!logged) {
      log_debug(kTarget, "Waiting for the held keys to be released before pasting");
      logged = true;
    }
    pause(kHeldKeysPoll);
  }
}

// Keys sent while no window has the keyboard focus, or while one of this application's own windows
// has it, reach no other application's text field: the text then waits on the clipboard and the
// user hears so (NotFound). When the window system cannot tell, the chord goes ahead.
Result<void> expect_other_application_focused(framework::Keyboard& keyboard) {
  auto target = keyboard.paste_target();
  if (!target) {
    log_warn(kTarget, "Cannot tell which window has the keyboard focus: " + target.error_text() + ", pasting anyway");
    return framework::ok();
  }
  switch (*target) {
    case framework::PasteTarget::OtherApplication:
      return framework::ok();
    case framework::PasteTarget::OwnWindow:
      return err(framework::ErrorKind::NotFound, "the keyboard focus is in a window of this application");
    case framework::PasteTarget::NoWindow:
      break;
  }
  return err(framework::ErrorKind::NotFound, "no window has the keyboard focus");
}

// How a chord attempt went besides its result: it ran whole, the user pressed a key before the
// chord's own key (which was then not sent), or this application's shortcut grab took the chord's
// key, so the focused window never got it.
enum class ChordTurn { Whole, Interrupted, TakenByGrab };

// One attempt at the paste chord; stops at the first event that cannot be sent, and releases
// every key it pressed before returning, whatever the outcome.
Result<void> send_chord(framework::Keyboard& keyboard, const framework::PasteChord& chord, ChordTurn& turn) {
  struct Step {
    std::string note;
    KeyEvent event;
    bool pause_after;
  };
  const Step steps[] = {
      {"Pressing " + chord.modifier + " (" + chord.modifier_label + ")", {chord.modifier, KeyAction::Press}, true},
      {"Pressing " + chord.key + " while " + chord.modifier_label + " is held", {chord.key, KeyAction::Press}, true},
      {"Releasing " + chord.key, {chord.key, KeyAction::Release}, true},
      {"Releasing " + chord.modifier + " (" + chord.modifier_label + ")", {chord.modifier, KeyAction::Release}, false},
  };
  turn = ChordTurn::Whole;
  // A press of the shortcut can still land between the last key-map check and the chord's key.
  bool watching = false;
  if (auto began = keyboard.begin_grab_watch(); began) {
    watching = true;
  } else {
    log_warn(kTarget, "Cannot watch the shortcut grab during the paste: " + began.error_text());
  }
  bool key_sent = false;
  std::vector<std::string> pressed;
  Result<void> outcome = framework::ok();
  for (const auto& step : steps) {
    if (step.event.code == chord.key && step.event.action == KeyAction::Press) {
      auto held = keyboard.any_key_held({chord.modifier});
      if (held && *held) turn = ChordTurn::Interrupted;
    }
    log_debug(kTarget, step.note);
    auto sent = turn == ChordTurn::Interrupted ? Result<void>(err("a key was pressed during the paste"))
                                               : keyboard.send(step.event);
    if (!sent) {
      // A key left down would turn the user's next keys into chords.
      for (auto key = pressed.rbegin(); key != pressed.rend(); ++key) {
        if (auto released = keyboard.send({*key, KeyAction::Release}); !released) {
          log_error(kTarget, "Failed to release " + *key + ": " + released.error_text());
        }
      }
      outcome = sent;
      break;
    }
    if (step.event.action == KeyAction::Press) {
      pressed.push_back(step.event.code);
      if (step.event.code == chord.key) key_sent = true;
    } else {
      std::erase(pressed, step.event.code);
    }
    if (step.pause_after) pause(kPause);
  }
  if (watching) {
    auto taken = keyboard.end_grab_watch();
    if (!taken) {
      log_warn(kTarget, "Cannot tell whether the shortcut grab took the paste: " + taken.error_text());
    } else if (key_sent && std::find(taken->begin(), taken->end(), chord.key) != taken->end()) {
      turn = ChordTurn::TakenByGrab;
    }
  }
  return outcome;
}

// Errors: Aborted (the caller cancelled), Busy (keys stayed held, or kept interrupting the chord:
// no fallback can help), NotFound (no other application's window to paste into), or the chord's
// failure.
Result<void> paste_with_keystroke(framework::Keyboard& keyboard, const std::string& platform,
                                  const CancelCheck& cancelled, const ShortcutHeldCheck& shortcut_held) {
  log_debug(kTarget, "Starting keystroke simulation");
  pause(kPause);
  const auto chord = keyboard.paste_chord();
  std::string failure;
  int interruptions = 0;
  for (int attempt = 1; attempt <= kPasteAttempts; ++attempt) {
    if (auto released = wait_until_no_key_held(keyboard, cancelled, shortcut_held); !released) return released;
    if (auto focused = expect_other_application_focused(keyboard); !focused) return focused;
    log_debug(kTarget, platform + " paste attempt " + std::to_string(attempt) + "/" + std::to_string(kPasteAttempts));
    ChordTurn turn = ChordTurn::Whole;
    auto sent = send_chord(keyboard, chord, turn);
    if (turn != ChordTurn::Whole) {
      // Not a failed attempt: the user's key goes first, and the chord is sent again once it is
      // released.
      if (++interruptions > kChordInterruptions) {
        return err(framework::ErrorKind::Busy,
                   "the user's keys interrupted the paste " + std::to_string(kChordInterruptions + 1) + " times");
      }
      log_debug(kTarget, turn == ChordTurn::TakenByGrab
                             ? "The shortcut's grab took the paste keys; pasting again after its release"
                             : "A key was pressed during the paste; waiting for its release");
      --attempt;
      continue;
    }
    if (sent) {
      pause(kPause);
      log_debug(kTarget, platform + " paste simulation completed on attempt " + std::to_string(attempt));
      return framework::ok();
    }
    failure = sent.error_text();
    if (attempt < kPasteAttempts) {
      log_warn(kTarget,
               platform + " paste attempt " + std::to_string(attempt) + " failed: " + failure + ", retrying...");
      pause(kPause);
    }
  }
  log_error(kTarget, platform + " paste failed after " + std::to_string(kPasteAttempts) + " attempts: " + failure);
  return err("Failed to paste on " + platform + ": " + failure);
}

Result<void> paste_with_fallback(framework::Keyboard& keyboard) {
  const std::string name = keyboard.paste_fallback_name();
  log_debug(kTarget, "Using " + name + " for keyboard simulation");
  auto run = keyboard.run_paste_fallback();
  switch (run.outcome) {
    case framework::PasteFallbackResult::Outcome::NotStarted:
      log_error(kTarget, "Failed to run " + name + ": " + run.text);
      return err("Failed to run " + name + ": " + run.text);
    case framework::PasteFallbackResult::Outcome::Succeeded:
      log_info(kTarget, "Successfully pasted with " + name);
      return framework::ok();
    case framework::PasteFallbackResult::Outcome::Failed:
      break;
  }
  log_error(kTarget, name + " paste failed: " + run.text);
  return err(name + " failed: " + run.text);
}

}  // namespace

bool is_inserting() { return g_inserting.load(std::memory_order_acquire); }

namespace {

// The text never arrived: the caller must not report a success, and the pages hear it too.
Result<void> paste_failed(framework::App* app_or_null) {
  if (app_or_null != nullptr)
    (void)app_or_null->emit(vocabulary::events::kPasteError, framework::JsonValue(kPasteErrorPayload));
  return err(kPasteFailedError);
}

}  // namespace

Result<void> insert_via_clipboard(framework::Platform& platform, const std::string& text, bool trusted,
                                  framework::App* app_or_null, const CancelCheck& cancelled,
                                  const ShortcutHeldCheck& shortcut_held) {
  std::lock_guard order(g_clipboard_order);
  auto& clipboard = platform.clipboard();
  if (auto opened = clipboard.open(); !opened) return err("Failed to initialize clipboard: " + opened.error_text());
  if (auto set = clipboard.set_text(text); !set) return err("Failed to set clipboard: " + set.error_text());
  // Terminals paste the primary selection with the chord; text fields the clipboard.
  if (auto set = clipboard.set_primary_text(text); !set) {
    log_warn(kTarget, "Failed to set the primary selection: " + set.error_text());
  }
  log_info(kTarget, "Set clipboard content: " + text);
  pause(kPause);
  if (auto read = clipboard.text()) log_info(kTarget, "Clipboard content verified: " + *read);

  if (!trusted) {
    log_warn(kTarget, "No accessibility permission - text copied to clipboard but cannot paste automatically");
    return err(framework::ErrorKind::NotAllowed, kNoPermissionError);
  }

  const auto started = Clock::now();
  const std::string os = platform.os_type();
  auto& keyboard = platform.keyboard();
  log_info(kTarget, "=== PASTE CHAIN START ===");
  log_debug(kTarget, "Platform: " + os);
  const auto chord = keyboard.paste_chord();
  log_debug(kTarget, "Paste method: simulated " + chord.modifier_label + "+" + chord.key +
                         " keystroke first (fallback available: true)");
  pause(kPause);

  auto pasted = paste_with_keystroke(keyboard, os, cancelled, shortcut_held);
  if (!pasted && pasted.error().is(framework::ErrorKind::Aborted)) {
    log_info(kTarget, "The insertion was cancelled before its paste; the text stays on the clipboard");
    return pasted;
  }
  if (!pasted && (pasted.error().is(framework::ErrorKind::Busy) || pasted.error().is(framework::ErrorKind::NotFound))) {
    log_warn(kTarget, "=== PASTE FAILED in " + std::to_string(framework::elapsed_ms(started)) +
                          "ms: " + pasted.error_text() + " ===");
    return paste_failed(app_or_null);
  }
  if (pasted) {
    log_info(kTarget, "=== PASTE SUCCESS in " + std::to_string(framework::elapsed_ms(started)) + "ms ===");
    log_info(kTarget, "Simulated keystroke pasted the text");
    return framework::ok();
  }
  log_warn(kTarget, "=== PASTE FAILED in " + std::to_string(framework::elapsed_ms(started)) +
                        "ms: " + pasted.error_text() + " ===");
  const std::string fallback = keyboard.paste_fallback_name();
  log_warn(kTarget, "Simulated keystroke failed: " + pasted.error_text() + ", trying " + fallback + " fallback");
  try {
    auto fell_back = paste_with_fallback(keyboard);
    if (fell_back) return framework::ok();
    log_warn(kTarget, fallback + " paste failed: " + fell_back.error_text() + ", text remains in clipboard");
  } catch (const std::exception& fault) {
    log_error(kTarget, std::string("PANIC during paste: ") + fault.what() + ", text remains in clipboard");
  } catch (...) {
    log_error(kTarget, "PANIC during paste: unknown fault, text remains in clipboard");
  }
  return paste_failed(app_or_null);
}

framework::Task<Result<void>> insert_text(framework::App& app, std::string text) {
  co_return co_await insert_text_unless(app, std::move(text), CancelCheck());
}

framework::Task<Result<void>> insert_text_unless(framework::App& app, std::string text, CancelCheck cancelled,
                                                 ShortcutHeldCheck shortcut_held) {
  if (g_inserting.exchange(true, std::memory_order_acq_rel)) {
    log_warn(kTarget, "Text insertion already in progress, skipping duplicate request");
    co_return err(framework::ErrorKind::Busy, kInsertionBusyError);
  }
  InsertionFlag clear_when_done;
  co_await app.runtime().sleep(kPause);
  const bool trusted = co_await permissions::check_accessibility_permission(app);

  // The worker runs in a task of its own so that aborting this one ends the wait at once; the
  // worker then still runs to its end, holding the application for as long.
  struct Outcome {
    std::optional<Result<void>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  auto owner = app.shared_from_this();
  auto worker = [](std::shared_ptr<framework::App> owning, std::string inserted, bool may_paste,
                   std::shared_ptr<Outcome> out, CancelCheck stop,
                   ShortcutHeldCheck dictating) -> framework::Task<void> {
    auto job = [owning, inserted = std::move(inserted), may_paste, stop = std::move(stop),
                dictating = std::move(dictating)] {
      return insert_via_clipboard(owning->platform(), inserted, may_paste, owning.get(), stop, dictating);
    };
    out->result.emplace(co_await owning->runtime().spawn_blocking(std::move(job)));
  };
  auto handle = app.runtime().spawn(
      worker(owner, std::move(text), trusted, outcome, std::move(cancelled), std::move(shortcut_held)));
  auto joined = co_await handle.join();
  if (!joined) co_return err("Task failed: " + joined.error_text());
  if (!outcome->result) co_return err("Task failed: the insertion ended without a result");
  co_return std::move(*outcome->result);
}

Result<void> copy_to_clipboard(framework::App& app, const std::string& text) {
  std::lock_guard order(g_clipboard_order);
  auto& clipboard = app.platform().clipboard();
  if (auto opened = clipboard.open(); !opened) return err("Failed to initialize clipboard: " + opened.error_text());
  if (auto set = clipboard.set_text(text); !set) return err("Failed to set clipboard: " + set.error_text());
  return framework::ok();
}

framework::Task<Result<void>> copy_text_to_clipboard(framework::App& app, std::string text) {
  auto owner = app.shared_from_this();
  auto job = [owner, text = std::move(text)] { return copy_to_clipboard(*owner, text); };
  try {
    co_return co_await app.runtime().spawn_blocking(std::move(job));
  } catch (const framework::TaskAborted&) {
    throw;
  } catch (const std::exception& fault) {
    co_return err(std::string("Task failed: ") + fault.what());
  }
}

std::vector<framework::command::Command> commands() {
  return {
      framework::command::make("insert_text", insert_text, {"text"}),
      framework::command::make("copy_text_to_clipboard", copy_text_to_clipboard, {"text"}),
  };
}

}  // namespace wexlor::commands::text
