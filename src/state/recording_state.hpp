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

// Applies the table (forcing where recovery needs it), then broadcasts
// state_machine::recording_state_payload to every window and, while a `pill` window exists, once
// more through it. A refused change still broadcasts the unchanged state with the caller's error
// text. Nothing is reported to the caller. Changes from different threads reach the pages in the
// order they were made: the change and the queueing of its broadcast happen under one lock (a
// send from another thread only queues the event for the main thread). A change made on the main
// thread is delivered at once, ahead of broadcasts other threads queued that the main thread has
// not run yet; the product changes the state from runtime tasks.
void update_recording_state(framework::App& app, state_machine::RecordingState state, std::optional<std::string> error);

state_machine::RecordingState get_recording_state(framework::App& app);

}  // namespace wexlor::state
