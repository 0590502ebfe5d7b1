#include "app_tests.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/app_config.hpp"
#include "framework/platform.hpp"
#include "support/app_driver.hpp"

namespace wexlor::desktop {

std::shared_ptr<framework::App> g_app;

void run_app_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto platform = make_app_platform();
  run_app_with_driver(*platform, [](std::shared_ptr<framework::App> app) {
    g_app = std::move(app);
    const int status = RUN_ALL_TESTS();
    g_app.reset();
    return status;
  });
}

}  // namespace wexlor::desktop
