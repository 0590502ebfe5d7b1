#pragma once
// Changing the application's recording state: the only way any subsystem moves it, with the
// broadcast of `recording-state-changed` that every call ends in.
//
// Thread affinity: any thread (in practice runtime tasks change it; the shortcut handler on the
// main thread reads it). The application must hold the AppState.

#include <optional>
#include <string>

#include "framework/app.hpp"
#include "state_machine.hpp"

namespace wexlor::state {

inline constexpr char kRecordingStateChangedEvent[] = "recording-state-changed";

// Applies the table (forcing where recovery needs it), then broadcasts
// state_machine::recording_state_payload to every window and, while a `pill` window exists, once
// more through it. A refused change still broadcasts the unchanged state with the caller's error
// text. Nothing is reported to the caller; no lock is held while the event is sent.
void update_recording_state(framework::App& app, state_machine::RecordingState state, std::optional<std::string> error);

state_machine::RecordingState get_recording_state(framework::App& app);

}  // namespace wexlor::state
