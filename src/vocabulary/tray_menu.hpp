#pragma once
// The tray menu rebuild every module asks for after a change the menu shows (credentials, the
// recording mode, the microphone, the end of onboarding), and the one builder slot behind it: the
// shell owns the menu and registers its builder at start-up; a later registration (a test's
// builder) takes the place of the first.
//
// Thread affinity: any thread. The slot's lock is held only to copy or replace the builder, never
// while it builds.
//
// Log records carry the target "wexlor_app_lib::commands::settings".

#include <functional>

#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "framework/result.hpp"

namespace wexlor::vocabulary::tray_menu {

// The id of the application's one tray item, which carries the menu.
inline constexpr char kTrayId[] = "main";

// Builds the whole tray menu for a signed-in flag.
using TrayMenuBuilder = std::function<framework::Result<framework::Menu>(framework::App&, bool signed_in)>;
void register_tray_menu_builder(framework::App& app, TrayMenuBuilder builder);
// The registered builder; empty before one is registered.
TrayMenuBuilder tray_menu_builder(framework::App& app);

// Rebuilds the tray menu from the stored state and the signed-in rule, with the registered
// builder, and sets it on the tray item `main`. Without a builder there is no menu to rebuild: a
// warning is logged and the step passes. No tray item yet (start-up before the item is created):
// "Tray icon not found" is logged, the menu dropped, and the step passes. Otherwise fails with
// "Failed to build tray menu: {e}" or "Failed to set tray menu: {e}".
framework::Result<void> update_tray_menu(framework::App& app);

}  // namespace wexlor::vocabulary::tray_menu
