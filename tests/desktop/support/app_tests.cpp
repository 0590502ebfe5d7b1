#include "app_tests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/app_config.hpp"
#include "framework/platform.hpp"
#include "support/app_driver.hpp"

namespace wexlor::desktop {

std::shared_ptr<framework::App> g_app;

void run_app_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The platform lives in this frame and is passed on by reference, which holds because
  // run_app_with_driver never returns.
  auto platform = make_app_platform();
  run_app_with_driver(*platform, [](std::shared_ptr<framework::App> app) {
    g_app = std::move(app);
    const int status = RUN_ALL_TESTS();
    // Drops the global reference before the status is handed back, since the application's exit is
    // requested right after.
    g_app.reset();
    return status;
  });
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look after the deadline, so a zero timeout still asks once. With 250 ms and a quick
  // pred, the calls come at about 0, 100, 200 and 300 ms.
  return pred();
}

}  // namespace wexlor::desktop
