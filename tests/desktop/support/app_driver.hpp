#pragma once
// The whole application on the linux backend with a driver beside it, for the desktop tests and
// benchmarks that act on the running application as a user or another program would. The
// application is built as the product's start builds it (lib::build) and its event loop runs on
// the main thread exactly as in production; the driver runs on a thread of its own once the
// setup step has run, so the loop stays free to answer the window system while the driver waits.
//
// Thread affinity: run_app_with_driver on the main thread, once; drive on the driver thread.
// Toolkit work the driver needs (a page's script, a window) goes through on_main.

#include <functional>
#include <memory>

#include "framework/app.hpp"
#include "framework/main_thread.hpp"
#include "framework/platform.hpp"

namespace wexlor::desktop {

// The linux platform under the application's own identity, as the program makes it. Without a
// display the process ends with status 1 ("no desktop: <why>").
std::unique_ptr<framework::Platform> make_app_platform();

// Never returns: once drive has answered, the application's loop ends and the process exits
// with drive's answer (with 1 when the application cannot be built).
[[noreturn]] void run_app_with_driver(framework::Platform& platform,
                                      std::function<int(std::shared_ptr<framework::App>)> drive);

// Runs fn on the application's main thread and waits for its answer. Driver thread only.
template <typename Fn>
auto on_main(framework::App& app, Fn fn) {
  return framework::wait_on_main(app.platform().loop(), std::move(fn));
}

}  // namespace wexlor::desktop
