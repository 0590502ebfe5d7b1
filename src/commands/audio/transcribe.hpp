#pragma once
// The upload of a finished recording and its hand-over to delivery: the transcription task, the
// reset after a failed or empty transcription, and the end of a dictation task that a fault
// escaped.
//
// Thread affinity: runtime tasks. The transcription task's handle is kept in AppState (its mutex
// held only to swap it) so that a cancel or a newer transcription can abort it; the notification
// is shown on the blocking pool and the window requests are posted to the main thread. No lock is
// held across a wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/delivery.hpp"
#include "framework/app.hpp"
#include "framework/task.hpp"

namespace wexlor::commands::audio {

// An MP3 of this many bytes or fewer holds no audio worth sending.
inline constexpr std::size_t kMinimumMp3Bytes = 100;
inline constexpr auto kDictationResetDelay = std::chrono::milliseconds(2500);
inline constexpr char kEmptyTranscriptText[] = "No speech detected - try speaking closer to the microphone";

// The end of a stop that has audio: a cancelled dictation and an MP3 of 100 bytes or fewer (the
// `recording-too-short` toast) end in Idle; anything else starts the transcription, whose handle
// replaces (and aborts) any earlier one. Answers "".
std::string transcribe_recording(std::shared_ptr<framework::App> app, std::vector<std::uint8_t> mp3);

// The delivery step's options for a finished dictation: the build's own services.
delivery::DeliveryOptions delivery_options();

// The transcription task: uploads the MP3 (with one retry) and hands the transcript to delivery;
// a failure becomes a notification, the `transcription-error` toast and the state Error, and an
// empty transcript tells the pill; both return to Idle 2.5 s later unless a newer recording has
// begun by then. Aborting its handle drops it at its current wait without a further change.
framework::Task<void> run_transcription(std::shared_ptr<framework::App> app, std::vector<std::uint8_t> mp3,
                                        std::uint64_t size_kb);

// 2.5 s after a failed or empty transcription: Idle and the pill hidden, unless a recording newer
// than `recordings_started` has begun meanwhile (that one owns the state and the pill now).
framework::Task<void> reset_dictation_after_delay(std::shared_ptr<framework::App> app,
                                                  std::uint64_t recordings_started);

// Shows a fault that escaped a dictation task and leaves Transcribing, Stopping or
// ExecutingAction, which nothing else would ever leave (the shortcut ignores them): Error with
// the text, Escape released, the `recording-error` toast, and Idle 2.5 s later.
framework::Task<void> end_after_fault(std::shared_ptr<framework::App> app, std::string error, std::uint64_t recording);

// The text of a fault a dictation task caught; none for an aborted task, which is dropped
// without a further change.
std::optional<std::string> fault_text(std::exception_ptr fault);

}  // namespace wexlor::commands::audio
