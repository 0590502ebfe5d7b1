#pragma once
// Process start: environment, services, configuration, build, event loop.

#include <memory>
#include <string_view>

#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "framework/platform.hpp"
#include "framework/result.hpp"

namespace wexlor::lib {

// version: the program's own version (the setup step's, the package information's and the one
// the updater compares offers with).
// Main thread, once. Everything start() does before the event loop runs: the environment file,
// the services, the built-in configuration and the build. The setup step runs only once the
// application's event loop turns (framework::App::run with handle_run_event), which the desktop
// tests and benchmarks start themselves. Fails only when building the application fails.
framework::Result<std::shared_ptr<framework::App>> build(framework::Platform& platform,
                                                         std::string_view version = config::kVersion);

// Main thread, once. Does everything run() does and answers the application once the event loop
// gives control back, which only the sim backend's loop does; on a real backend the process ends
// inside the loop. Fails only when building the application fails.
framework::Result<std::shared_ptr<framework::App>> start(framework::Platform& platform,
                                                         std::string_view version = config::kVersion);

// The application's start function: returns only with the error of a failed build.
framework::Result<void> run(framework::Platform& platform, std::string_view version = config::kVersion);

}  // namespace wexlor::lib
