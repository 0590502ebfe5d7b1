#pragma once
// The pages' queries on the recording pipeline.
//
// Thread affinity: get_current_recording_state is answered on the main thread by the dispatcher;
// it takes only the recording state's lock, briefly.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/recorder.hpp"
#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"
#include <vector>

#include "commands/command.hpp"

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

// The commands above, for the command table.
std::vector<command::Command> commands();

}  // namespace wexlor::commands::audio
