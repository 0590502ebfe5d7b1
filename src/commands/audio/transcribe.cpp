/*
 * Decides whether a finished recording is worth sending, uploads it in a task of its own and
 * passes the transcript on. transcribe_recording filters out cancelled and near-empty recordings
 * and spawns run_transcription, which runs transcribe_and_deliver and turns an escaped exception
 * into the state Error. The cancel request is looked at again before the upload and after the
 * answer, since it may arrive during either wait. The count of recordings started, read when the
 * task begins, travels with each delayed reset so that the reset leaves a newer recording alone.
 */
#include "commands/audio/transcribe.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "commands/audio/escape.hpp"
#include "commands/audio/feedback.hpp"
#include "commands/audio/session.hpp"
#include "config/windows.hpp"
#include "framework/http.hpp"
#include "framework/notifications.hpp"
#include "framework/platform.hpp"
#include "services/retry.hpp"
#include "services/stt_api.hpp"
#include "services/wake_word.hpp"
#include "state/app_state.hpp"
#include "utils/format.hpp"
#include "utils/logger.hpp"
#include "utils/unicode.hpp"
#include "vocabulary/events.hpp"
#include "window_manager.hpp"

namespace wexlor::commands::audio {

namespace {

using state_machine::RecordingState;

// At most the first `count` characters (not bytes) of text.
std::string first_chars(std::string_view text, std::size_t count) {
  const auto characters = utils::unicode::chars(text);
  if (characters.size() <= count) return std::string(text);
  // The entry at `count` is the first character to drop, so its byte offset is the length to keep
  // and no multi-byte character is split; the size test above keeps the index in range. With a
  // count of 2, "é1x" has the offsets 0, 2 and 3, and its first 3 bytes, "é1", are kept.
  return std::string(text.substr(0, characters[count].offset));
}

// A transcription that failed: a notification and the `transcription-error` toast that say whether
// the connection or the service failed, the state Error with `message`, and Idle 2.5 s later.
framework::Task<void> report_transcription_failure(std::shared_ptr<framework::App> app, std::string message,
                                                   bool network, std::uint64_t recording) {
  const std::string title = network ? "Connection Error" : "Service Unavailable";
  const std::string body = network ? "Check your internet connection" : "Transcription unavailable";
  // The job runs on another thread, so it holds copies and not references. Its result is dropped:
  // a notification that cannot be shown must not keep the state and the toast below from changing.
  auto notify = [app, title, body] { (void)app->platform().notifications().show(title, body); };
  co_await app->runtime().spawn_blocking(std::move(notify));
  set_state(*app, RecordingState::Error, message);
  show_toast_feedback(*app, vocabulary::events::kTranscriptionError, body, kTranscriptionToastMs);
  (void)app->runtime().spawn(reset_dictation_after_delay(app, recording));
}

// White space alone counts as empty, and so does a text that is exactly the marker; a marker
// inside a longer text does not.
bool is_empty_transcript(const std::string& text) {
  return utils::unicode::trim_white_space(text).empty() || text == "[BLANK_AUDIO]";
}

// Hands the transcript to delivery, which types it or runs it as a voice action.
void hand_to_delivery(const std::shared_ptr<framework::App>& app, const std::string& text) {
  audio_debug("Final text (" + std::to_string(text.size()) + " chars): " + first_chars(text, 100));
  auto wake = services::wake_word::detect_hey_kuv(text);
  audio_info(std::string("Wake word detection: detected=") + (wake.detected ? "true" : "false") +
             ", has_command=" + (wake.command ? "true" : "false"));
  delivery::spawn_delivery(*app, text, std::move(wake), delivery_options());
}

framework::Task<void> transcribe_and_deliver(std::shared_ptr<framework::App> app, std::vector<std::uint8_t> mp3,
                                             std::uint64_t size_kb, std::uint64_t recording);

}  // namespace

delivery::DeliveryOptions delivery_options() { return delivery::default_options(); }

framework::Task<void> end_after_fault(std::shared_ptr<framework::App> app, std::string error, std::uint64_t recording) {
  log_error(kTarget, error);
  // Set before the wait for Escape, so a slow release does not hold the dictation in its old
  // state.
  set_state(*app, RecordingState::Error, error);
  co_await release_escape(app, EscapeRelease::Stop);
  show_toast_feedback(*app, vocabulary::events::kRecordingError, "Recording failed", kTranscriptionToastMs);
  (void)app->runtime().spawn(reset_dictation_after_delay(app, recording));
}

// An exception_ptr cannot be inspected directly, so it is thrown again and sorted by the handlers;
// it must not be null. The abort handler stands first, so an abort can never be taken for an
// ordinary exception and reported.
std::optional<std::string> fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const framework::TaskAborted&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown fault");
  }
}

