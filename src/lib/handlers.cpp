/*
 * Reacts to window closes, reopen requests and second launches by hiding or showing windows. The
 * stored onboarding flag picks the window a reopen brings up.
 */
#include "lib/handlers.hpp"

#include "config/windows.hpp"
#include "framework/logging.hpp"
#include "utils/log.hpp"
#include "vocabulary/settings.hpp"

namespace wexlor::lib {

bool onboarding_completed(framework::App& app) {
  auto store = vocabulary::settings::SettingsStore::open(app);
  // Settings that cannot be opened count as onboarding not completed, so a reopen then goes for
  // the onboarding window.
  if (!store) return false;
  return store->read(&vocabulary::settings::Settings::onboarding_completed);
}

void handle_window_event(framework::App& app, framework::WindowEvent& event) {
  if (event.kind != framework::WindowEventKind::CloseRequested) return;
  if (event.label != config::windows::kMain && event.label != config::windows::kDashboard) return;
  // Set before the hide is tried, so the window is not closed even when hiding fails.
  event.prevent_close = true;
  auto window = app.get_window(event.label);
  // A missing window becomes an error too, so one branch logs both failures.
  auto hidden = window ? window->hide() : framework::Result<void>(framework::err("window not found"));
  if (hidden) {
    log_info(kTargetApp, event.label + " window hidden instead of closed");
  } else {
    log_error(kTargetApp, "Failed to hide " + event.label + " window: " + hidden.error_text());
  }
}

void handle_run_event(framework::App& app, framework::RunEvent& event) {
  if (event.kind != framework::RunEventKind::Reopen || event.has_visible_windows) return;
  log_info(kTargetApp, std::string(event.reopen_cause) + " with no visible windows - showing window");
  // With onboarding completed but no `main` window, nothing is shown; the onboarding window is no
  // fallback.
  if (onboarding_completed(app)) {
    if (auto main = app.get_window(config::windows::kMain)) {
      (void)main->show();
      (void)main->unminimize();
      (void)main->set_focus();
      log_info(kTargetApp, "Showed main window on reopen");
    }
  } else if (auto onboarding = app.get_window(config::windows::kOnboarding)) {
    (void)onboarding->show();
    (void)onboarding->set_focus();
    log_info(kTargetApp, "Showed onboarding window on reopen");
  }
}

void handle_second_instance(framework::App& app, const std::vector<std::string>&, const std::filesystem::path&) {
  // The closure may run after this function returns, so it captures only `app`.
  app.dispatch([&app] {
    if (auto main = app.get_window(config::windows::kMain)) {
      (void)main->show();
      (void)main->set_focus();
    }
  });
}

}  // namespace wexlor::lib
