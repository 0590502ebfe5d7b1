/*
 * Keeps the bookkeeping that lets a start and its possible ends race without leaving a recording
 * half alive. A start takes a number from begin_session, repeats it at each later step, and turns
 * into a recording in mark_recording; an end clears the open flag through close_session. The flags
 * and the counter are read and written under session_mutex, and the start and close calls change
 * the recording state inside that same lock, so neither side sees one without the other.
 */
#include "commands/audio/session.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "commands/audio/feedback.hpp"
#include "config/windows.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "vocabulary/events.hpp"

namespace wexlor::commands::audio {

namespace {
using state_machine::RecordingState;
}  // namespace

std::optional<std::uint64_t> begin_session(framework::App& app, RecorderState& recorder) {
  std::lock_guard lock(recorder.session_mutex);
  state::update_recording_state(app, RecordingState::Starting, std::nullopt);
  // The update's outcome is read back from the state: a refused move leaves another state there,
  // and no number is used up.
  if (state::get_recording_state(app) != RecordingState::Starting) return std::nullopt;
  recorder.session_open = true;
  recorder.session_recording = false;
  // With the counter at 4 this start gets 5, so a step still holding 4 no longer matches.
  return ++recorder.session;
}

bool session_open(RecorderState& recorder, std::uint64_t session) {
  std::lock_guard lock(recorder.session_mutex);
  return recorder.session_open && recorder.session == session;
}

// Leaves the recording state alone; a failing start sets Error itself where it needs to.
void end_session(RecorderState& recorder, std::uint64_t session) {
  std::lock_guard lock(recorder.session_mutex);
  if (recorder.session == session) recorder.session_open = false;
}

bool mark_recording(framework::App& app, RecorderState& recorder, std::uint64_t session) {
  std::lock_guard lock(recorder.session_mutex);
  if (!recorder.session_open || recorder.session != session) return false;
  recorder.session_recording = true;
  // A finished cancel leaves this flag true, which would make the new recording look cancelled. It
  // is cleared only after the check above, so a start that was already closed does not wipe it.
  if (auto state = app.try_state<state::AppState>()) state->cancel_requested->store(false, std::memory_order_release);
  state::update_recording_state(app, RecordingState::Recording, std::nullopt);
  return true;
}

bool close_session(framework::App& app, RecorderState& recorder, std::optional<RecordingState> then) {
  std::lock_guard lock(recorder.session_mutex);
  // The exchange lets just one of several competing ends get true; begin_stop relies on this to
  // tell whether it came first.
  const bool was_open = std::exchange(recorder.session_open, false);
  if (was_open && then) state::update_recording_state(app, *then, std::nullopt);
  return was_open;
}

std::function<void(std::optional<wexlor::audio::recorder::StopReason>)> capture_end_handler(
    std::shared_ptr<framework::App> app, std::shared_ptr<RecorderState> recorder, std::uint64_t session) {
  using wexlor::audio::recorder::StopReason;
  // Weak: the recorder's thread holds this call, and the recorder state owns that thread.
  std::weak_ptr<framework::App> weak = app;
  std::weak_ptr<RecorderState> weak_recorder = recorder;
  return [weak, weak_recorder, session](std::optional<StopReason> reason) {
    auto alive = weak.lock();
    auto owned = weak_recorder.lock();
    if (!alive || !owned) return;
    {
      std::lock_guard lock(owned->session_mutex);
      // Before mark_recording has run, start_capture reports an early end itself, so no toast is
      // shown here.
      if (!owned->session_open || owned->session != session || !owned->session_recording) return;
    }
    // A missing reason counts as User, which is only logged.
    switch (reason.value_or(StopReason::User)) {
      case StopReason::Silence:
        log_info(kTarget, "The capture ended after the silence; the recording waits for the stop");
        show_toast_feedback(*alive, vocabulary::events::kRecordingStoppedSilence, kStopToastMs);
        break;
      case StopReason::NoSpeech:
        log_info(kTarget, "The capture ended without speech; the recording waits for the stop");
        show_toast_feedback(*alive, vocabulary::events::kRecordingNoSpeech, "No speech detected", kStopToastMs);
        break;
      case StopReason::User:
        // The size guard, or a capture that failed: the stop says what became of it.
        log_info(kTarget, "The capture ended by itself; the recording waits for the stop");
        break;
    }
  };
}

void hide_pill(const std::shared_ptr<framework::App>& app) {
  // The copied pointer keeps the app alive until the posted call runs, possibly after the caller
  // has returned.
  app->dispatch([app] {
    if (auto pill = app->get_window(config::windows::kPill)) (void)pill->hide();
  });
}

void set_state(framework::App& app, RecordingState state, std::optional<std::string> error) {
  state::update_recording_state(app, state, std::move(error));
}

std::uint64_t recordings_started(framework::App& app) {
  auto state = app.try_state<state::AppState>();
  return state ? state->recording_state->recordings_started() : 0;
}

bool cancel_requested(framework::App& app) {
  auto state = app.try_state<state::AppState>();
  // The acquire pairs with the release stores of the flag; without an AppState the answer is
  // false.
  return state && state->cancel_requested->load(std::memory_order_acquire);
}

void end_without_transcription(const std::shared_ptr<framework::App>& app) {
  set_state(*app, RecordingState::Idle);
  hide_pill(app);
}

}  // namespace wexlor::commands::audio