std::string transcribe_recording(std::shared_ptr<framework::App> app, std::vector<std::uint8_t> mp3) {
  // Checked before the size, so a cancelled recording that is also too short ends without the
  // toast.
  if (cancel_requested(*app)) {
    audio_info("Recording was cancelled, skipping transcription");
    end_without_transcription(app);
    return std::string();
  }
  if (mp3.size() <= kMinimumMp3Bytes) {
    audio_warn("MP3 data too short - no audio samples");
    show_toast_feedback(*app, vocabulary::events::kRecordingTooShort, "No audio captured", kStopToastMs);
    end_without_transcription(app);
    return std::string();
  }

  // Whole KB for the logs, rounded down: 2,560 bytes give 2, anything under 1,024 gives 0. Worked
  // out here because the bytes are moved into the task below.
  const std::uint64_t size_kb = mp3.size() / 1024;
  utils::logger::log_with_context(framework::log::Level::Debug, "Proceeding to transcription",
                                  {{"audio_size_bytes", std::to_string(mp3.size())}, {"stage", "pre_transcription"}});
  audio_info("🎯 Starting transcription of " + std::to_string(size_kb) + "KB audio");

  auto handle = app->runtime().spawn(run_transcription(app, std::move(mp3), size_kb));
  // Without AppState the transcription still runs, but its handle is not kept, so a later one
  // cannot abort it.
  if (auto state = app->try_state<state::AppState>()) {
    // Only the newest transcription may run: its result is the one the user waits for.
    if (auto previous = state->transcription_task->replace(handle)) previous->abort();
  }
  return std::string();
}

framework::Task<void> run_transcription(std::shared_ptr<framework::App> app, std::vector<std::uint8_t> mp3,
                                        std::uint64_t size_kb) {
  // Read before the first wait of this task, so a recording begun during the upload makes the
  // count differ by the time a reset compares it.
  const std::uint64_t recording = recordings_started(*app);
  // A handler may not contain co_await, so the exception is carried out of the catch block and
  // dealt with after it.
  std::exception_ptr fault;
  try {
    co_await transcribe_and_deliver(app, std::move(mp3), size_kb, recording);
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return;
  auto text = fault_text(fault);
  if (!text) std::rethrow_exception(fault);  // aborted: dropped without a further change
  co_await end_after_fault(app, "Transcription failed: " + *text, recording);
}

namespace {

framework::Task<void> transcribe_and_deliver(std::shared_ptr<framework::App> app, std::vector<std::uint8_t> mp3,
                                             std::uint64_t size_kb, std::uint64_t recording) {
  audio_debug("Transcription task started");
  const auto started = framework::Clock::now();

  set_state(*app, RecordingState::Transcribing);
  (void)window_manager::emit_to_window(*app, config::windows::kPill, vocabulary::events::kTranscriptionStarted);
  // Even a zero sleep is a wait: other tasks get a turn, and a cancel made in that turn is seen by
  // the check below before anything is uploaded.
  co_await app->runtime().sleep(framework::Clock::duration::zero());  // one turn of the runtime

  if (cancel_requested(*app)) {
    audio_info("Transcription cancelled");
    set_state(*app, RecordingState::Idle);
    co_return;
  }

  const auto client = services::stt_api::SttApiClient::from_env_optimized(services::stt_api::base_url_for(*app));
  const std::string audio(mp3.begin(), mp3.end());
  // A fresh copy per attempt, so the retry sends the same bytes.
  auto attempt = [&client, &audio] { return client.transcribe(audio); };
  // The last argument allows one retry, so at most two uploads are made. `attempt` refers to
  // `client` and `audio`, which live in this coroutine's frame and so outlast the wait.
  auto result = co_await services::retry::with_retry(app->runtime(), attempt, 1);
  const auto elapsed = utils::format_duration(framework::Clock::now() - started);

  if (!result) {
    const std::string message = result.error().display_text();
    log_error(kTarget, "STT API failed: " + message);
    // Only the kind of the last error picks the wording: Network blames the connection, every
    // other kind the service.
    const bool network = result.error().last.kind == services::stt_api::SttApiErrorKind::Network;
    co_await report_transcription_failure(app, message, network, recording);
    co_return;
  }

  auto response = std::move(*result);
  // Escapes and other controls would reach the focused application as keys; a NUL would cut the
  // text where the clipboard ends it. Removed before anything logs, matches or pastes the text.
  response.text = utils::unicode::strip_control_chars(response.text);
  audio_info("STT API successful: " + std::to_string(response.text.size()) +
             " chars, format: " + framework::http_body_excerpt(response.format_type) +
             ", confidence: " + utils::plain_number(response.confidence));
  audio_info("⏱️ TIMING: STT API call completed in " + elapsed + " (" + std::to_string(size_kb) + "KB audio)");

  // Tested after the stripping, so a text made up only of removed characters counts as empty too.
  // The state is left as it is here; the delayed reset moves it to Idle.
  if (is_empty_transcript(response.text)) {
    audio_info("Transcription returned empty - no speech detected");
    (void)window_manager::emit_to_window(*app, config::windows::kPill, vocabulary::events::kTranscriptionEmpty,
                                         kEmptyTranscriptText);
    (void)app->runtime().spawn(reset_dictation_after_delay(app, recording));
    co_return;
  }
  // Catches a cancel made during the upload, so that its text is not typed or run as a voice
  // action.
  if (cancel_requested(*app)) {
    audio_info("Transcription completed but was cancelled, discarding result");
    set_state(*app, RecordingState::Idle);
    co_return;
  }

  audio_info("⏱️ TIMING: Total pipeline completed in " + elapsed);
  hand_to_delivery(app, response.text);
}

}  // namespace

framework::Task<void> reset_dictation_after_delay(std::shared_ptr<framework::App> app,
                                                  std::uint64_t recordings_started_then) {
  co_await app->runtime().sleep(kDictationResetDelay);
  // An unequal count means another recording has begun: with 3 passed in and 4 now, the state and
  // the pill are left untouched.
  if (recordings_started(*app) != recordings_started_then) co_return;
  set_state(*app, RecordingState::Idle);
  hide_pill(app);
}

}  // namespace wexlor::commands::audio
