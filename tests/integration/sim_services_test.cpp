// The sim backend's tray, floating panels and single instance, driven the way the application
// uses them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/tray_icon.hpp"
#include "framework/app.hpp"
#include "framework/single_instance_service.hpp"
#include "support/sim_app.hpp"

namespace sim_services_test {

using framework::Menu;
using framework::MenuItem;
using framework::MouseButton;
using framework::MouseButtonState;
using framework::TrayIconEvent;

// The tray tests build on this menu: the fixture installs it with false, and the task test swaps
// in a copy built with true. The flag is the last argument of the submenu, so it decides whether
// the two recording mode items can be picked, while the other items stay available either way.
// From there a pick or click goes through the sim tray into the fixture's callbacks, and the tests
// read what those collected. The panel and single instance tests further down use a desktop of
// their own instead.
Menu tray_menu(bool signed_in) {
  auto built = Menu::build({
      MenuItem::submenu("recording_mode", "Recording Mode",
                        {MenuItem::check("recording_mode_toggle", "Toggle", true),
                         MenuItem::check("recording_mode_push_to_talk", "Push-to-Talk", false)},
                        signed_in),
      MenuItem::separator(),
      MenuItem::item("open_wexlor", "Open Wexlor"),
      MenuItem::item("quit", "Quit Wexlor"),
  });
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed build is
  // reported here and an empty menu is returned to keep the test running.
  EXPECT_TRUE(built.ok());
  return built.ok() ? *built : Menu();
}

// gtest creates a new fixture object for each test, so every test starts with its own desktop and
// with both vectors empty.
class SimTrayTest : public ::testing::Test {
 protected:
  // Builds a complete set of options on each call, always with the id "main". Tests can therefore
  // call it again to provoke a duplicate id or to create the item anew after removal.
  framework::TrayItemOptions options() {
    auto icon = framework::decode_png(wexlor::assets::tray_icon_png());
    EXPECT_TRUE(icon.ok());
    framework::TrayItemOptions o;
    o.id = "main";
    o.icon = std::move(*icon);
    o.icon_is_template = true;
    o.tooltip = "Wexlor";
    o.menu = tray_menu(false);
    // Both callbacks write into the fixture through this, so what the tray delivers can be checked
    // after the call.
    o.on_menu_event = [this](const std::string& id) { picked_.push_back(id); };
    o.on_icon_event = [this](const TrayIconEvent& e) { icon_events_.push_back(e); };
    return o;
  }

  wexlor::testing::SimDesktop desktop_;
  // Bound to the tray inside desktop_, so it has to be declared after it: members are initialised
  // in declaration order.
  framework::sim::SimTray& tray_ = desktop_.platform().tray();
  std::vector<std::string> picked_;
  std::vector<TrayIconEvent> icon_events_;
};

TEST_F(SimTrayTest, RecordsTheItemAndDeliversOnlyPickableItems) {
  auto created = tray_.create(options());
  ASSERT_TRUE(created.ok()) << created.error_text();
  auto record = tray_.record("main");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->icon_width, 300u);
  EXPECT_EQ(record->icon_height, 300u);
  EXPECT_TRUE(record->icon_is_template);
  EXPECT_EQ(record->tooltip, "Wexlor");
  EXPECT_TRUE(record->menu_on_left_click);

  EXPECT_TRUE(tray_.activate_menu_item("main", "open_wexlor"));
  // Signed out, the mode submenu is greyed out: its items cannot be reached.
  EXPECT_FALSE(tray_.activate_menu_item("main", "recording_mode_toggle"));
  // The id of the submenu itself is refused as well, not just the items under it.
  EXPECT_FALSE(tray_.activate_menu_item("main", "recording_mode"));
  EXPECT_FALSE(tray_.activate_menu_item("elsewhere", "quit"));
  // Comparing the whole vector also proves that the three refused picks never reached the
  // callback.
  EXPECT_EQ(picked_, std::vector<std::string>{"open_wexlor"});

  EXPECT_EQ(tray_.create(options()).error_text(), "a tray item with id `main` already exists");
}

TEST_F(SimTrayTest, AClickArrivesAsPressThenRelease) {
  ASSERT_TRUE(tray_.create(options()).ok());
  // One simulated click yields two events, which is why the size is checked before either is
  // indexed.
  ASSERT_TRUE(tray_.click_icon("main", MouseButton::Right));
  ASSERT_EQ(icon_events_.size(), 2u);
  EXPECT_EQ(icon_events_[0].state, MouseButtonState::Down);
  EXPECT_EQ(icon_events_[1].state, MouseButtonState::Up);
  EXPECT_EQ(icon_events_[1].button, MouseButton::Right);
  EXPECT_EQ(icon_events_[1].tray_id, "main");
  EXPECT_FALSE(tray_.click_icon("gone"));
}

TEST_F(SimTrayTest, AMenuSetFromATaskReplacesTheWholeMenu) {
  ASSERT_TRUE(tray_.create(options()).ok());
  auto& platform = desktop_.platform();
  // The ASSERTs in here return from the lambda only. The test body carries on after a failure, so
  // it checks the outcome again through the record.
  auto job = [&platform] {
    auto item = platform.tray().find("main");
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->set_menu(tray_menu(true)).ok());
  };
  platform.runtime().spawn(std::function<void()>(job));
  // The spawned job has to run before the record is read; pumping the platform gives it that
  // chance.
  platform.pump();

  auto record = tray_.record("main");
  ASSERT_TRUE(record);
  // Two menus: the one passed to create and the one set by the task.
  EXPECT_EQ(record->menus_set.size(), 2u);
  EXPECT_TRUE(tray_.activate_menu_item("main", "recording_mode_push_to_talk"));
  EXPECT_EQ(picked_, std::vector<std::string>{"recording_mode_push_to_talk"});
}

