#include "commands/audio.hpp"

#include "state/recording_state.hpp"
#include "state_machine.hpp"

namespace wexlor::commands::audio {

framework::JsonValue RecordingStateResponse::to_json() const {
  framework::JsonValue out = framework::JsonValue::object();
  out["state"] = state;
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
    if (!device->supports_input()) continue;
    if (auto name = device->name()) names.push_back(*name);
  }
  co_return names;
}

framework::Task<framework::Result<std::string>> get_current_audio_device(framework::App& app) {
  auto device = app.platform().audio_input().default_input_device();
  if (device) {
    if (auto name = device->name()) co_return *name;
  }
  co_return framework::err("No default input device found");
}

framework::Task<framework::Result<RecordingStateResponse>> get_current_recording_state(framework::App& app) {
  const auto current = state::get_recording_state(app);
  co_return RecordingStateResponse{std::string(state_machine::page_name(current)), std::nullopt};
}

std::vector<command::Command> commands() {
  return {
      command::make_now("get_current_recording_state", get_current_recording_state),
      command::make("get_audio_devices", get_audio_devices),
      command::make("get_current_audio_device", get_current_audio_device),
  };
}

}  // namespace wexlor::commands::audio
