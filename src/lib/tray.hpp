#pragma once
// The tray item's menu: built whole from the stored settings, the input devices and the signed-in
// state, and the reactions to a picked item or a click on the icon.
//
// Thread affinity: build_tray_menu and is_signed_in run on any thread (they read the store, the
// device list and AuthState, never the event loop, so the setup step can wait for them on the
// main thread). The two handlers run on the main thread and return at once; the microphone and
// mode changes run as runtime tasks.

#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"
#include "framework/tray.hpp"
#include "vocabulary/events.hpp"
#include "vocabulary/recording_mode.hpp"

namespace wexlor::lib {

// Reading failures fall back (no selection, "toggle", no devices); only building the menu fails.
framework::Result<framework::Menu> build_tray_menu(framework::App& app, bool signed_in);

// Access token, user id and business domain all present in AuthState.
bool is_signed_in(framework::App& app);

void handle_tray_menu_event(framework::App& app, const std::string& item_id);
void handle_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event);

framework::Task<void> set_tray_microphone_task(std::shared_ptr<framework::App> app,
                                               std::optional<std::string> device_name);
framework::Task<void> set_tray_recording_mode_task(std::shared_ptr<framework::App> app,
                                                   vocabulary::settings::RecordingMode mode);

// Gives build_tray_menu to the tray rebuild (vocabulary::tray_menu), which the commands and the
// completion of onboarding use.
void register_tray_menu(framework::App& app);

}  // namespace wexlor::lib
