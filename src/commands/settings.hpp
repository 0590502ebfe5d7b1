#pragma once
// The settings commands and the views of the settings record other modules take through them.
// The record, its keys and its forms: vocabulary/settings.hpp.

#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/command_args.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"
#include "vocabulary/events.hpp"
#include "vocabulary/settings.hpp"
#include "window_manager.hpp"

namespace wexlor::commands::settings {

// The window manager's view of the stored `pill_position`: read from the settings store each time
// the pill is built.
window_manager::SavedPillPosition saved_pill_position(framework::App& app);

}  // namespace wexlor::commands::settings

namespace framework::args {

// The `settings` argument of save_settings, in the record's argument form.
template <>
struct Decoder<wexlor::vocabulary::settings::Settings> {
  static framework::Result<wexlor::vocabulary::settings::Settings> decode(const Args& args, std::string_view key);
};

}  // namespace framework::args

// ---- the settings commands ------------------------------------------------------------------
//
// get_settings reads the record; save_settings writes a whole record and applies its recording
// mode and push-to-talk shortcut to the running application; set_audio_device changes the
// selected microphone, stopping a running recording first; set_global_shortcut replaces the
// registered recording shortcut and stores the user's text under `hotkey`.
//
// Thread affinity: all run as runtime tasks. No lock of AppState is held while the global-shortcut
// service registers or unregisters: it does that on the main thread while the task waits, and the
// shortcut handler there takes the shortcut locks. set_audio_device holds the recorder's mutex
// from its is_recording test until the stop and its state changes are done (recorder, then
// recording state), and releases it before the store is written.
//
// A failed registration of a new shortcut registers the one held before again, so the user is
// never left without a working shortcut; the command still fails with its text.

namespace wexlor::commands::settings {

inline constexpr char kTarget[] = "wexlor_app_lib::commands::settings";

framework::Task<framework::Result<vocabulary::settings::Settings>> get_settings(framework::App& app);
framework::Task<framework::Result<void>> save_settings(framework::App& app, vocabulary::settings::Settings settings);
// device_name: none selects the system's default input.
framework::Task<framework::Result<void>> set_audio_device(framework::App& app, std::optional<std::string> device_name);
framework::Task<framework::Result<void>> set_global_shortcut(framework::App& app, std::string shortcut);

// get_settings, save_settings, set_audio_device and set_global_shortcut for the command table.
std::vector<framework::command::Command> commands();

}  // namespace wexlor::commands::settings
