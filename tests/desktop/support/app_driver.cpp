/*
 * Runs the application's event loop on the main thread while a callback drives it from a second
 * thread. The callback's return value goes to App::exit and so becomes the process status.
 */
#include "app_driver.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "config/app_config.hpp"
#include "framework/linux_platform.hpp"
#include "lib/handlers.hpp"
#include "lib/run.hpp"

namespace wexlor::desktop {

std::unique_ptr<framework::Platform> make_app_platform() {
  auto platform = framework::make_linux_platform(
      {std::string(wexlor::config::kIdentifier), std::string(wexlor::config::kProductName)});
  if (!platform) {
    std::fprintf(stderr, "no desktop: %s\n", platform.error_text().c_str());
    std::exit(1);
  }
  return std::move(platform).value();
}

void run_app_with_driver(framework::Platform& platform, std::function<int(std::shared_ptr<framework::App>)> drive) {
  auto built = lib::build(platform);
  if (!built) {
    std::fprintf(stderr, "the application could not be built: %s\n", built.error_text().c_str());
    std::exit(1);
  }
  auto app = *built;
  // Posted before the loop turns: the loop runs the application's ready step (setup) first.
  platform.loop().post([app, drive = std::move(drive)]() mutable {
    // Detached because the main thread goes on into run() and never comes back to join it. The
    // thread's lambda holds its own shared_ptr, so the application outlives drive.
    std::thread([app, drive = std::move(drive)] {
      const int status = drive(app);
      app->exit(status);
    }).detach();
  });
  app->run(lib::handle_run_event);
  std::exit(1);  // run() ends the process itself
}

}  // namespace wexlor::desktop
