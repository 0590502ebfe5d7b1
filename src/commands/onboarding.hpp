#pragma once
// Moving between the first-run wizard (window `onboarding`) and the full application (window
// `main`). The record is `onboarding_completed` in the `settings` store, saved at once.
//
// Failure texts: complete_onboarding answers "Failed to open settings store: {e}", "Failed to save
// settings: {e}", "Failed to build tray menu: {e}" or "Failed to set tray menu: {e}";
// show_onboarding_window answers only "Failed to create onboarding window: {e}".
//
// Thread affinity: the commands run as runtime tasks. Window lookups and window creation wait for
// the main thread; show, centre, focus and close are posted to it in order without waiting, so
// they may take effect after the command has answered. The welcome notification task outlives the
// command and holds its own handle of the application.

#include <chrono>
#include <memory>

#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"
#include "framework/window.hpp"

namespace wexlor::commands::onboarding {

inline constexpr char kTarget[] = "wexlor_app_lib::commands::onboarding";

inline constexpr char kWelcomeTitle[] = "Wexlor is ready!";
inline constexpr char kWelcomeBody[] = "You'll receive notifications here.";
inline constexpr std::chrono::milliseconds kWelcomeDelay{1500};

// Saves onboarding_completed = true, closes the wizard and brings up the full application.
framework::Task<framework::Result<void>> complete_onboarding(framework::App& app);

// The bringing-up half: tray menu for the sign-in state, `main` shown, centred and focused, and
// the welcome notification 1.5 s later. Without a tray menu builder (vocabulary/tray_menu.hpp)
// the tray menu stays as it is. Runtime task.
framework::Task<framework::Result<void>> initialize_full_app(framework::App& app);

// Waits 1.5 s, then shows the welcome notification; logs how that went.
framework::Task<void> send_welcome_notification(std::shared_ptr<framework::App> app);

// Saves onboarding_completed = false (best effort) and shows the wizard, creating its window when
// it is gone.
framework::Task<framework::Result<void>> show_onboarding_window(framework::App& app);

// complete_onboarding and show_onboarding_window, for the command table.
std::vector<framework::command::Command> commands();

}  // namespace wexlor::commands::onboarding
