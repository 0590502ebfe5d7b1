// The shell's window-event, reopen and second-instance handlers on the sim backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/run.hpp"
#include "support/sim_app.hpp"

namespace handlers_test {

using ::testing::HasSubstr;
using wexlor::testing::SimDesktop;
using wexlor::testing::start_app;
using wexlor::testing::write_file;

// The records the application wrote since `from` characters of the log.
std::size_t app_records_since(SimDesktop& desktop, std::size_t from) {
  const auto text = desktop.log_text().substr(from);
  std::size_t count = 0;
  for (auto at = text.find("][wexlor_app_lib"); at != std::string::npos; at = text.find("][wexlor_app_lib", at + 1)) {
    ++count;
  }
  return count;
}

void reopen(framework::App& app, bool has_visible_windows) {
  framework::RunEvent event{framework::RunEventKind::Reopen, has_visible_windows};
  app.deliver_run_event(event);
}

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
    EXPECT_EQ(desktop.log_text().find("Showed onboarding window on reopen") != std::string::npos, c.onboarding_shown);
    const bool main_shown = c.onboarded && !c.has_visible;
    EXPECT_EQ(desktop.platform().window("main")->visible, main_shown);
    EXPECT_EQ(desktop.log_text().find("Showed main window on reopen") != std::string::npos, main_shown);
  }
}

TEST(RunEvents, ReopenBringsAMinimisedMainBack) {
  SimDesktop desktop;
  write_file(desktop.data_dir() / "settings", R"({"onboarding_completed": true})");
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto& sim = desktop.platform();
  sim.user_minimize("main");
  ASSERT_TRUE(app->get_window("main")->hide().ok());
  reopen(*app, false);
  const auto main = sim.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  const std::vector<std::string> tail(main->calls.end() - 3, main->calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

// Starting the application again while it runs is the reopen of this platform: the run-event
// handler sees it with what was on screen, then the second-instance callback brings main forward.
TEST(RunEvents, ASecondLaunchDeliversTheReopen) {
  struct Case {
    const char* name;
    bool onboarded;
    bool dashboard_shown;  // something visible at the second launch
    bool onboarding_shown;
  };
  for (const Case& c :
       {Case{"onboarded, nothing shown", true, false, false}, Case{"not onboarded, nothing shown", false, false, true},
        Case{"a window is shown", true, true, false}}) {
    SimDesktop desktop;
    if (c.onboarded) write_file(desktop.data_dir() / "settings", R"({"onboarding_completed": true})");
    auto app = start_app(desktop);
    ASSERT_TRUE(app) << c.name;
    auto& sim = desktop.platform();
    ASSERT_TRUE(app->get_window("onboarding")->hide().ok());
    ASSERT_TRUE(app->get_window("main")->hide().ok());
    if (c.dashboard_shown) {
      ASSERT_TRUE(app->get_window("dashboard")->show().ok());
    }
    sim.user_minimize("main");

    ASSERT_TRUE(sim.single_instance().second_launch({{"--flag"}, "/elsewhere"})) << c.name;
    sim.pump();

    const auto log = desktop.log_text();
    const bool reopened = !c.dashboard_shown;
    // Linux has no Dock: the record says what brought the application back.
    EXPECT_EQ(
        log.find("][wexlor_app_lib][INFO] Application launched again with no visible windows - showing window\n") !=
            std::string::npos,
        reopened)
        << c.name;
    EXPECT_EQ(log.find("Dock") == std::string::npos && log.find("🍎") == std::string::npos, true) << c.name;
    EXPECT_EQ(log.find("Showed main window on reopen") != std::string::npos, reopened && c.onboarded) << c.name;
    EXPECT_EQ(sim.window("onboarding")->visible, c.onboarding_shown) << c.name;
    // The second-instance callback shows and focuses main in every case.
    const auto main = sim.window("main");
    EXPECT_TRUE(main->visible) << c.name;
    EXPECT_TRUE(main->focused) << c.name;
    EXPECT_EQ(main->minimized, !(reopened && c.onboarded)) << c.name;
  }
}

// The close button of `main` only hides it, and a second launch of the application brings it back
// forward, whatever arguments and folder that launch had. The second-instance callback writes no
// record; the only records are the two of the reopen the launch also delivers.
TEST(WindowEvents, ClosingMainHidesItAndASecondLaunchShowsItAgain) {
  SimDesktop desktop;
  write_file(desktop.data_dir() / "settings", R"({"onboarding_completed": true})");
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto& sim = desktop.platform();
  ASSERT_TRUE(app->get_window("main")->show().ok());

  sim.user_close("main");
  ASSERT_TRUE(sim.window("main")->alive);
  EXPECT_FALSE(sim.window("main")->visible);
  EXPECT_THAT(desktop.log_text(), HasSubstr("][wexlor_app_lib][INFO] main window hidden instead of closed\n"));
  ASSERT_TRUE(app->get_window("onboarding")->hide().ok());

  struct Launch {
    std::vector<std::string> arguments;
    std::string working_directory;
  };
  for (const auto& launch : {Launch{{}, "/"}, Launch{{"--hidden", "wexlor://open"}, "/tmp/elsewhere"}}) {
    ASSERT_TRUE(app->get_window("main")->hide().ok());
    ASSERT_FALSE(sim.window("main")->focused);
    const auto log_before = desktop.log_text().size();
    ASSERT_TRUE(sim.single_instance().second_launch({launch.arguments, launch.working_directory}));
    sim.pump();
    EXPECT_TRUE(sim.window("main")->visible) << launch.working_directory;
    EXPECT_TRUE(sim.window("main")->focused) << launch.working_directory;
    EXPECT_FALSE(sim.window("onboarding")->visible) << "only main is brought forward";
    EXPECT_EQ(app_records_since(desktop, log_before), 2u) << desktop.log_text().substr(log_before);
    EXPECT_THAT(desktop.log_text().substr(log_before), HasSubstr("Showed main window on reopen"));
  }
}

// Without `main` a second launch does nothing, and shows no other window in its place (the reopen
// it delivers looks for `main` too once onboarding is done).
TEST(SecondInstance, WithoutMainNothingIsShown) {
  SimDesktop desktop;
  write_file(desktop.data_dir() / "settings", R"({"onboarding_completed": true})");
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto& sim = desktop.platform();
  ASSERT_TRUE(app->get_window("onboarding")->hide().ok());
  ASSERT_TRUE(app->get_window("main")->destroy().ok());
  sim.pump();
  ASSERT_EQ(app->get_window("main"), nullptr);

  ASSERT_TRUE(sim.single_instance().second_launch({{}, "/"}));
  sim.pump();
  for (const char* label : {"onboarding", "pill", "toast", "dashboard"}) {
    auto record = sim.window(label);
    ASSERT_TRUE(record) << label;
    EXPECT_FALSE(record->visible) << label;
  }
}

}  // namespace handlers_test
