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

framework::Result<framework::JsonValue> get_current_recording_state(framework::App& app, const lib::Args&) {
  const auto current = state_machine::get_recording_state(app);
  return RecordingStateResponse{std::string(state_machine::page_name(current)), std::nullopt}.to_json();
}

}  // namespace wexlor::commands::audio
