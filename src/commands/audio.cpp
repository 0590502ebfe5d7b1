#include "commands/audio.hpp"

#include "state_machine/broadcast.hpp"
#include "state_machine/recording_state.hpp"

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

framework::Result<framework::JsonValue> get_audio_devices(framework::App& app, const lib::Args&) {
  framework::JsonValue names = framework::JsonValue::array();
  auto devices = app.platform().audio_input().devices();
  if (!devices) return names;
  for (const auto& device : *devices) {
    if (!device->supports_input()) continue;
    if (auto name = device->name()) names.push_back(*name);
  }
  return names;
}

framework::Result<framework::JsonValue> get_current_audio_device(framework::App& app, const lib::Args&) {
  auto device = app.platform().audio_input().default_input_device();
  if (device) {
    if (auto name = device->name()) return framework::JsonValue(*name);
  }
  return framework::err("No default input device found");
}

framework::Result<framework::JsonValue> get_current_recording_state(framework::App& app, const lib::Args&) {
  const auto current = state_machine::get_recording_state(app);
  return RecordingStateResponse{std::string(state_machine::page_name(current)), std::nullopt}.to_json();
}

}  // namespace wexlor::commands::audio
