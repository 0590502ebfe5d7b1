#pragma once
// The recording pipeline's commands: the pages' queries, stopping a recording and sending it to
// the speech-to-text service, and cancelling a dictation at any point.
//
// Thread affinity: get_current_recording_state is answered on the main thread by the dispatcher;
// it takes only the recording state's lock, briefly. Stopping and cancelling run as runtime
// tasks; the recorder calls run on the blocking pool under RecorderState's mutex
// (vocabulary/recorder.hpp; a stop holds it for up to 5 s of polling plus the encoding), and
// Escape is released on the main thread while the task waits. No two of AppState's locks are held at once, and none
// across a wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recorder.hpp"
#include "commands/audio/feedback.hpp"
#include "commands/audio/session.hpp"
#include "commands/audio/stop.hpp"
#include "commands/audio/transcribe.hpp"
#include "commands/delivery.hpp"
#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"
#include "state/app_state.hpp"
#include "vocabulary/events.hpp"
#include "vocabulary/recorder.hpp"

namespace wexlor::commands::audio {

struct RecordingStateResponse {
  std::string state;                 // the page name of the current state
  std::optional<std::string> error;  // always none in this answer
  static constexpr std::string_view kTypeScript = "{ state: RecordingStateName; error: string | null }";

  // {"state": ..., "error": ...} in this key order.
  framework::JsonValue to_json() const;
};

// Registers a new RecorderState on the platform's audio host.
void register_recorder_state(framework::App& app);

// The names of the input devices in the host's order, unchanged and not de-duplicated; devices
// whose name cannot be read are left out, and a failed listing answers []. Runs on a runtime
// worker; opens no stream, so it may run during a recording.
framework::Task<framework::Result<framework::JsonValue>> get_audio_devices(framework::App& app);

// The default input device's name, or "No default input device found".
framework::Task<framework::Result<std::string>> get_current_audio_device(framework::App& app);

// The current recording state, for a page that has just mounted and missed the broadcasts.
// Answered "now": it does not await.
framework::Task<framework::Result<RecordingStateResponse>> get_current_recording_state(framework::App& app);

// ---- starting a recording -------------------------------------------------------------------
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

inline constexpr const auto& kAiAccessRequiredEvent = vocabulary::events::kAiAccessRequired;
inline constexpr const auto& kRecordingStartedEvent = vocabulary::events::kRecordingStarted;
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
framework::Task<framework::Result<void>> start_recording_internal(framework::App& app,
                                                                  std::shared_ptr<RecorderState> recorder,
                                                                  bool fast_timeout, bool stop_on_silence = true);

// The cached recording settings, reloaded when the entry is missing or 300 s old; the store's
// error text when the settings store cannot be opened.
framework::Task<framework::Result<RecordingConfig>> get_recording_config(framework::App& app);
framework::Task<void> invalidate_recording_config_cache(framework::App& app);

// The command: fastTimeout missing or null means false.
framework::Task<framework::Result<void>> start_recording(framework::App& app, std::optional<bool> fast_timeout);

// The commands above, for the command table.
std::vector<framework::command::Command> commands();

// The commands: "" and null on success.
framework::Task<framework::Result<std::string>> stop_recording(framework::App& app);
framework::Task<framework::Result<void>> cancel_recording(framework::App& app);

}  // namespace wexlor::commands::audio
