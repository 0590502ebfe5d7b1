#pragma once
// The start of a recording with its checks, and the cached recording settings it reads.
//
// Thread affinity: runtime tasks. The notification is shown on the blocking pool, the dashboard,
// the pill and Escape on the main thread while the task waits; the recorder is started under
// RecorderState's mutex (vocabulary/recorder.hpp), the cache is read and filled under its
// asynchronous read-write lock, and neither is held across a wait.
//
// start_recording_internal refuses to record for a user without credentials (notification, the
// dashboard shown and focused, `ai-access-required`), moves the state to Starting, reads the
// cached recording settings and the selected microphone, starts the recorder, hands its levels to
// the level forwarder, moves the state to Recording, shows the pill and registers Escape as a
// temporary global shortcut. The recorder's mutex is held from its is_recording test until the
// start is done, never across a wait. Errors:
//   "Invalid credentials to use desktop app", "Cannot start recording in current state",
//   "Configuration error: {e}", "Already recording", the recorder's own start error (the state
//   then Error and a `recording-error` toast), "Failed to start recording" (a capture thread that
//   ended before the start counted it: the state Error "Microphone initialization failed" and the
//   toast "Microphone access failed").
// Escape that cannot be parsed or registered is logged and the start still succeeds.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"
#include "state/app_state.hpp"
#include "vocabulary/events.hpp"
#include "vocabulary/recorder.hpp"

namespace wexlor::commands::audio {

inline constexpr char kInvalidCredentialsText[] = "Invalid Credentials to use voice features";
// A cached entry is used while younger than this.
inline constexpr std::chrono::seconds kRecordingConfigMaxAge{300};

using RecordingConfig = state::RecordingConfig;

// The toast text for a recorder's start error: "Microphone permission denied", "No microphone
// found", "Microphone busy" or "Recording failed" (case-sensitive tests, in that order).
std::string recording_error_toast_text(std::string_view error);

// The answer of a start that a stop, release, cancel or device change overtook: nothing records.
inline constexpr char kStartEndedText[] = "Recording ended before it started";

// stop_on_silence false: 3 s of silence do not end the capture (push-to-talk, where the held key
// bounds the recording).
framework::Task<framework::Result<void>> start_recording_internal(
    framework::App& app, std::shared_ptr<vocabulary::recorder::RecorderState> recorder, bool fast_timeout,
    bool stop_on_silence = true);

// The cached recording settings, reloaded when the entry is missing or 300 s old; the store's
// error text when the settings store cannot be opened.
framework::Task<framework::Result<RecordingConfig>> get_recording_config(framework::App& app);
framework::Task<void> invalidate_recording_config_cache(framework::App& app);

}  // namespace wexlor::commands::audio
