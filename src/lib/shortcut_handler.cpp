#include "lib/shortcut_handler.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "commands/audio.hpp"
#include "config/windows.hpp"
#include "framework/platform.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "state_machine.hpp"
#include "utils/log.hpp"
#include "vocabulary/recorder.hpp"

namespace wexlor::lib {

namespace {

using state_machine::RecordingState;

void shortcut_info(std::string_view message) { log_info(kShortcutTarget, message); }
void shortcut_debug(std::string_view message) { log_debug(kShortcutTarget, message); }
void shortcut_error(std::string_view message) { log_error(kShortcutTarget, message); }

enum class Mode { Toggle, PushToTalk };

std::string_view prefix(Mode mode) { return mode == Mode::Toggle ? "Toggle: " : "PTT: "; }

// The start failures of a start task that lost the race to another one started by a press just
// before it (the handler read Idle for both): the first recording is running, so the loser only
// logs.
bool lost_start_race(const std::string& error_text) {
  return error_text == "Already recording" || error_text == "Cannot start recording in current state";
}

// A start that a stop or cancel overtook: that end has set the state already.
bool overtaken(const std::string& error_text) { return error_text == commands::audio::kStartEndedText; }

framework::Task<void> stop_task(std::shared_ptr<framework::App> app, Mode mode) {
  auto recorder = app->try_state<vocabulary::recorder::RecorderState>();
  if (!recorder) co_return;
  auto stopped = co_await commands::audio::stop_recording_body(app, recorder);
  if (stopped) {
    shortcut_info(std::string(prefix(mode)) + "Recording stopped successfully");
  } else {
    shortcut_error(std::string(prefix(mode)) + "Error stopping recording: " + stopped.error_text());
  }
}

framework::Task<void> start_task(std::shared_ptr<framework::App> app, Mode mode) {
  auto recorder = app->try_state<vocabulary::recorder::RecorderState>();
  auto state = app->try_state<state::AppState>();
  if (!recorder || !state) co_return;
  // Shortcut starts never use the no-speech stop; in push-to-talk the held key, not silence,
  // bounds the recording.
  auto started = co_await commands::audio::start_recording_internal(*app, recorder, false, mode == Mode::Toggle);
  if (!started) {
    state->ptt_release_pending->store(false);
    if (overtaken(started.error_text())) {
      shortcut_info(std::string(prefix(mode)) + "Recording ended before it started");
      co_return;
    }
    shortcut_error(std::string(prefix(mode)) + "Error starting recording: " + started.error_text());
    if (!lost_start_race(started.error_text())) {
      state::update_recording_state(*app, RecordingState::Error, started.error_text());
    }
    co_return;
  }
  shortcut_info(std::string(prefix(mode)) + "Recording started successfully");
  if (mode == Mode::PushToTalk && state->ptt_release_pending->exchange(false)) {
    // The key came up while this start was on its way: nobody is holding it any more.
    shortcut_info("PTT: Key was released while the recording started, stopping it");
    co_await stop_task(app, mode);
  }
}

framework::Task<void> cancel_task(std::shared_ptr<framework::App> app) {
  auto cancelled = co_await commands::audio::cancel_recording_body(app);
  if (!cancelled) shortcut_error("Failed to cancel recording: " + cancelled.error_text());
}

framework::Task<void> hide_toast_later(std::shared_ptr<framework::App> app) {
  co_await app->runtime().sleep(kEscapeToastTime);
  app->dispatch([app] {
    if (auto toast = app->get_window(config::windows::kToast)) {
      (void)toast->hide();
      shortcut_debug("Toast auto-hidden after 2s");
    }
  });
}

framework::Task<void> forget_first_escape_later(std::shared_ptr<framework::App> app) {
  co_await app->runtime().sleep(kEscapeWindow);
  if (auto state = app->try_state<state::AppState>()) {
    state->escape_pressed_once->store(false, std::memory_order_release);
  }
  shortcut_debug("ESC timeout expired, resetting state");
}

// The dictation before this press is still being stopped, transcribed or typed, or an action
// runs: the state machine keeps a new recording out until it is done, so the user hears at once
// that this press records nothing.
bool refuses_recording(RecordingState current) {
  return current == RecordingState::Stopping || current == RecordingState::Transcribing ||
         current == RecordingState::ExecutingAction;
}

void tell_press_refused(framework::App& app, Mode mode, RecordingState current) {
  shortcut_info(std::string(prefix(mode)) + "Not recording, the last dictation is not done (state " +
                std::string(state_machine::log_name(current)) + ")");
  if (current == RecordingState::ExecutingAction) {
    // The action's toast is up until the action's reset hides it; a toast of the refusal's own
    // would hide it early. The page shows the refusal over the action for a moment.
    (void)app.emit(vocabulary::events::kRecordingRefused, framework::JsonValue(kRefusedWhileActionText));
    return;
  }
  commands::audio::show_toast_feedback(app, vocabulary::events::kRecordingRefused, kRefusedWhileDictationText,
                                       kRefusedToastMs);
}

bool matches(const std::optional<framework::Shortcut>& held, const framework::Shortcut& fired) {
  return held && *held == fired;
}

void handle_escape(framework::App& app, state::AppState& state, const framework::ShortcutEvent& event) {
  const std::string fired = event.shortcut.to_string();
  shortcut_debug("Non-recording shortcut triggered: " + fired);
  auto escape = app.platform().global_shortcuts().parse("Escape");
  if (!escape) {
    shortcut_error("Failed to parse Escape shortcut: " + escape.error_text());
    return;
  }
  shortcut_debug("Comparing shortcuts - received: " + fired + ", escape: " + escape->to_string());
  // Whatever modifiers are held: in push-to-talk the shortcut's own are still down.
  if (event.shortcut.key != escape->key) return;
  shortcut_info("ESC key detected in global handler");
  if (event.state != framework::ShortcutState::Pressed) {
    shortcut_debug("Ignoring ESC event since it is not a key press: Released");
    return;
  }
  const RecordingState current = state::get_recording_state(app);
  shortcut_debug("Current recording state: " + std::string(state_machine::log_name(current)));
  if (current != RecordingState::Recording && current != RecordingState::Transcribing) return;

  auto owner = app.shared_from_this();
  if (!state.escape_pressed_once->load(std::memory_order_acquire)) {
    shortcut_info("First ESC press detected during recording");
    state.escape_pressed_once->store(true, std::memory_order_release);
    (void)app.emit(vocabulary::events::kEscFirstPress, kEscFirstPressText);
    if (auto toast = app.get_window(config::windows::kToast)) {
      (void)toast->show();
      shortcut_info("Toast window shown for ESC feedback");
      (void)app.runtime().spawn(hide_toast_later(owner));
    } else {
      log_warn(kShortcutTarget, "Toast window not found");
    }
    auto timer = app.runtime().spawn(forget_first_escape_later(owner));
    if (auto previous = state.escape_timer_task->replace(timer)) {
      previous->abort();
      shortcut_debug("Aborted previous ESC timeout handle");
    }
    return;
  }
  shortcut_info("Second ESC press detected, cancelling recording");
  if (auto toast = app.get_window(config::windows::kToast)) (void)toast->hide();
  if (auto timer = state.escape_timer_task->take()) timer->abort();
  state.escape_pressed_once->store(false, std::memory_order_release);
  (void)app.runtime().spawn(cancel_task(owner));
}

}  // namespace

void handle_global_shortcut(framework::App& app, const framework::ShortcutEvent& event) {
  const bool pressed = event.state == framework::ShortcutState::Pressed;
  shortcut_debug("Global shortcut triggered: " + event.shortcut.to_string() +
                 " - State: " + (pressed ? "Pressed" : "Released"));
  auto state = app.try_state<state::AppState>();
  if (!state) return;

  const bool push_to_talk = state->recording_mode->get() == state::RecordingMode::PushToTalk;
  const bool primary = matches(state->recording_shortcut->get(), event.shortcut);
  const bool ptt = matches(state->ptt_shortcut->get(), event.shortcut);
  auto owner = app.shared_from_this();

  if (push_to_talk && (primary || ptt)) {
    const RecordingState current = state::get_recording_state(app);
    if (!pressed) {
      shortcut_info("PTT: Key released");
      state->ptt_key_held->store(false);
      if (current == RecordingState::Starting || current == RecordingState::Recording) {
        shortcut_info("PTT: Stopping recording");
        (void)app.runtime().spawn(stop_task(owner, Mode::PushToTalk));
      } else if (current == RecordingState::Idle || current == RecordingState::Error) {
        // A start task from the press may still be on its way to Starting.
        state->ptt_release_pending->store(true);
      }
      return;
    }
    shortcut_info("PTT: Key pressed");
    state->ptt_key_held->store(true);
    state->ptt_release_pending->store(false);
    if (current == RecordingState::Idle || current == RecordingState::Error) {
      shortcut_info("PTT: Starting recording");
      (void)app.runtime().spawn(start_task(owner, Mode::PushToTalk));
    } else if (refuses_recording(current)) {
      tell_press_refused(app, Mode::PushToTalk, current);
    }
    return;
  }

  if (!push_to_talk && primary) {
    if (!pressed) return;
    const RecordingState current = state::get_recording_state(app);
    if (current == RecordingState::Starting || current == RecordingState::Recording) {
      shortcut_info("Toggle: Stopping recording via hotkey");
      (void)app.runtime().spawn(stop_task(owner, Mode::Toggle));
    } else if (current == RecordingState::Idle || current == RecordingState::Error) {
      shortcut_info("Toggle: Starting recording via hotkey");
      (void)app.runtime().spawn(start_task(owner, Mode::Toggle));
    } else {
      shortcut_debug("Toggle: Ignoring hotkey in state " + std::string(state_machine::log_name(current)));
      tell_press_refused(app, Mode::Toggle, current);
    }
    return;
  }

  if (!push_to_talk && ptt) return;  // the push-to-talk shortcut does nothing in toggle mode

  handle_escape(app, *state, event);
}

void install_shortcut_handler(framework::App& app) {
  std::weak_ptr<framework::App> weak = app.shared_from_this();
  app.platform().global_shortcuts().set_handler([weak](const framework::ShortcutEvent& event) {
    if (auto alive = weak.lock()) handle_global_shortcut(*alive, event);
  });
}

}  // namespace wexlor::lib
