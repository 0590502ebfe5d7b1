#pragma once
// The pages' commands on the shell's windows: showing, hiding and closing the pill, bringing
// `main` forward and hiding the toast. None takes an argument; each answers null on success.
//
// Thread affinity: runtime tasks (the dispatcher runs them there). Window requests are carried
// out on the main thread, which the callers wait for, so none of these may be called from work
// the main thread is itself waiting for.

#include <vector>
#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"

#include "framework/command.hpp"
#include "framework/task.hpp"

namespace wexlor::commands::window {

// The text every command here answers while setup has not stored the window manager.
inline constexpr char kNoWindowManager[] = "Window manager not initialized";

// Up to 3 attempts 100 ms apart; a closed pill is built again at the saved or default position.
framework::Task<framework::Result<void>> show_pill_widget(framework::App& app);
// Up to 3 attempts 50 ms apart; a pill that is not there counts as hidden.
framework::Task<framework::Result<void>> hide_pill_widget(framework::App& app);
// Destroys the pill (the next show builds a new one) and keeps a hidden `main` hidden.
framework::Task<framework::Result<void>> close_pill_widget(framework::App& app);
// Shows `main` when it is not visible, then focuses it; null without a `main` window.
framework::Task<framework::Result<void>> focus_main_window(framework::App& app);
// Null when there is no toast window.
framework::Task<framework::Result<void>> hide_toast_window(framework::App& app);

// The five commands above, for the command table.
std::vector<framework::command::Command> commands();

}  // namespace wexlor::commands::window
