#pragma once
// The ends of a recording: the stop that keeps its audio for the transcription, and the ends that
// discard it (a cancel at any point, a change of microphone).
//
// Thread affinity: runtime tasks. The recorder calls run on the blocking pool under
// RecorderState's mutex (vocabulary/recorder.hpp; a stop holds it for up to 5 s of polling plus
// the encoding), and Escape is released on the main thread while the task waits. No lock is held
// across a wait.

#include <memory>
#include <string>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"
#include "vocabulary/recorder.hpp"

namespace wexlor::commands::audio {

// The stop's body, also run by the shortcut's stop tasks: ends the capture, encodes it, shows the
// toast of an outcome with nothing to send, releases Escape and starts the transcription (keeping
// its handle, aborting any earlier one). Answers "" without waiting for the transcript. A recorder
// or encoder failure ends the dictation in Error with its text, Escape released, the pill hidden
// and the `recording-error` toast "Recording failed" shown, and answers
// "Failed to stop recording: <error>".
framework::Task<framework::Result<std::string>> stop_recording_body(
    std::shared_ptr<framework::App> app, std::shared_ptr<vocabulary::recorder::RecorderState> recorder);

// Abandons the dictation: marks it cancelled, aborts the transcription, stops the recorder
// (discarding the audio), releases Escape, walks the state back to Idle and hides the pill. A
// recorder that fails to stop ends it at once with that error, changing nothing else.
framework::Task<framework::Result<void>> cancel_recording_body(std::shared_ptr<framework::App> app);

// Ends the recording in progress without keeping its audio: closes it, stops the recorder
// (discarding the audio; nothing to stop is no failure) and releases Escape. The state and the
// pill are the caller's. The recorder's stop error when it fails.
framework::Task<framework::Result<void>> discard_recording(std::shared_ptr<framework::App> app);

// A recording in progress (Starting or Recording) ends as the microphone changes: Stopping, the
// audio discarded, Escape released, Idle (Error with the recorder's text when its stop fails) and
// the pill hidden. Nothing happens when no recording is in progress.
framework::Task<void> end_recording_for_device_change(std::shared_ptr<framework::App> app);

}  // namespace wexlor::commands::audio
