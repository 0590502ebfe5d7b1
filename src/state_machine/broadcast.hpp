#pragma once
// Changing the recording state: the only way any subsystem moves it, with the broadcast of
// `recording-state-changed` that every call ends in.
//
// Thread affinity: any thread (in practice runtime tasks change it; the shortcut handler on the
// main thread reads it). The application must hold the AppState.

#include <optional>
#include <string>

#include "framework/app.hpp"
#include "state_machine/recording_state.hpp"

namespace wexlor::state_machine {

inline constexpr char kRecordingStateChangedEvent[] = "recording-state-changed";

// Applies the table (forcing where recovery needs it), then broadcasts {"error", "state"} to every
// window and, while a `pill` window exists, once more through it. A refused change still
// broadcasts the unchanged state with the caller's error text. Nothing is reported to the caller;
// no lock is held while the event is sent.
void update_recording_state(framework::App& app, RecordingState state, std::optional<std::string> error);

RecordingState get_recording_state(framework::App& app);

// The broadcast's payload: "error" (the text or null) then "state" (the page name).
framework::JsonValue recording_state_payload(RecordingState state, std::optional<std::string> error);

}  // namespace wexlor::state_machine
