#include "commands/audio/stop.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/audio/escape.hpp"
#include "commands/audio/feedback.hpp"
#include "commands/audio/session.hpp"
#include "commands/audio/transcribe.hpp"
#include "framework/runtime.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "utils/format.hpp"
#include "utils/logger.hpp"
#include "vocabulary/events.hpp"

namespace wexlor::commands::audio {

namespace {

using state_machine::RecordingState;
using wexlor::audio::recorder::StopOutcome;

// What the recorder's stop gave, logged while RecorderState's mutex is still held.
framework::Result<StopOutcome> stop_and_log(RecorderState& recorder) {
  std::lock_guard lock(recorder.mutex);
  auto outcome = recorder.recorder.stop_and_get_wav();
  if (!outcome) {
    if (outcome.error().is(framework::ErrorKind::NotRunning)) {
      audio_warn("stop_recording called but recorder has no pending data: " + outcome.error_text());
    }
    return outcome;
  }
  switch (outcome->kind) {
    case StopOutcome::Kind::StoppedByUser:
      audio_info("Recording stopped: " + std::to_string(outcome->mp3.size()) + " bytes captured");
      break;
    case StopOutcome::Kind::StoppedBySilence:
      audio_info("Recording stopped due to silence: " + std::to_string(outcome->mp3.size()) + " bytes");
      break;
    case StopOutcome::Kind::NoSpeech:
      audio_info("Recording cancelled: no speech detected within timeout");
      break;
    case StopOutcome::Kind::Empty:
      audio_warn("Recording was empty - no audio captured");
      break;
  }
  return outcome;
}

// Closes the recording for the stop and moves the state to Stopping; false when another end of
// the same recording got there first and owns what follows.
framework::Task<bool> begin_stop(std::shared_ptr<framework::App> app, std::shared_ptr<RecorderState> recorder) {
  utils::logger::log_with_context(
      framework::log::Level::Debug, "Stop recording command",
      {{"command", "stop_recording"}, {"timestamp", utils::rfc3339_utc(std::chrono::system_clock::now())}});
  utils::logger::log_state_transition("RECORDING", "recording", "stopping", true);
  // From Starting the table refuses Stopping; the stop goes on regardless, and the start, finding
  // its recording closed, records nothing.
  auto close = [app, recorder] { return close_session(*app, *recorder, RecordingState::Stopping); };
  const bool closed = co_await app->runtime().spawn_blocking(std::move(close));
  if (!closed) {
    const RecordingState now = state::get_recording_state(*app);
    if (now == RecordingState::Stopping || now == RecordingState::Transcribing ||
        now == RecordingState::ExecutingAction) {
      // Another end of the same recording got there first and owns what follows.
      audio_info("Stop requested while the recording is already ending; nothing to do");
      co_return false;
    }
    set_state(*app, RecordingState::Stopping);
  }
  co_return true;
}

// Nothing else would ever leave Stopping (the shortcut ignores it, Escape acts only while
// recording or transcribing): the dictation ends here, visibly.
framework::Task<void> end_failed_stop(std::shared_ptr<framework::App> app, std::string error) {
  set_state(*app, RecordingState::Error, error);
  co_await release_escape(app, EscapeRelease::Stop);
  hide_pill(app);
  show_toast_feedback(*app, vocabulary::events::kRecordingError, "Recording failed", kTranscriptionToastMs);
}

// The audio of a stop to transcribe; none when the outcome holds nothing to send, which its toast
// tells and which ends the dictation.
std::optional<std::vector<std::uint8_t>> audio_to_transcribe(const std::shared_ptr<framework::App>& app,
                                                             StopOutcome& outcome) {
  switch (outcome.kind) {
    case StopOutcome::Kind::NoSpeech:
      show_toast_feedback(*app, vocabulary::events::kRecordingNoSpeech, "No speech detected", kStopToastMs);
      end_without_transcription(app);
      return std::nullopt;
    case StopOutcome::Kind::Empty:
      show_toast_feedback(*app, vocabulary::events::kRecordingTooShort, "No audio captured", kStopToastMs);
      end_without_transcription(app);
      return std::nullopt;
    case StopOutcome::Kind::StoppedBySilence:
      show_toast_feedback(*app, vocabulary::events::kRecordingStoppedSilence, kStopToastMs);
      break;
    case StopOutcome::Kind::StoppedByUser:
      break;
  }
  return std::move(outcome.mp3);
}

framework::Task<framework::Result<std::string>> stop_recording_steps(std::shared_ptr<framework::App> app,
                                                                     std::shared_ptr<RecorderState> recorder) {
  utils::logger::OperationTimer timer("RECORDING_STOP");  // its start line only: no completion record
  if (!co_await begin_stop(app, recorder)) co_return std::string();
  audio_info("🛑 Stopping recording...");

  auto stop = [recorder] { return stop_and_log(*recorder); };
  auto outcome = co_await app->runtime().spawn_blocking(std::move(stop));

  if (!outcome && !outcome.error().is(framework::ErrorKind::NotRunning)) {
    const std::string error = "Failed to stop recording: " + outcome.error_text();
    co_await end_failed_stop(app, error);
    co_return framework::err(error);
  }

  co_await release_escape(app, EscapeRelease::Stop);

  if (!outcome) {
    end_without_transcription(app);
    co_return std::string();
  }
  auto mp3 = audio_to_transcribe(app, *outcome);
  if (!mp3) co_return std::string();
  co_return transcribe_recording(app, std::move(*mp3));
}

}  // namespace

framework::Task<framework::Result<std::string>> stop_recording_body(std::shared_ptr<framework::App> app,
                                                                    std::shared_ptr<RecorderState> recorder) {
  std::exception_ptr fault;
  try {
    co_return co_await stop_recording_steps(app, recorder);
  } catch (...) {
    fault = std::current_exception();
  }
  auto text = fault_text(fault);
  if (!text) std::rethrow_exception(fault);
  const std::string error = "Failed to stop recording: " + *text;
  hide_pill(app);
  co_await end_after_fault(app, error, recordings_started(*app));
  co_return framework::err(error);
}

framework::Task<framework::Result<void>> discard_recording(std::shared_ptr<framework::App> app) {
  auto recorder = app->try_state<RecorderState>();
  if (recorder) {
    // Closed first: a start still on its way then records nothing.
    auto close = [app, recorder] { return close_session(*app, *recorder, std::nullopt); };
    (void)co_await app->runtime().spawn_blocking(std::move(close));
    // Asked whatever is_recording says: a capture that ended by itself still holds the recorder's
    // slot until a stop takes it out.
    audio_info("Stopping recorder (in-memory, no file cleanup needed)");
    auto stop = [recorder] {
      std::lock_guard lock(recorder->mutex);
      return recorder->recorder.stop_recording();
    };
    auto stopped = co_await app->runtime().spawn_blocking(std::move(stop));
    if (stopped) {
      audio_info("Recorder stopped: " + *stopped);
    } else if (!stopped.error().is(framework::ErrorKind::NotRunning)) {
      // Not recording is no failure: nothing was left to discard.
      co_return framework::err(stopped.error_text());
    }
  }
  co_await release_escape(app, EscapeRelease::Cancel);
  co_return framework::ok();
}

framework::Task<void> end_recording_for_device_change(std::shared_ptr<framework::App> app) {
  auto recorder = app->try_state<RecorderState>();
  if (!recorder) co_return;
  auto ask = [recorder] {
    std::lock_guard lock(recorder->session_mutex);
    return recorder->session_open;
  };
  if (!co_await app->runtime().spawn_blocking(std::move(ask))) co_return;
  audio_info("Recording in progress, stopping it before changing microphone");
  set_state(*app, RecordingState::Stopping);
  auto stopped = co_await discard_recording(app);
  if (stopped) {
    set_state(*app, RecordingState::Idle);
  } else {
    audio_warn("Failed to stop recording: " + stopped.error_text());
    set_state(*app, RecordingState::Error, stopped.error_text());
  }
  hide_pill(app);
}

framework::Task<framework::Result<void>> cancel_recording_body(std::shared_ptr<framework::App> app) {
  audio_info("=== CANCEL RECORDING CALLED ===");
  auto state = app->try_state<state::AppState>();
  if (state) state->cancel_requested->store(true, std::memory_order_release);
  log_info(kTargetApp, "Recording cancellation requested");
  audio_info("Cancellation requested in app state");
  const RecordingState was = state::get_recording_state(*app);
  audio_info("Current state when cancelling: " + std::string(state_machine::log_name(was)));

  if (state) {
    if (auto transcription = state->transcription_task->take()) {
      audio_info("Aborting transcription task");
      transcription->abort();
    }
  }

  if (auto stopped = co_await discard_recording(app); !stopped) co_return stopped;

  switch (was) {
    case RecordingState::Recording:
      set_state(*app, RecordingState::Stopping);
      set_state(*app, RecordingState::Idle);
      break;
    case RecordingState::Transcribing:
      set_state(*app, RecordingState::Error, "Transcription cancelled");
      set_state(*app, RecordingState::Idle);
      break;
    default:
      set_state(*app, RecordingState::Idle);
      break;
  }
  hide_pill(app);
  audio_info("=== CANCEL RECORDING COMPLETED ===");
  co_return framework::ok();
}

}  // namespace wexlor::commands::audio