TEST_F(SimTrayTest, ARemovedItemIsGoneForEveryHandle) {
  auto created = tray_.create(options());
  ASSERT_TRUE(created.ok());
  // This copy is kept across the removal to show that an old handle reports an error instead of
  // changing anything.
  auto handle = *created;
  ASSERT_TRUE(tray_.remove("main").ok());
  EXPECT_EQ(tray_.find("main"), nullptr);
  EXPECT_FALSE(handle->set_menu(tray_menu(true)).ok());
  EXPECT_FALSE(tray_.activate_menu_item("main", "quit"));
  EXPECT_FALSE(tray_.remove("main").ok());
  // The id is free again.
  EXPECT_TRUE(tray_.create(options()).ok());
}

TEST(SimPanels, ConversionIsRecordedOnTheWindowAndCanBeMadeToFail) {
  wexlor::testing::SimDesktop desktop;
  auto& platform = desktop.platform();
  framework::WindowDescription pill;
  pill.label = "pill";
  pill.visible = false;
  auto window = platform.windows().create(pill);
  ASSERT_TRUE(window.ok());
  // The first star opens the result, the second follows the window pointer it holds.
  ASSERT_TRUE(platform.panels().convert(**window).ok());
  EXPECT_TRUE(platform.window("pill")->panel);

  // Copied from the pill, so only the label differs and the toast is hidden too.
  framework::WindowDescription toast = pill;
  toast.label = "toast";
  auto other = platform.windows().create(toast);
  ASSERT_TRUE(other.ok());
  // The failure is tied to one label and must be set before the conversion it should hit.
  platform.panels().fail_for("toast", "no panel today");
  EXPECT_EQ(platform.panels().convert(**other).error_text(), "no panel today");
  EXPECT_FALSE(platform.window("toast")->panel);

  // The handle outlives the window it stands for, and converting it must then fail.
  ASSERT_TRUE((*window)->destroy().ok());
  EXPECT_FALSE(platform.panels().convert(**window).ok());
}

TEST(SingleInstanceService, ALaterLaunchReachesTheHandlerOnARuntimeTask) {
  wexlor::testing::SimDesktop desktop;
  auto& platform = desktop.platform();
  // Declared before the app because the handler holds a reference to it.
  std::vector<std::pair<std::vector<std::string>, std::string>> seen;
  auto app = wexlor::testing::build_app(platform, {}, [&seen](framework::AppBuilder& builder) {
    builder.service(framework::single_instance_service(
        [&seen](framework::App&, std::vector<std::string> arguments, std::string cwd) {
          seen.emplace_back(std::move(arguments), std::move(cwd));
        }));
  });
  ASSERT_TRUE(app);
  EXPECT_TRUE(platform.single_instance().is_primary());

  ASSERT_TRUE(platform.single_instance().second_launch({{"--x"}, "/tmp/elsewhere"}));
  EXPECT_TRUE(seen.empty()) << "runs on a task, not inside the launch";
  // Runs the task that calls the handler; until then the launch has been accepted but not handled.
  platform.pump();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, std::vector<std::string>{"--x"});
  EXPECT_EQ(seen[0].second, "/tmp/elsewhere");
}

TEST(SingleInstanceService, WithAnotherInstanceRunningTheLaunchHandsOverAndEnds) {
  wexlor::testing::SimDesktop desktop;
  auto& platform = desktop.platform();
  // Must be set before build, because the claim is made there and decides whether build succeeds.
  platform.single_instance().set_other_instance_running(true);
  framework::AppBuilder builder(platform);
  builder.service(framework::single_instance_service(nullptr));
  framework::AppContext context;
  // The product name opens the message checked on standard output below.
  context.config.product_name = "Wexlor";
  auto app = builder.build(std::move(context));
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error_text(), "another instance is running");
  // Handing over is a normal end, so the status is 0 even though build returns an error.
  EXPECT_EQ(platform.exit_status(), 0);
  // A launch from a terminal says why it ends at once.
  EXPECT_EQ(platform.stdout_text(), "Wexlor is already running: this launch was handed over to it.\n");
  ASSERT_EQ(platform.single_instance().handed_over().size(), 1u);
  // The launch passes on its working directory, which on a desktop made without options is the
  // home folder.
  EXPECT_EQ(platform.single_instance().handed_over()[0].working_directory, desktop.home().string());
}

TEST(SingleInstanceService, AFailedClaimLeavesTheApplicationRunning) {
  wexlor::testing::SimDesktop desktop;
  auto& platform = desktop.platform();
  // Unlike a running instance, a claim that fails for a technical reason must not stop the build
  // or end the process.
  platform.single_instance().fail_claim("socket path too long");
  EXPECT_TRUE(wexlor::testing::build_app(platform, {}, [](framework::AppBuilder& builder) {
    builder.service(framework::single_instance_service(nullptr));
  }));
  EXPECT_FALSE(platform.exit_status());
}

}  // namespace sim_services_test
