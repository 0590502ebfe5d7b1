#pragma once
// The recording shortcuts at start-up: the stored shortcut, recording mode and push-to-talk key
// are read from the settings store, put into AppState, and registered with the global-shortcut
// service. A shortcut that cannot be registered never stops the start: the application runs on
// without it, and the dashboard hears `hotkey-registration-failed` for the recording shortcut.
//
// Thread affinity: main thread, inside the setup step (the service registers there directly).

#include "framework/app.hpp"
#include "vocabulary/events.hpp"
#include "vocabulary/settings.hpp"

namespace wexlor::lib {

// Main thread. Never fails.
void register_startup_shortcuts(framework::App& app);

}  // namespace wexlor::lib
