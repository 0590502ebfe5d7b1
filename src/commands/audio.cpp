/*
 * Answers the pages' questions about input devices and the recording state, and passes the start,
 * stop and cancel commands on to the coroutines that carry them out. The device queries ask the
 * platform's audio host afresh on each call and keep nothing. The recorder that stop works on is
 * the one register_recorder_state put into the app, so that registration has to come first.
 */
#include "commands/audio.hpp"

#include <memory>
#include <utility>

#include "framework/audio_input.hpp"
#include "framework/platform.hpp"
#include "state/recording_state.hpp"
#include "state_machine.hpp"
#include "vocabulary/recorder.hpp"

namespace wexlor::commands::audio {

framework::JsonValue RecordingStateResponse::to_json() const {
  framework::JsonValue out = framework::JsonValue::object();
  out["state"] = state;
  // An absent error is still written, as an empty JsonValue, so the key is present in every
  // answer.
  out["error"] = error ? framework::JsonValue(*error) : framework::JsonValue();
  return out;
}

void register_recorder_state(framework::App& app) {
  app.manage(std::make_shared<RecorderState>(app.platform().audio_input()));
}

framework::Task<framework::Result<framework::JsonValue>> get_audio_devices(framework::App& app) {
  framework::JsonValue names = framework::JsonValue::array();
  auto devices = app.platform().audio_input().devices();
  if (!devices) co_return names;
  for (const auto& device : *devices) {
    // Devices without input are dropped before their name is read.
    if (!device->supports_input()) continue;
    if (auto name = device->name()) names.push_back(*name);
  }
  co_return names;
}

framework::Task<framework::Result<std::string>> get_current_audio_device(framework::App& app) {
  auto device = app.platform().audio_input().default_input_device();
  // A missing default device and one whose name cannot be read both fall through to the same
  // error.
  if (device) {
    if (auto name = device->name()) co_return *name;
  }
  co_return framework::err("No default input device found");
}

framework::Task<framework::Result<RecordingStateResponse>> get_current_recording_state(framework::App& app) {
  const auto current = state::get_recording_state(app);
  co_return RecordingStateResponse{std::string(state_machine::page_name(current)), std::nullopt};
}

framework::Task<framework::Result<void>> start_recording(framework::App& app, std::optional<bool> fast_timeout) {
  co_return co_await start_recording_internal(app, app.try_state<RecorderState>(), fast_timeout.value_or(false));
}

std::vector<framework::command::Command> commands() {
  // Only the state query is made "now", as its body awaits nothing. The name in braces ties the
  // call's fastTimeout to the fast_timeout parameter.
  return {
      framework::command::make_now("get_current_recording_state", get_current_recording_state),
      framework::command::make("get_audio_devices", get_audio_devices),
      framework::command::make("get_current_audio_device", get_current_audio_device),
      framework::command::make("start_recording", start_recording, {"fastTimeout"}),
      framework::command::make("stop_recording", stop_recording),
      framework::command::make("cancel_recording", cancel_recording),
  };
}

framework::Task<framework::Result<std::string>> stop_recording(framework::App& app) {
  auto recorder = app.try_state<RecorderState>();
  if (!recorder) co_return framework::err("Recorder not initialized");
  // Named first: g++ 12 destroys a temporary argument of an awaited coroutine call twice.
  auto owner = app.shared_from_this();
  // Both locals live in this coroutine's frame until the body has finished.
  co_return co_await stop_recording_body(owner, recorder);
}

framework::Task<framework::Result<void>> cancel_recording(framework::App& app) {
  // Named for the same reason as in stop_recording.
  auto owner = app.shared_from_this();
  co_return co_await cancel_recording_body(owner);
}

}  // namespace wexlor::commands::audio
