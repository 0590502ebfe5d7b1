#pragma once
// The shell's reactions to window events, run events (the Dock-style reopen) and a second launch.
// All run on the main thread.

#include <filesystem>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace wexlor::lib {

// A close request for `main` or `dashboard` only hides the window; other windows close.
void handle_window_event(framework::App& app, framework::WindowEvent& event);

// A reopen with no visible window shows `main` (onboarding done) or `onboarding`.
void handle_run_event(framework::App& app, framework::RunEvent& event);

// A second launch brings `main` forward; its arguments are not used.
void handle_second_instance(framework::App& app, const std::vector<std::string>& arguments,
                            const std::filesystem::path& working_directory);

// Only a stored JSON true counts; a store that cannot be opened counts as false.
bool onboarding_completed(framework::App& app);

}  // namespace wexlor::lib
