// The shell's window-event and reopen handlers on the sim backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/run.hpp"
#include "support/sim_app.hpp"

using ::testing::HasSubstr;
using wexlor::testing::SimDesktop;
using wexlor::testing::start_app;
using wexlor::testing::write_file;

namespace {

void reopen(framework::App& app, bool has_visible_windows) {
  framework::RunEvent event{framework::RunEventKind::Reopen, has_visible_windows};
  app.deliver_run_event(event);
}

}  // namespace

TEST(WindowEvents, ClosingTheDashboardHidesItAndOtherWindowsClose) {
  SimDesktop desktop;
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto& sim = desktop.platform();
  ASSERT_TRUE(app->get_window("dashboard")->show().ok());

  sim.user_close("dashboard");
  ASSERT_TRUE(sim.window("dashboard")->alive);
  EXPECT_FALSE(sim.window("dashboard")->visible);
  EXPECT_THAT(desktop.log_text(), HasSubstr("][wexlor_app_lib][INFO] dashboard window hidden instead of closed\n"));

  sim.user_close("onboarding");
  EXPECT_FALSE(sim.window("onboarding")->alive);
  EXPECT_EQ(app->get_window("onboarding"), nullptr);
}

TEST(RunEvents, ReopenWithNothingVisibleShowsTheWindowOnboardingCalls) {
  struct Case {
    bool onboarded;
    bool has_visible;
    bool onboarding_shown;
  };
  for (const Case& c : {Case{false, false, true}, Case{false, true, false}, Case{true, false, false}}) {
    SimDesktop desktop;
    if (c.onboarded) write_file(desktop.data_dir() / "settings", R"({"onboarding_completed": true})");
    auto app = start_app(desktop);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->get_window("onboarding")->hide().ok());
    ASSERT_TRUE(app->get_window("main")->hide().ok());
    reopen(*app, c.has_visible);
    EXPECT_EQ(desktop.platform().window("onboarding")->visible, c.onboarding_shown);
    EXPECT_EQ(desktop.log_text().find("Showed onboarding window from dock click") != std::string::npos,
              c.onboarding_shown);
    const bool main_shown = c.onboarded && !c.has_visible;
    EXPECT_EQ(desktop.platform().window("main")->visible, main_shown);
    EXPECT_EQ(desktop.log_text().find("Showed main window from dock click") != std::string::npos, main_shown);
  }
}
