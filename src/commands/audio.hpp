#pragma once
// The recording pipeline's commands: the pages' queries and the start, stop and cancel commands.
// The dictation's steps, in commands/audio/, are reached through this header too: the outcome
// toasts (feedback), the recording in progress (session), the temporary Escape grabs (escape),
// starting a recording (start), its ends (stop) and the upload with its hand-over to delivery
// (transcribe).
//
// Thread affinity: get_current_recording_state is answered on the main thread by the dispatcher;
// it takes only the recording state's lock, briefly. The other commands run as runtime tasks; the
// steps' headers say where their work runs. No two of AppState's locks are held at once, and none
// across a wait.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/audio/feedback.hpp"
#include "commands/audio/session.hpp"
#include "commands/audio/start.hpp"
#include "commands/audio/stop.hpp"
#include "commands/audio/transcribe.hpp"
#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"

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

// The command: fastTimeout missing or null means false.
framework::Task<framework::Result<void>> start_recording(framework::App& app, std::optional<bool> fast_timeout);

// The commands: "" and null on success.
framework::Task<framework::Result<std::string>> stop_recording(framework::App& app);
framework::Task<framework::Result<void>> cancel_recording(framework::App& app);

// The commands above, for the command table.
std::vector<framework::command::Command> commands();

}  // namespace wexlor::commands::audio
