#pragma once
// The windows the shell makes itself at start-up: the pill, the toast and `main`.

#include <string>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace wexlor::lib {

// The navigation filter of `main`: only https addresses on hosts of the workspace domains; a URL
// without a host (the blank page, data: and file: URLs) or with another scheme is refused.
bool allow_navigation(const std::string& url);

// The address `main` shows: WEXLOR_URL when set and parsable, else the built-in default.
std::string main_window_url(framework::App& app);

// Main thread, inside the setup step. Builds pill, toast and main (all hidden); fails with the
// error that ends the setup step.
framework::Result<void> create_startup_windows(framework::App& app);

}  // namespace wexlor::lib
