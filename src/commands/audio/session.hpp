#pragma once
// The recording in progress: what a recording holds from its start to its end, the state changes
// every step of a dictation makes, and the names the steps share.
//
// A recording holds, from its start to its end, the recorder's capture, the level forwarder (which
// ends with the capture), the pill and the Escape grab. Each end (a stop, a push-to-talk release,
// a cancel, a device change, a failure) first closes the session; a capture that ends by itself
// does not end the recording, which waits for the user's stop;
// every step of a start that acquires one of these checks that its session is still open at the
// place where the acquisition is ordered against the end: under the recorder's mutex for the
// capture, on the main thread for the pill and Escape (where the end's release runs too). So an
// end that overtakes a start finds nothing acquired after it, and releases what was before.
//
// Thread affinity: any thread. The session calls take RecorderState's session_mutex, briefly, and
// may change the recording state under it (vocabulary/recorder.hpp gives the lock order); the pill
// is hidden on the main thread (posted).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/recorder.hpp"
#include "framework/app.hpp"
#include "state_machine.hpp"
#include "utils/log.hpp"
#include "vocabulary/recorder.hpp"

namespace wexlor::commands::audio {

inline constexpr std::string_view kTarget = "wexlor_app_lib::commands::audio";

using vocabulary::recorder::RecorderState;

inline void audio_info(std::string_view message) { log_info(kTarget, message); }
inline void audio_debug(std::string_view message) { log_debug(kTarget, message); }
inline void audio_warn(std::string_view message) { log_warn(kTarget, message); }

// Moves the state to Starting and opens a new recording in one step, and answers its number; none
// when the table refused Starting. An end that sees Starting (a push-to-talk release reads the
// state on the main thread) then always finds this start's recording to close, where it once found
// none yet open and the start went on to record with the key up.
std::optional<std::uint64_t> begin_session(framework::App& app, RecorderState& recorder);
// Whether recording `session` is still open.
bool session_open(RecorderState& recorder, std::uint64_t session);
// A start that failed before it recorded closes its own session.
void end_session(RecorderState& recorder, std::uint64_t session);
// The state moves to Recording together with the check, so an end sees either a recording it
// must stop or a start that will not record. Whether `session` was still open.
bool mark_recording(framework::App& app, RecorderState& recorder, std::uint64_t session);
// Closes the open recording, if any, and moves the state to `then` in the same step (see
// mark_recording). Whether there was one to close.
bool close_session(framework::App& app, RecorderState& recorder, std::optional<state_machine::RecordingState> then);

// The capture of recording `session` ended on the recorder thread while it was recording. The
// recording stays until the user's stop, which transcribes what was captured, so the stop the user
// makes is never taken for a new start; the user is told at once that the microphone stopped
// listening, before they say more into it.
std::function<void(std::optional<wexlor::audio::recorder::StopReason>)> capture_end_handler(
    std::shared_ptr<framework::App> app, std::shared_ptr<RecorderState> recorder, std::uint64_t session);

// Through the framework, not the window manager: a pill the manager no longer holds is hidden too.
// A missing window and a refused request are ignored.
void hide_pill(const std::shared_ptr<framework::App>& app);

void set_state(framework::App& app, state_machine::RecordingState state,
               std::optional<std::string> error = std::nullopt);

// How many recordings have begun so far: a delayed reset leaves a newer one alone.
std::uint64_t recordings_started(framework::App& app);

// Whether the dictation has been cancelled.
bool cancel_requested(framework::App& app);

// Ends a stop that produced nothing to transcribe.
void end_without_transcription(const std::shared_ptr<framework::App>& app);

}  // namespace wexlor::commands::audio
