/*
 * Puts an application on the simulated desktop, either fully started or with only the shared state
 * registered, and gives tests its windows, window manager and page events. The methods need app_
 * and state_ to be set, so after Start::Whole they rely on start_app() having succeeded.
 */
#include "support/shell_app.hpp"

#include <gtest/gtest.h>

#include "commands/settings.hpp"

namespace wexlor::testing {

ShellApp::ShellApp(framework::sim::Options options, Start start) : desktop_(std::move(options)) {
  if (start == Start::Whole) {
    app_ = start_app(desktop_);
    // After a failed start both pointers stay null; start_app() has already recorded the test
    // failure.
    if (app_) state_ = app_->try_state<state::AppState>();
    return;
  }
  app_ = build_app(desktop_.platform());
  state_ = state::AppState::create();
  app_->manage(state_);
}

std::shared_ptr<framework::Window> ShellApp::open(const std::string& label,
                                                  std::optional<framework::LogicalPosition> at) {
  framework::WindowDescription description;
  description.label = label;
  description.url = framework::WebviewUrl::app(label + ".html");
  description.size = {120, 50};
  description.position = at;
  description.visible = false;
  auto created = app_->create_window(description);
  EXPECT_TRUE(created.ok()) << label;
  return created.ok() ? *created : nullptr;
}

window_manager::WindowManager ShellApp::store_manager() {
  auto manager = window_manager::WindowManager::create(*app_, commands::settings::saved_pill_position(*app_));
  if (auto pill = app_->get_window("pill")) manager.set_pill_window(pill);
  // The state gets a const copy, so the pill window has to be set before this.
  state_->set_window_manager(std::make_shared<const window_manager::WindowManager>(manager));
  return manager;
}

std::vector<framework::sim::PageEvent> ShellApp::events(const std::string& label) {
  // Queued work runs first, so events still under way are included.
  sim().pump();
  auto record = sim().window(label);
  return record ? record->events : std::vector<framework::sim::PageEvent>{};
}

}  // namespace wexlor::testing
