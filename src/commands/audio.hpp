#pragma once
// The pages' queries on the recording pipeline.
//
// Thread affinity: get_current_recording_state is answered on the main thread by the dispatcher;
// it takes only the recording state's lock, briefly.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <vector>
#include "audio/recorder.hpp"
#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"

#include "commands/command.hpp"
#include "state/app_state.hpp"

namespace wexlor::commands::audio {

struct RecordingStateResponse {
  std::string state;                 // the page name of the current state
  std::optional<std::string> error;  // always none in this answer

  // {"state": ..., "error": ...} in this key order.
  framework::JsonValue to_json() const;
};

// The one recorder, registered by the setup step. Hold `mutex` for the whole of every recorder call.
struct RecorderState {
  explicit RecorderState(framework::AudioInput& input, wexlor::audio::recorder::AudioRecorder::Options options = {})
      : recorder(input, std::move(options)) {}
  std::mutex mutex;
  wexlor::audio::recorder::AudioRecorder recorder;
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
//   then Error and a `recording-error` toast), "Failed to start recording".
// Escape that cannot be parsed or registered is logged and the start still succeeds.

inline constexpr char kTarget[] = "wexlor_app_lib::commands::audio";
inline constexpr char kAiAccessRequiredEvent[] = "ai-access-required";
inline constexpr char kRecordingStartedEvent[] = "recording-started";
inline constexpr char kRecordingErrorEvent[] = "recording-error";
inline constexpr char kInvalidCredentialsText[] = "Invalid Credentials to use voice features";
inline constexpr std::uint64_t kRecordingErrorToastMs = 2500;
// A cached entry is used while younger than this.
inline constexpr std::chrono::seconds kRecordingConfigMaxAge{300};

using RecordingConfig = state::RecordingConfig;

// The toast text for a recorder's start error: "Microphone permission denied", "No microphone
// found", "Microphone busy" or "Recording failed" (case-sensitive tests, in that order).
std::string recording_error_toast_text(std::string_view error);

framework::Task<framework::Result<void>> start_recording_internal(framework::App& app,
                                                                  std::shared_ptr<RecorderState> recorder,
                                                                  bool fast_timeout);

// The cached recording settings, reloaded when the entry is missing or 300 s old; the store's
// error text when the settings store cannot be opened.
framework::Task<framework::Result<RecordingConfig>> get_recording_config(framework::App& app);
framework::Task<void> invalidate_recording_config_cache(framework::App& app);

// The command: fastTimeout missing or null means false.
framework::Task<framework::Result<void>> start_recording(framework::App& app, std::optional<bool> fast_timeout);

// The commands above, for the command table.
std::vector<command::Command> commands();

}  // namespace wexlor::commands::audio
