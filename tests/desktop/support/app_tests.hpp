#pragma once
// A gtest suite that drives the whole application: the application is built and its loop run
// exactly as run_app_with_driver does, and the suite's tests run on the driver thread with
// g_app set to the running application.
//
// Thread affinity: run_app_tests on the main thread, once; the tests on the driver thread.

#include <chrono>
#include <functional>
#include <memory>

#include "framework/app.hpp"

namespace wexlor::desktop {

// The running application while the tests run; empty before and after.
extern std::shared_ptr<framework::App> g_app;

// Reads gtest's options, builds the application on the linux backend and runs every test
// against it. Never returns: the process ends with the suite's status (1 without a desktop).
[[noreturn]] void run_app_tests(int argc, char** argv);

// Asks pred every 100 ms until it holds or the time is up; answers its last answer.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace wexlor::desktop
